// backup DEST: the store's data files copied, under the console's lock, into
// DEST, with a list of their sizes and hashes ("vpdctl-backup.txt") written
// last.  restore SRC: the files of a backup checked (the list, and each
// file by the rules of 'check'), then put in place under the lock: every
// file first written whole to a synced temporary, then each renamed over
// its file.  An intent record and tempvpd.dat left by an interrupted
// rebuild are removed after a restore, so that no later call restores the
// old backup over the restored files.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "offline.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr const char kManifest[] = "vpdctl-backup.txt";
constexpr const char kManifestHead[] = "VPDCTL-BACKUP 1";

std::string hash_text(uint64_t hash) {
    std::ostringstream out;
    out << std::hex;
    out.width(16);
    out.fill('0');
    out << hash;
    return out.str();
}

json files_json(const std::vector<CopiedFile> &files) {
    json list = json::array();
    for (const CopiedFile &f : files) list.push_back({{"file", f.name}, {"size", f.size}, {"hash", hash_text(f.hash)}});
    return list;
}

void refuse_used_dest(const fs::path &dest) {
    std::error_code ec;
    std::vector<std::string> names = kDataFiles;
    names.push_back(kManifest);
    for (const std::string &name : names)
        if (fs::exists(dest / name, ec))
            throw usage_error(dest.string() + " already holds " + name + "; a backup never overwrites files");
}

int run_backup(const Context &ctx, const fs::path &dest) {
    fs::path store = store_dir(ctx.options, StoreUse::Keep);
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) throw file_error("cannot make " + dest.string() + ": " + ec.message(), ec.value());
    refuse_used_dest(dest);
    std::vector<CopiedFile> files = copy_data_files(ctx.options, store, dest);
    std::string manifest = std::string(kManifestHead) + "\n";
    for (const CopiedFile &f : files) manifest += f.name + " " + std::to_string(f.size) + " " + hash_text(f.hash) + "\n";
    replace_file(dest, kManifest, Bytes(manifest.begin(), manifest.end()));
    if (interrupted_rebuild(store))
        std::cerr << "vpdctl: backup: the store holds ubnvpdj.dat, the intent record of a rebuild; ubnvpd.dat "
                     "may be half written ('vpdctl repair' shows what to do)\n";
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", store.string()}, {"dest", dest.string()},
                    {"files", files_json(files)}, {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "backup: " << files.size() << " files of " << store.string() << " copied to " << dest.string() << '\n';
    for (const CopiedFile &f : files) std::cout << "  " << f.name << "  " << f.size << " bytes\n";
    return kExitOk;
}

// ---- restore -------------------------------------------------------------

struct Incoming {
    std::string name;
    Bytes bytes;
};

// What "vpdctl-backup.txt" says: name -> (size, hash).
std::map<std::string, std::pair<uint64_t, std::string>> read_manifest(const fs::path &src, std::vector<std::string> &faults) {
    std::map<std::string, std::pair<uint64_t, std::string>> listed;
    std::ifstream in(src / kManifest);
    std::string line;
    if (!std::getline(in, line) || line != kManifestHead) {
        faults.push_back(std::string(kManifest) + ": does not begin with the line " + kManifestHead);
        return listed;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, hash;
        uint64_t size = 0;
        if (!(fields >> name >> size >> hash) ||
            std::find(kDataFiles.begin(), kDataFiles.end(), name) == kDataFiles.end()) {
            faults.push_back(std::string(kManifest) + ": a line that names no data file: " + printable(line));
            continue;
        }
        listed[name] = {size, hash};
    }
    return listed;
}

std::vector<Incoming> checked_backup(const fs::path &src, bool force, std::vector<std::string> &faults,
                                     std::vector<Problem> &notes) {
    std::error_code ec;
    bool has_manifest = fs::exists(src / kManifest, ec);
    if (!has_manifest && !force)
        faults.push_back(std::string(kManifest) + ": not there, so this is no backup made by 'vpdctl backup' "
                         "(--force restores the store files of a directory without it)");
    auto listed = has_manifest ? read_manifest(src, faults) : decltype(read_manifest(src, faults)){};
    std::vector<Incoming> files;
    for (const std::string &name : kDataFiles) {
        bool wanted = has_manifest ? listed.count(name) > 0 : fs::exists(src / name, ec);
        if (!wanted) {
            if (name != "ubnvpdf.dat") faults.push_back(name + ": not in the backup");
            continue;
        }
        Incoming f{name, {}};
        std::string error;
        if (!read_bytes(src / name, f.bytes, error)) {
            faults.push_back(name + ": cannot be read: " + error);
            continue;
        }
        if (has_manifest && (f.bytes.size() != listed[name].first ||
                             hash_text(fnv1a(f.bytes.data(), f.bytes.size())) != listed[name].second))
            faults.push_back(name + ": differs from the size or hash that " + kManifest + " lists");
        for (const Problem &p : problems_of(name, kind_of(name), f.bytes)) {
            if (makes_unusable(p)) faults.push_back(line_of(p));
            else notes.push_back(p);
        }
        files.push_back(std::move(f));
    }
    return files;
}

// Puts the files in place: all temporaries first, then the renames.
std::vector<std::string> put_in_place(const fs::path &dir, const std::vector<Incoming> &files, bool &intent_removed) {
    std::vector<std::string> written, renamed;
    try {
        for (const Incoming &f : files) {
            write_temporary(dir, f.name, f.bytes);
            written.push_back(f.name);
        }
    } catch (const StoreError &) {
        for (const std::string &name : written) discard_temporary(dir, name);
        throw;
    }
    try {
        for (const Incoming &f : files) {
            rename_temporary(dir, f.name);
            renamed.push_back(f.name);
        }
        sync_dir(dir);
    } catch (const StoreError &e) {
        for (const Incoming &f : files) discard_temporary(dir, f.name);
        std::string done;
        for (const std::string &name : renamed) done += " " + name;
        throw StoreError(e.exit_code, std::string(e.what()) + "; already restored:" + (done.empty() ? " none" : done));
    }
    intent_removed = read_intent(dir).present;
    remove_file(dir, kIntentFile);
    remove_file(dir, kTempFile);
    return renamed;
}

// What a restore changes in one file of the store.
struct FileChange {
    std::string name;
    bool present = false;           // in the store now
    uint64_t size = 0, hash = 0;    // of the store's file now
    uint64_t backup_size = 0;
    bool same = false;              // the store's file holds the backup's bytes already
    bool operator==(const FileChange &) const = default;
};

std::vector<FileChange> restore_plan(const fs::path &dir, const std::vector<Incoming> &files) {
    std::vector<FileChange> plan;
    for (const Incoming &f : files) {
        FileChange c{f.name, false, 0, 0, f.bytes.size(), false};
        Bytes now;
        std::string error;
        if (read_bytes(dir / f.name, now, error)) {
            c.present = true;
            c.size = now.size();
            c.hash = fnv1a(now.data(), now.size());
            c.same = now == f.bytes;
        }
        plan.push_back(c);
    }
    return plan;
}

std::string size_text(const std::string &name, uint64_t size) {
    std::string bytes = std::to_string(size) + " bytes";
    if (kind_of(name) != FileKind::Vpd) return bytes;
    return std::to_string(size / kVpdRecordBytes) + " records (" + bytes + ")";
}

std::string change_word(const FileChange &c) { return !c.present ? "added" : c.same ? "unchanged" : "replaced"; }

void print_plan(std::ostream &out, const std::vector<FileChange> &plan) {
    for (const FileChange &c : plan) {
        out << "  " << c.name << ": " << change_word(c) << ": ";
        if (c.present) out << size_text(c.name, c.size) << " now, ";
        out << size_text(c.name, c.backup_size) << " in the backup\n";
    }
}

json plan_json(const std::vector<FileChange> &plan) {
    json list = json::array();
    for (const FileChange &c : plan) {
        json one = {{"file", c.name}, {"change", change_word(c)}, {"size", c.present ? json(c.size) : json()},
                    {"backup_size", c.backup_size}};
        if (kind_of(c.name) == FileKind::Vpd) {
            one["records"] = c.present ? json(c.size / kVpdRecordBytes) : json();
            one["backup_records"] = c.backup_size / kVpdRecordBytes;
        }
        list.push_back(one);
    }
    return list;
}

int print_dry_run(const Context &ctx, const fs::path &dir, const fs::path &src, const std::vector<FileChange> &plan) {
    if (ctx.options.quiet) return kExitOk;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", dir.string()}, {"source", src.string()}, {"dry_run", true},
                    {"changes", plan_json(plan)}, {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "restore: " << src.string() << " would be put in place in " << dir.string() << ":\n";
    print_plan(std::cout, plan);
    std::cout << "dry run: nothing was changed\n";
    return kExitOk;
}

// The store as it was shown before the question, or what changed since.
bool unchanged_since(const std::vector<FileChange> &shown, const std::vector<FileChange> &now) {
    if (shown == now) return true;
    std::cerr << "vpdctl: restore: the store changed after what would change was shown; nothing was restored:\n";
    for (std::size_t i = 0; i < now.size(); ++i)
        if (!(shown[i] == now[i]))
            std::cerr << "  " << now[i].name << ": was " << (shown[i].present ? size_text(now[i].name, shown[i].size) : "absent")
                      << ", now " << (now[i].present ? size_text(now[i].name, now[i].size) : "absent")
                      << (shown[i].present && now[i].present && shown[i].size == now[i].size ? " of other bytes" : "")
                      << '\n';
    return false;
}

bool store_has_files(const std::vector<FileChange> &plan) {
    for (const FileChange &c : plan)
        if (c.present && !c.same) return true;
    return false;
}

int run_restore(Context &ctx, const fs::path &src, bool force) {
    fs::path dir = named_store(ctx.options);
    std::vector<std::string> faults;
    std::vector<Problem> notes;
    std::vector<Incoming> files = checked_backup(src, force, faults, notes);
    if (!faults.empty()) {
        for (const std::string &f : faults) std::cerr << "vpdctl: restore: " << f << '\n';
        std::cerr << "vpdctl: restore: " << src.string() << " is not a sound backup; nothing was restored\n";
        return kExitHard;
    }
    if (!fs::is_directory(dir)) throw usage_error(dir.string() + " is not a directory");
    std::vector<FileChange> plan = restore_plan(dir, files);
    if (ctx.guard.dry_run) return print_dry_run(ctx, dir, src, plan);
    int refused = kExitOk;
    if (store_has_files(plan) &&
        !operator_consents(ctx, "this replaces files of the store " + dir.string() + " by those of the backup",
                           "replace them?", [&](std::ostream &out) { print_plan(out, plan); }, refused))
        return refused;
    bool intent_removed = false;
    std::vector<std::string> restored;
    {
        StoreLock lock(ctx.options);
        if (!unchanged_since(plan, restore_plan(dir, files))) return kExitHard;
        restored = put_in_place(dir, files, intent_removed);
    }
    json problems = json::array();
    for (const Problem &p : notes) problems.push_back(to_json(p));
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", dir.string()}, {"source", src.string()},
                    {"files", restored}, {"problems", problems}, {"intent_record_removed", intent_removed},
                    {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "restore: " << restored.size() << " files of " << src.string() << " put in place in "
              << dir.string() << ":";
    for (const std::string &name : restored) std::cout << ' ' << name;
    std::cout << '\n';
    for (const Problem &p : notes) std::cout << "  note: " << line_of(p) << '\n';
    if (intent_removed)
        std::cout << "  the intent record ubnvpdj.dat of an interrupted rebuild and tempvpd.dat were removed\n";
    return kExitOk;
}

void add_backup(CLI::App &app, Context &ctx) {
    auto *backup = app.add_subcommand(
        "backup", "copy the store's data files, under the lock, into DEST with a list of their sizes and "
                  "hashes (vpdctl-backup.txt)");
    auto dest = std::make_shared<std::string>();
    backup->add_option("DEST", *dest, "directory of the backup (made when missing; must hold no backup)")
        ->required();
    on_offline(backup, ctx, [&ctx, dest] { return run_backup(ctx, *dest); });
    auto *restore = app.add_subcommand(
        "restore", "check the backup in SRC, then put its files in place under the lock, each one "
                   "atomically; exit 3 when the backup is not sound");
    auto src = std::make_shared<std::string>();
    restore->add_option("SRC", *src, "directory of a backup made by 'backup'")->required();
    auto force = std::make_shared<bool>(false);
    restore->add_flag("--force", *force, "restore the store files of a directory without a backup list");
    add_guard_options(restore, ctx);
    on_offline(restore, ctx, [&ctx, src, force] { return run_restore(ctx, *src, *force); });
}

FamilyRegistrar registrar{add_backup, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
