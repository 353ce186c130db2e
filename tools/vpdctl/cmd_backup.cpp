// backup DEST: the store's data files copied, under the console's lock, into
// DEST, with a list of their sizes and hashes written last
// (xvpd_store_backup).  restore SRC: the backup checked by the library (its
// list, each file's size and hash, each file by the rules of 'check'), what
// would change shown and confirmed, then put in place under the lock
// (xvpd_store_restore): every file first written whole to a synced
// temporary, then each renamed over its file; an intent record and
// tempvpd.dat of an interrupted rebuild are removed after.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "offline.h"
#include "store_diff.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;

// A file of a backup or of the store, as the library tells it.
struct FileSeen {
    std::string name;
    uint64_t size = 0, hash = 0;
    FileKind kind = FileKind::Vpd;
};

int gather_backup_file(const XVPD_STORE_FILE *f, void *context) {
    if (f->readable != 0)
        static_cast<std::vector<FileSeen> *>(context)->push_back({f->name, f->size, f->hash, kind_of_rules(f->rules)});
    return 0;
}

// What a restore tells: the backup's files, and its faults or notes.
struct RestoreSeen {
    std::vector<FileSeen> files;
    std::vector<Problem> found;
};

int restore_file(const XVPD_STORE_FILE *f, void *context) {
    return gather_backup_file(f, &static_cast<RestoreSeen *>(context)->files);
}

int restore_finding(const XVPD_STORE_FINDING *f, void *context) {
    return gather_problem(f, &static_cast<RestoreSeen *>(context)->found);
}

// What a restore of the backup just made would refuse without --force (a
// partial record, more records than a VPD file holds): the store held it,
// and the backup holds it as it was.
std::vector<Problem> refused_without_force(const Store &store, const fs::path &dest) {
    RestoreSeen seen;
    int32_t rc = xvpd_store_restore(store.get(), dest.c_str(), XVPD_RESTORE_DRY_RUN, restore_file, restore_finding,
                                    &seen, nullptr);
    std::vector<Problem> unfit;
    if (rc != XVPD_STORE_E_REFUSED) return unfit;
    for (Problem &p : seen.found)
        if (!p.note) unfit.push_back(std::move(p));
    return unfit;
}

json files_json(const std::vector<FileSeen> &files) {
    json list = json::array();
    for (const FileSeen &f : files) list.push_back({{"file", f.name}, {"size", f.size}, {"hash", hash_text(f.hash)}});
    return list;
}

int run_backup(const Context &ctx, const fs::path &dest) {
    Store store(ctx.options, store_dir(ctx.options, StoreUse::Keep));
    std::vector<FileSeen> files;
    store.must([&](XVPD_STORE *s) { return xvpd_store_backup(s, dest.c_str(), 0, gather_backup_file, &files); },
               kExitUsage);
    if (xvpd_store_rebuild_interrupted(store.get()) != 0)
        std::cerr << "vpdctl: backup: the store holds " << file_name(XVPD_FILE_INTENT)
                  << ", the intent record of a rebuild; " << file_name(XVPD_FILE_VPD)
                  << " may be half written ('vpdctl repair' shows what to do)\n";
    std::vector<Problem> unfit = refused_without_force(store, dest);
    for (const Problem &p : unfit)
        std::cerr << "vpdctl: backup: " << dest.string() << ": " << line_of(p) << '\n';
    if (!unfit.empty())
        std::cerr << "vpdctl: backup: the store holds what 'vpdctl check' calls a problem, and so does the "
                     "backup: 'vpdctl restore --force " << dest.string() << "' puts it back as it is\n";
    if (ctx.options.json) {
        json unfit_json = json::array();
        for (const Problem &p : unfit) unfit_json.push_back(to_json(p));
        print_json({{"schema", "vpdctl/1"}, {"store", store.dir()}, {"dest", dest.string()},
                    {"files", files_json(files)}, {"restore_needs_force", !unfit.empty()},
                    {"unfit", unfit_json}, {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "backup: " << files.size() << " files of " << store.dir() << " copied to " << dest.string() << '\n';
    for (const FileSeen &f : files) std::cout << "  " << f.name << "  " << f.size << " bytes\n";
    return kExitOk;
}

// ---- restore -------------------------------------------------------------

// What a restore changes in one file of the store.
struct FileChange {
    std::string name;
    bool present = false;         // in the store now
    uint64_t size = 0, hash = 0;  // of the store's file now
    uint64_t backup_size = 0;
    bool same = false;            // the store's file holds the backup's bytes already
    FileKind kind = FileKind::Vpd;
    bool removed = false;         // in the store and not in the backup: the restore removes it
    bool operator==(const FileChange &) const = default;
};

bool is_history(const std::string &name) { return name == file_name(XVPD_FILE_HISTORY); }

// The store's files now, against those of the backup.
std::vector<FileChange> restore_plan(const Store &store, const std::vector<FileSeen> &incoming) {
    std::vector<FileSeen> now;
    store.look([&](XVPD_STORE *s) { return xvpd_store_check(s, nullptr, gather_backup_file, &now, nullptr); });
    std::vector<FileChange> plan;
    for (const FileSeen &in : incoming) {
        // The store keeps its own change history, which records the restore.
        if (is_history(in.name)) continue;
        FileChange c{in.name, false, 0, 0, in.size, false, in.kind};
        for (const FileSeen &f : now) {
            if (f.name != in.name) continue;
            c.present = true;
            c.size = f.size;
            c.hash = f.hash;
            c.same = f.size == in.size && f.hash == in.hash;
        }
        plan.push_back(c);
    }
    // The backup of a store of 0 records holds no ubnvpd.dat: the store's goes.
    bool vpd_in_backup = std::any_of(incoming.begin(), incoming.end(),
                                     [](const FileSeen &f) { return f.name == file_name(XVPD_FILE_VPD); });
    for (const FileSeen &f : now)
        if (!vpd_in_backup && f.name == file_name(XVPD_FILE_VPD))
            plan.push_back({f.name, true, f.size, f.hash, 0, false, FileKind::Vpd, true});
    return plan;
}

bool counts_records(const FileChange &c) { return c.kind == FileKind::Vpd && !is_history(c.name); }

std::string size_text(const FileChange &c, uint64_t size) {
    std::string bytes = std::to_string(size) + " bytes";
    if (!counts_records(c)) return bytes;
    return std::to_string(size / kVpdRecordBytes) + " records (" + bytes + ")";
}

std::string change_word(const FileChange &c) {
    return c.removed ? "removed" : !c.present ? "added" : c.same ? "unchanged" : "replaced";
}

void print_plan(std::ostream &out, const std::vector<FileChange> &plan) {
    for (const FileChange &c : plan) {
        out << "  " << c.name << ": " << change_word(c) << ": ";
        if (c.present) out << size_text(c, c.size) << " now, ";
        if (c.removed)
            out << "not in the backup, a store of 0 records: the restore removes it\n";
        else
            out << size_text(c, c.backup_size) << " in the backup\n";
    }
}

json plan_json(const std::vector<FileChange> &plan) {
    json list = json::array();
    for (const FileChange &c : plan) {
        json one = {{"file", c.name}, {"change", change_word(c)}, {"size", c.present ? json(c.size) : json()},
                    {"backup_size", c.removed ? json() : json(c.backup_size)}};
        if (counts_records(c)) {
            one["records"] = c.present ? json(c.size / kVpdRecordBytes) : json();
            one["backup_records"] = c.backup_size / kVpdRecordBytes;
        }
        list.push_back(one);
    }
    return list;
}

int print_dry_run(const Context &ctx, const std::string &dir, const fs::path &src,
                  const std::vector<FileChange> &plan) {
    if (ctx.options.quiet) return kExitOk;
    StoreDiff diff = diff_stores(dir, src);
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", dir}, {"source", src.string()}, {"dry_run", true},
                    {"changes", plan_json(plan)}, {"diff", diff_json(diff)}, {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "restore: " << src.string() << " would be put in place in " << dir << ":\n";
    print_plan(std::cout, plan);
    print_diff(std::cout, diff);
    std::cout << "dry run: nothing was changed\n";
    return kExitOk;
}

// The store as it was shown before the question, or what changed since.
bool unchanged_since(const std::vector<FileChange> &shown, const std::vector<FileChange> &now) {
    if (shown == now) return true;
    std::cerr << "vpdctl: restore: the store changed after what would change was shown; nothing was restored:\n";
    for (std::size_t i = 0; i < now.size(); ++i)
        if (!(shown[i] == now[i]))
            std::cerr << "  " << now[i].name << ": was "
                      << (shown[i].present ? size_text(now[i], shown[i].size) : "absent") << ", now "
                      << (now[i].present ? size_text(now[i], now[i].size) : "absent")
                      << (shown[i].present && now[i].present && shown[i].size == now[i].size ? " of other bytes" : "")
                      << '\n';
    return false;
}

bool store_has_files(const std::vector<FileChange> &plan) {
    for (const FileChange &c : plan)
        if (c.present && !c.same) return true;
    return false;
}

// The faults that make SRC no sound backup, told; the notes kept.
int refuse_backup(const fs::path &src, bool force, const std::vector<Problem> &faults) {
    for (const Problem &p : faults) {
        std::cerr << "vpdctl: restore: " << line_of(p);
        if (p.file == XVPD_BACKUP_LIST && !force)
            std::cerr << " (--force restores the store files of a directory without it)";
        else if (p.kind != "unreadable" && !force)
            std::cerr << " (--force puts it in place as it is)";
        std::cerr << '\n';
    }
    std::cerr << "vpdctl: restore: " << src.string() << " is not a sound backup; nothing was restored\n";
    return kExitHard;
}

int run_restore(Context &ctx, const fs::path &src, bool force) {
    Store store(ctx.options, named_store(ctx.options));
    const uint32_t flags = force ? XVPD_RESTORE_FORCE : 0;
    RestoreSeen checked;
    int32_t rc = store.run([&](XVPD_STORE *s) {
        return xvpd_store_restore(s, src.c_str(), flags | XVPD_RESTORE_DRY_RUN, restore_file, restore_finding,
                                  &checked, nullptr);
    }, false);
    if (rc == XVPD_STORE_E_REFUSED) return refuse_backup(src, force, checked.found);
    const std::vector<FileSeen> &incoming = checked.files;
    if (rc != XVPD_STORE_OK) throw store.failure(rc);
    if (!fs::is_directory(store.dir())) throw usage_error(store.dir() + " is not a directory");
    std::vector<FileChange> plan = restore_plan(store, incoming);
    // What --force overrides is said before anything is asked or changed.
    for (const Problem &p : checked.found)
        if (force && !p.note)
            std::cerr << "vpdctl: restore: --force puts in place what the check calls a problem: " << line_of(p)
                      << '\n';
    if (ctx.guard.dry_run) return print_dry_run(ctx, store.dir(), src, plan);
    int refused = kExitOk;
    if (store_has_files(plan) &&
        !operator_consents(ctx, "this replaces files of the store " + store.dir() + " by those of the backup",
                           "replace them?",
                           [&](std::ostream &out) {
                               print_plan(out, plan);
                               print_diff(out, diff_stores(store.dir(), src));
                           },
                           refused))
        return refused;
    int32_t intent_removed = 0;
    RestoreSeen restored;
    {
        StoreLock lock(store);
        if (!unchanged_since(plan, restore_plan(store, incoming))) return kExitHard;
        store.must([&](XVPD_STORE *s) {
            return xvpd_store_restore(s, src.c_str(), flags, restore_file, restore_finding, &restored,
                                      &intent_removed);
        });
    }
    const std::vector<Problem> &found = restored.found;
    json problems = json::array();
    for (const Problem &p : found) problems.push_back(to_json(p));
    std::vector<std::string> names;
    for (const FileSeen &f : restored.files) names.push_back(f.name);
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", store.dir()}, {"source", src.string()},
                    {"files", names}, {"problems", problems}, {"intent_record_removed", intent_removed != 0},
                    {"exit_code", kExitOk}});
        return kExitOk;
    }
    std::cout << "restore: " << names.size() << " files of " << src.string() << " put in place in " << store.dir()
              << ":";
    for (const std::string &name : names) std::cout << ' ' << name;
    std::cout << '\n';
    for (const Problem &p : found) std::cout << "  note: " << line_of(p) << '\n';
    if (intent_removed != 0)
        std::cout << "  the intent record " << file_name(XVPD_FILE_INTENT) << " of an interrupted rebuild and "
                  << file_name(XVPD_FILE_TEMP) << " were removed\n";
    return kExitOk;
}

void add_backup(CLI::App &app, Context &ctx) {
    auto *backup = app.add_subcommand(
        "backup", "copy the store's data files, under the lock, into DEST with a list of their sizes and "
                  "hashes (" XVPD_BACKUP_LIST ")");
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
    restore->add_flag("--force", *force,
                      "restore the store files of a directory without a backup list, and files the check calls "
                      "unfit (a partial record, too many records), each told before");
    add_guard_options(restore, ctx);
    on_offline(restore, ctx, [&ctx, src, force] { return run_restore(ctx, *src, *force); });
}

FamilyRegistrar backup_registrar{add_backup, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
