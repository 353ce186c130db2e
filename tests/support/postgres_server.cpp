#include "postgres_server.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The newest server's programs: Debian's /usr/lib/postgresql/N/bin, else
// those on PATH.
std::string server_bin() {
    glob_t found{};
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
        int best_version = -1;
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            fs::path bin = fs::path(found.gl_pathv[i]).parent_path();
            int version = std::atoi(bin.parent_path().filename().c_str());
            if (version > best_version && fs::exists(bin / "postgres")) {
                best_version = version;
                best = bin.string();
            }
        }
    }
    globfree(&found);
    if (!best.empty()) return best;
    for (const char *dir : {"/usr/local/bin", "/usr/bin"})
        if (fs::exists(fs::path(dir) / "initdb") && fs::exists(fs::path(dir) / "postgres")) return dir;
    return "";
}

// The user the server runs as: the caller, or an unprivileged one when the
// caller is root (the server refuses to run as root).
bool server_user(uid_t &uid, gid_t &gid, std::string &why) {
    uid = geteuid();
    gid = getegid();
    if (uid != 0) return true;
    for (const char *name : {"postgres", "nobody"}) {
        if (const passwd *pw = getpwnam(name)) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            return true;
        }
    }
    why = "running as root, and there is neither a user 'postgres' nor 'nobody' to run the server";
    return false;
}

// Starts `argv` as the server's user, its output appended to `log`.
pid_t spawn(const std::vector<std::string> &argv, uid_t uid, gid_t gid, const std::string &log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    if (geteuid() == 0 && uid != 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string random_password() {
    std::random_device device;
    std::string text;
    const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 24; ++i) text += kLetters[device() % (sizeof kLetters - 1)];
    return text;
}

void write_private(const std::string &path, const std::string &text, uid_t uid, gid_t gid) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
    if (chown(path.c_str(), uid, gid) != 0) {
    }
}

}  // namespace

PostgresServer::~PostgresServer() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::string PostgresServer::log_tail() const {
    std::ifstream in(dir_ + "/server.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

bool PostgresServer::start(std::string &why) {
    bin_ = server_bin();
    if (bin_.empty()) {
        why = "no PostgreSQL server programs (initdb, postgres) found (tools/setup.sh --dev installs postgresql)";
        return false;
    }
    if (!server_user(uid_, gid_, why)) return false;
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fleet-pg-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why = "cannot make a directory under TMPDIR: " + std::string(std::strerror(errno));
        return false;
    }
    dir_ = pattern;
    if (chown(dir_.c_str(), uid_, gid_) != 0) {
        why = "cannot give " + dir_ + " to the server's user: " + std::strerror(errno);
        return false;
    }
    password_ = random_password();
    write_private(dir_ + "/password", password_ + "\n", uid_, gid_);
    const int rc = wait_exit(spawn({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kAdmin, "--pwfile=" + dir_ + "/password",
                                    "--auth-local=scram-sha-256", "--auth-host=reject", "-E", "UTF8", "--locale=C",
                                    "--no-sync"},
                                   uid_, gid_, dir_ + "/server.log"));
    if (rc != 0) {
        why = "initdb failed (" + std::to_string(rc) + "): " + log_tail();
        return false;
    }
    return launch(why);
}

bool PostgresServer::launch(std::string &why) {
    pid_ = spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=", "-c",
                  "fsync=off", "-c", "full_page_writes=off"},
                 uid_, gid_, dir_ + "/server.log");
    if (pid_ < 0) {
        why = "cannot fork the server: " + std::string(std::strerror(errno));
        return false;
    }
    return wait_ready(why);
}

bool PostgresServer::wait_ready(std::string &why) {
    const std::string info = url("postgres");
    for (int i = 0; i < 600; ++i) {
        if (PQping(info.c_str()) == PQPING_OK) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why = "the server ended at its start: " + log_tail();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop(true);
    why = "the server did not answer within 30 s: " + log_tail();
    return false;
}

void PostgresServer::stop(bool immediate) {
    if (pid_ <= 0) return;
    kill(pid_, immediate ? SIGQUIT : SIGINT);
    for (int i = 0; i < 600; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    wait_exit(pid_);
    pid_ = -1;
}

bool PostgresServer::restart(std::string &why) {
    stop();
    return launch(why);
}

std::string PostgresServer::url(const std::string &database, const std::string &user) const {
    return "host=" + dir_ + " dbname=" + database + " user=" + user;
}

PGconn *PostgresServer::connect(const std::string &database, const std::string &user,
                                const std::string &password) const {
    const std::string info = url(database, user);
    const std::string &secret = user == kAdmin && password.empty() ? password_ : password;
    const char *keywords[] = {"dbname", "password", nullptr};
    const char *values[] = {info.c_str(), secret.c_str(), nullptr};
    PGconn *conn = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn) == CONNECTION_OK) return conn;
    PQfinish(conn);
    return nullptr;
}

std::vector<std::vector<std::string>> PostgresServer::sql(const std::string &database,
                                                          const std::string &statement) const {
    std::vector<std::vector<std::string>> rows;
    PGconn *conn = connect(database);
    if (conn == nullptr) throw std::runtime_error("cannot connect to the database " + database);
    PGresult *r = PQexec(conn, statement.c_str());
    const ExecStatusType status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        std::string why = statement + ": " + PQresultErrorMessage(r);
        PQclear(r);
        PQfinish(conn);
        throw std::runtime_error(why);
    } else {
        for (int i = 0; i < PQntuples(r); ++i) {
            rows.emplace_back();
            for (int j = 0; j < PQnfields(r); ++j) rows.back().push_back(PQgetvalue(r, i, j));
        }
    }
    PQclear(r);
    PQfinish(conn);
    return rows;
}

std::string PostgresServer::make_database() {
    std::string name = "fleet_test_" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
    sql("postgres", "CREATE DATABASE " + name);
    return name;
}

std::string PostgresServer::password_file(const std::string &user, const std::string &password) const {
    const std::string path = dir_ + "/pgpass-" + user;
    std::ofstream(path) << "*:*:*:" << user << ":" << password << "\n";
    chmod(path.c_str(), 0600);
    return path;
}

PostgresServer *shared_postgres(std::string &why) {
    static std::string failure;
    static std::unique_ptr<PostgresServer> server = [] {
        auto s = std::make_unique<PostgresServer>();
        if (!s->start(failure)) s.reset();
        return s;
    }();
    why = failure;
    return server.get();
}
