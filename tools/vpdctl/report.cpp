// The outcome of a chain: every record's return code and results in chain
// order, then the call's result, in the run's form.  Records found by a
// search are streamed from the block the library hung on the record.
#include <filesystem>
#include <iostream>

#include "history_findings.h"
#include "json_bytes.h"
#include "offline.h"
#include "record_output.h"
#include "store_io.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

bool lock_failed(Chain &chain, int32_t call_result) {
    return call_result == XVPD_RC_SEM_SLOT ||
           (call_result == 8 && chain.at(0).return_code == kNotProcessed);
}

// An entry that reports a count of changes made none (rm, mv, set).
bool none_changed(const nlohmann::json &entry) {
    if (!entry.contains("changed")) return false;
    const nlohmann::json &changed = entry["changed"];
    return (changed.is_boolean() && !changed.get<bool>()) || (changed.is_number() && changed.get<int>() == 0);
}

int exit_code_for(Chain &chain, int32_t call_result, const std::vector<nlohmann::json> &entries) {
    if (lock_failed(chain, call_result)) return kExitLocked;
    bool non_fatal = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t rc = chain.at(i).return_code;
        if (rc == kNotProcessed) continue;
        if (rc > 32) return kExitHard;
        if (chain.hidden(i)) continue;  // the tool's own records: a search that found nothing is no outcome
        if (rc > 0) non_fatal = true;
    }
    if (call_result != 0 && call_result != 1 && call_result != 2) return kExitHard;
    for (const nlohmann::json &entry : entries)
        if (none_changed(entry)) non_fatal = true;
    return non_fatal ? kExitNonFatal : kExitOk;
}

nlohmann::json entry_of(Chain &chain, std::size_t i, std::string &text) {
    XVPD_STRUCT &r = chain.at(i);
    int32_t code = chain.sent_command(i);
    nlohmann::json entry = {{"command", command_name(code)}, {"code", code}};
    if (r.return_code == kNotProcessed) {
        entry["processed"] = false;
        return entry;
    }
    entry["processed"] = true;
    entry["return_code"] = r.return_code;
    entry["meaning"] = return_code_meaning(r.return_code);
    // 656: an add that went through without the configuration, told as such.
    bool told_anyway = r.return_code == XVPD_RC_ALTER_OPEN_CONFIG;
    if (chain.results(i) && (r.return_code <= 0 || told_anyway)) chain.results(i)(r, entry, text);
    return entry;
}

bool has_rows(const nlohmann::json &entry) {
    return entry.contains("records") && entry["records"].is_string() &&
           entry["records"].get<std::string>() == kStreamedRows;
}

RowSource rows_of_entry(XVPD_STRUCT &r) { return rows_of_block(r.search_results, static_cast<std::size_t>(r.search_count)); }

void print_text(const nlohmann::json &entry, const std::string &text, XVPD_STRUCT &r) {
    std::cout << entry["command"].get<std::string>() << ": ";
    if (!entry["processed"].get<bool>()) {
        std::cout << "not processed\n";
        return;
    }
    std::cout << entry["return_code"].get<int>() << " (" << entry["meaning"].get<std::string>() << ")\n" << text;
    if (has_rows(entry) && r.search_count > 0) write_rows(std::cout, rows_of_entry(r), Format::Table);
}

struct Printed {
    Chain &chain;
    std::vector<std::size_t> shown;  // the records printed, in order
    std::vector<nlohmann::json> entries;
};

// --field on a record that is no VPD record: a value of the configuration
// or the profile shown.
void print_named_field(const nlohmann::json &entry) {
    for (const char *part : {"config", "profile"}) {
        if (!entry.contains(part) || !entry[part].contains(row_form().field_name)) continue;
        std::cout << printable(bytes_of_json_text(entry[part][row_form().field_name].get<std::string>())) << '\n';
    }
}

// The rows of the records printed; `header` is true until a header (of a
// table or CSV) has been written.
void print_rows_of(Printed &p, Format format, bool &header) {
    for (std::size_t k = 0; k < p.shown.size(); ++k) {
        XVPD_STRUCT &r = p.chain.at(p.shown[k]);
        const nlohmann::json &entry = p.entries[k];
        if (has_rows(entry)) {
            write_rows(std::cout, rows_of_entry(r), format, header);
            header = false;
        } else if (entry.contains("record") && entry["record"].is_object()) {
            write_rows(std::cout, rows_of_views({view_of_json(entry["record"])}), format, header);
            header = false;
        } else if (!row_form().field_name.empty()) {
            print_named_field(entry);
        } else if (format == Format::Ndjson) {
            std::cout << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        }
    }
}

// A CSV without rows still has its header line.
void end_rows(Format format, bool header) {
    if (header && format == Format::Csv) write_rows(std::cout, rows_of_views({}), format, true);
}

void print_rows_only(Printed &p, Format format) {
    bool header = true;
    print_rows_of(p, format, header);
    end_rows(format, header);
}

// The JSON document, with the rows of each search streamed in place of a
// marker so that they are never all held as JSON.
void print_document(Printed &p, nlohmann::json doc) {
    std::vector<RowSource> streams;
    for (std::size_t k = 0; k < p.entries.size(); ++k) {
        if (!has_rows(p.entries[k])) continue;
        p.entries[k]["records"] = std::string(kStreamedRows) + std::to_string(streams.size());
        streams.push_back(rows_of_entry(p.chain.at(p.shown[k])));
    }
    doc["records"] = p.entries;
    print_json_streamed(std::cout, doc, streams);
}

nlohmann::json run_summary(Chain &chain) {
    std::size_t applied = 0, failed = 0, not_processed = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain.hidden(i)) continue;
        int32_t rc = chain.at(i).return_code;
        if (rc == kNotProcessed) ++not_processed;
        else if (rc > 0) ++failed;
        else ++applied;
    }
    return {{"applied", applied}, {"failed", failed}, {"not_processed", not_processed}};
}

// The call's result for the records the command sent: the tool's own
// searches around a change (a location not stored yet) make no result 2.
int32_t shown_result(Chain &chain, int32_t call_result) {
    if (call_result != 2) return call_result;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t rc = chain.at(i).return_code;
        if (!chain.hidden(i) && rc != kNotProcessed && rc > 0) return call_result;
    }
    return 0;
}

// A hard failure carried by one of the tool's own records (the file check of
// a call is told in the first record, often the search before a change):
// its code and meaning, or null.
nlohmann::json hidden_failure(Chain &chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t rc = chain.at(i).return_code;
        if (!chain.hidden(i) || rc == kNotProcessed || rc <= 32) continue;
        return {{"command", command_name(chain.sent_command(i))}, {"return_code", rc},
                {"meaning", return_code_meaning(rc)}};
    }
    return nullptr;
}

}  // namespace

void print_json(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

namespace {

// True when ubnvpd.dat holds at least one record.
bool vpd_records_in_store() {
    std::error_code ec;
    return std::filesystem::file_size(std::filesystem::path(chosen_store()) / xvpd_store_file_name(XVPD_FILE_VPD), ec) >=
               sizeof(XVPD_VPD_RECORD) && !ec;
}

// What xvpd_mgr gives when it cannot have the lock, the chain untouched.
constexpr int32_t kLockNotHad = 8;

}  // namespace

bool hold_for_change(Context &ctx) {
    if (ctx.held || !ctx.chain.changes_store()) return true;
    try {
        ctx.held = std::make_shared<HeldStore>(ctx.options, chosen_store());
    } catch (const StoreError &e) {
        if (e.exit_code != kExitLocked) throw;
        return false;
    }
    return true;
}

int report_lock_not_had(Context &ctx) { return report_call(ctx, kLockNotHad, false); }

namespace {

// A chain that only reads ubnvpd.dat, sent to a store of 0 records: each
// record finds nothing, as a search of a file without records does (return
// code 1, call result 2), without a call that would find no file.
bool reads_only_vpd_records(Chain &chain) {
    if (chain.changes_store()) return false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t c = chain.sent_command(i);
        bool vpd_read = c == XVPD_REQUEST || c == XVPD_SEARCH_CCIN || c == XVPD_SEARCH_PN ||
                        c == XVPD_SEARCH_LOCATION || c == XVPD_SEARCH_MACHINE_TYPE;
        if (!vpd_read) return false;
    }
    return chain.size() != 0;
}

// A chain that only reads, sent to a store the library cannot open for
// writing (a read-only mount, files the user may only read): the store's
// data files are copied under the lock by the library's backup into a
// scratch directory, and the chain reads the copy, so that what is shown
// is the store as one moment had it.
int run_on_copy(Context &ctx) {
    const std::string dir = chosen_store();
    ScratchDir scratch("vpdctl-read");
    std::string copy = (scratch.path() / "store").string();
    Store(ctx.options, dir).look(
        [&](XVPD_STORE *s) { return xvpd_store_backup(s, copy.c_str(), XVPD_BACKUP_SCRATCH, nullptr, nullptr); });
    Store on_copy(ctx.options, copy);
    int32_t result = call_library(ctx.chain.head(), ctx.options, on_copy.get());
    return report_call(ctx, result, false);
}

// The library found ubnvpd.dat empty and put the reserve copy in its
// place (618): the call failed, the store is whole again.
bool reserve_put_in_place(Chain &chain) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain.at(i).return_code == XVPD_RC_RESERVE_COPY) return true;
    return false;
}

// Tells what was put back and from where; a chain that only reads is sent
// once more, to the store as it now is, and its outcome is the command's.
int32_t after_reserve_put_in_place(Context &ctx, int32_t result) {
    if (ctx.chain.changes_store()) {
        tell_reserve_put_in_place("the change was not made: run the command again");
        return result;
    }
    tell_reserve_put_in_place("shown from it");
    xvpd_free(ctx.chain.head());
    for (std::size_t i = 0; i < ctx.chain.size(); ++i) {
        XVPD_STRUCT &r = ctx.chain.at(i);
        r.return_code = kNotProcessed;
        r.search_results = nullptr;
        r.search_count = 0;
    }
    return call_library(ctx.chain.head(), ctx.options);
}

int report_no_records(Context &ctx) {
    for (std::size_t i = 0; i < ctx.chain.size(); ++i) ctx.chain.at(i).return_code = XVPD_RC_NOT_FOUND;
    if (!ctx.options.quiet)
        std::cerr << "vpdctl: " << chosen_store() << " holds no " << xvpd_store_file_name(XVPD_FILE_VPD)
                  << ": a store of 0 records (all deleted: 'vpdctl set LOCATION ...' adds one; lost: 'vpdctl --dir "
                  << chosen_store() << " repair' puts a backup or the reserve copy in its place)\n";
    return report_call(ctx, 2, false);
}

}  // namespace

void tell_reserve_put_in_place(const std::string &then) {
    std::error_code ec;
    std::filesystem::path vpd = std::filesystem::path(chosen_store()) / xvpd_store_file_name(XVPD_FILE_VPD);
    uintmax_t records = std::filesystem::file_size(vpd, ec) / sizeof(XVPD_VPD_RECORD);
    std::cerr << "vpdctl: " << xvpd_store_file_name(XVPD_FILE_VPD) << " was empty: the library put the reserve copy "
              << xvpd_store_file_name(XVPD_FILE_RESERVE) << " in its place (" << (ec ? 0 : records)
              << " records, as of the last 'vpdctl reserve'; changes made since are not in it); " << then << '\n';
}

namespace {

// ---- a run of lines that only read, one answer at a time -------------------

// What the calls of a run have given so far, as one call would give it.
struct Sent {
    int32_t result = 0;
    bool stopped = false;  // a return code above 32 ended it: the rest is not processed
};

// Sends record `i` as a chain of its own under the handle's hold.
void send_alone(const Store &store, Chain &chain, std::size_t i, Sent &sent) {
    XVPD_STRUCT &r = chain.at(i);
    XVPD_STRUCT *next = r.next;
    r.next = nullptr;
    int32_t rc = store.run([&r](XVPD_STORE *s) { return xvpd_store_mgr(s, &r); }, false);
    r.next = next;
    if (rc == 0) return;
    if (rc == 2 && r.return_code <= 32) {
        sent.result = sent.result == 0 ? 2 : sent.result;
        return;
    }
    sent.result = rc;
    sent.stopped = true;
}

// Gives back the block the library hung on record `i` alone.
void free_alone(XVPD_STRUCT &r) {
    XVPD_STRUCT *next = r.next;
    r.next = nullptr;
    xvpd_free(&r);
    r.next = next;
    r.search_results = nullptr;
    r.ccin_list_start = nullptr;
}

// Prints record `i`'s outcome in the run's form as soon as it is had.
class RecordPrinter {
public:
    explicit RecordPrinter(const Context &ctx) : o_(ctx.options) {
        json_ = o_.format == Format::Json && row_form().field_name.empty();
        if (!o_.quiet && json_) std::cout << "{\n  \"schema\": \"vpdctl/1\",\n  \"records\": [";
    }
    void print(Chain &chain, std::size_t i) {
        std::string text;
        nlohmann::json entry = entry_of(chain, i, text);
        XVPD_STRUCT &r = chain.at(i);
        if (o_.quiet) return;
        if (json_) {
            std::vector<RowSource> streams;
            if (has_rows(entry)) {
                entry["records"] = std::string(kStreamedRows) + "0";
                streams.push_back(rows_of_entry(r));
            }
            std::cout << (first_ ? "\n    " : ",\n    ");
            print_json_nested(std::cout, entry, streams, 2);
        } else if (o_.format != Format::Table || !row_form().field_name.empty()) {
            Printed one{chain, {i}, {entry}};
            print_rows_of(one, !row_form().field_name.empty() ? Format::Table : o_.format, header_);
        } else {
            print_text(entry, text, r);
        }
        first_ = false;
    }
    void end(int32_t result, const nlohmann::json &summary, int exit_code) {
        if (o_.quiet) return;
        if (json_) {
            std::cout << (first_ ? "]" : "\n  ]") << ",\n  \"result\": " << result << ",\n  \"summary\": "
                      << summary.dump() << ",\n  \"exit_code\": " << exit_code << "\n}\n";
        } else if (o_.format != Format::Table || !row_form().field_name.empty()) {
            end_rows(!row_form().field_name.empty() ? Format::Table : o_.format, header_);
        } else {
            std::cout << "call result: " << result << '\n' << "run: " << summary["applied"] << " applied, "
                      << summary["failed"] << " failed, " << summary["not_processed"] << " not processed\n";
        }
    }
private:
    const Options &o_;
    bool json_ = false, first_ = true, header_ = true;
};

// A run whose lines only read: each record is a call of its own under one
// hold of the lock, so that the store is the same for all of them, and its
// answer is printed and given back before the next is sent: the run holds
// one answer at a time, whatever its lines.  The tool's own search of every
// record, which the show lines name their locations from, is sent first
// and kept to the end.
int run_each_record(Context &ctx) {
    Chain &chain = ctx.chain;
    Store store(ctx.options, chosen_store());
    StoreLock hold(store, false);
    Sent sent;
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain.hidden(i) && !sent.stopped) send_alone(store, chain, i, sent);
    RecordPrinter printer(ctx);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain.hidden(i)) continue;
        if (!sent.stopped) send_alone(store, chain, i, sent);
        printer.print(chain, i);
        free_alone(chain.at(i));
    }
    int32_t result = shown_result(chain, sent.result);
    int exit_code = exit_code_for(chain, result, {});
    if (exit_code == kExitHard) std::cerr << "vpdctl: hard failure, call result " << result << '\n';
    printer.end(result, run_summary(chain), exit_code);
    std::cout.flush();
    xvpd_free(chain.head());
    return exit_code;
}

}  // namespace

int run_chain(Context &ctx) {
    select_store(ctx.options, ctx.guard.dry_run         ? StoreUse::Keep
                              : ctx.chain.changes_store() ? StoreUse::Change
                                                          : StoreUse::Display);
    if (adds_first_record(ctx.chain) && vpd_file_gone()) return run_first_record(ctx);
    if (reads_only_vpd_records(ctx.chain) && store_without_records(chosen_store()))
        return report_no_records(ctx);
    if (!ctx.chain.changes_store() && !ctx.guard.any() && !store_writable(chosen_store())) {
        require_store_dir(chosen_store());
        if (ctx.chain.needs_vpd_file() && vpd_file_gone()) throw no_store(chosen_store());
        return run_on_copy(ctx);
    }
    check_store(ctx.chain);
    if (!ctx.case_checks.empty()) refuse_case_twins(ctx);
    if (ctx.summary && !ctx.chain.changes_store() && !ctx.guard.any()) return run_each_record(ctx);
    int exit_code = kExitOk;
    if (ctx.guard.any() && !guard_allows(ctx, exit_code)) return exit_code;
    if (!hold_for_change(ctx)) return report_lock_not_had(ctx);
    ctx.guard.had_records = vpd_records_in_store();
    int32_t result = ctx.held ? ctx.held->call(ctx.chain.head()) : call_library(ctx.chain.head(), ctx.options);
    ctx.held.reset();  // the lock goes back before the outcome is told
    if (reserve_put_in_place(ctx.chain)) result = after_reserve_put_in_place(ctx, result);
    return report_call(ctx, result, false);
}

int report_call(Context &ctx, int32_t library_result, bool dry_run) {
    Chain &chain = ctx.chain;
    int32_t call_result = shown_result(chain, library_result);
    Printed p{chain, {}, {}};
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (chain.hidden(i)) continue;
        std::string text;
        p.entries.push_back(entry_of(chain, i, text));
        p.shown.push_back(i);
        texts.push_back(text);
    }
    int exit_code = exit_code_for(chain, call_result, p.entries);
    if (exit_code == kExitHard) std::cerr << "vpdctl: hard failure, call result " << call_result << '\n';
    nlohmann::json failure = hidden_failure(chain);
    if (!failure.is_null())
        std::cerr << "vpdctl: the call failed before the command ran: " << failure["return_code"].get<int>() << " ("
                  << failure["meaning"].get<std::string>() << "), told in the tool's own "
                  << failure["command"].get<std::string>() << "; 'vpdctl --dir " << chosen_store()
                  << " repair' shows what to do\n";
    bool explained = (exit_code == kExitLocked || exit_code == kExitHard) && explain_failure(chain, exit_code);
    if (exit_code == kExitLocked && !explained) std::cerr << "vpdctl: the store could not be locked\n";
    nlohmann::json summary = run_summary(chain);
    const HistoryTold history = dry_run || !chain.changes_store() ? HistoryTold{} : history_told(chosen_store());
    const Options &o = ctx.options;
    if (o.quiet) {
    } else if (o.format == Format::Json && row_form().field_name.empty()) {
        nlohmann::json doc = {{"schema", "vpdctl/1"}, {"result", call_result}, {"exit_code", exit_code}};
        if (ctx.summary) doc["summary"] = summary;
        if (dry_run) doc["dry_run"] = true;
        if (!failure.is_null()) doc["failure"] = failure;
        if (!history.failure.is_null()) doc["history_failure"] = history.failure;
        if (!history.dropped.is_null()) doc["history_dropped"] = history.dropped;
        print_document(p, doc);
    } else if (o.format != Format::Table || !row_form().field_name.empty()) {
        print_rows_only(p, !row_form().field_name.empty() ? Format::Table : o.format);
    } else {
        for (std::size_t k = 0; k < p.shown.size(); ++k) print_text(p.entries[k], texts[k], chain.at(p.shown[k]));
        std::cout << "call result: " << call_result << '\n';
        if (ctx.summary)
            std::cout << "run: " << summary["applied"] << " applied, " << summary["failed"] << " failed, "
                      << summary["not_processed"] << " not processed\n";
        if (dry_run) std::cout << "dry run: nothing was changed\n";
    }
    std::cout.flush();
    warn_history(history);
    if (!dry_run && ctx.guard.all_records && ctx.guard.had_records && !vpd_records_in_store() && !o.quiet)
        std::cerr << "vpdctl: every record of " << xvpd_store_file_name(XVPD_FILE_VPD)
                  << " was deleted: " << kEmptiedWarning << '\n';
    xvpd_free(chain.head());
    act_on_deferred_signals();
    return exit_code;
}

}  // namespace vpdctl
