// fleet URL find --pn X | --ccin X | --serial X: the fleet's records of a
// part number, a CCIN or a serial number, console by console, read from
// the view fleet_records of the fleet's database, in the tool's table,
// JSON, CSV and NDJSON forms.
#include <iostream>
#include <cstring>
#include <map>
#include <sstream>

#include "offline.h"
#include "pg_session.h"
#include "record_output.h"
#include "store_io.h"
#include "store_snapshot.h"
#include "text.h"

namespace vpdctl::fleet {
namespace {

struct FindArgs {
    std::string url;
    std::string part_number, ccin, serial_number;
};

struct Found {
    std::string console_id;
    VpdView record;
};

// The column a find compares, and the value it looks for.
std::pair<const char *, std::string> find_key(const FindArgs &args) {
    int given = !args.part_number.empty() + !args.ccin.empty() + !args.serial_number.empty();
    if (given != 1) throw usage_error("fleet find takes one of --pn, --ccin and --serial");
    if (!args.part_number.empty()) return {"part_number", args.part_number};
    if (!args.ccin.empty()) return {"ccin", args.ccin};
    return {"serial_number", args.serial_number};
}

// The column names below are the tool's own; the value is a parameter.
std::string find_query(const char *column) {
    return std::string("SELECT console_id, location, part_number, field_39, field_52, field_65, ccin, time_stamp, "
                       "machine_type, model, serial_number, field_120 FROM fleet_records WHERE upper(") +
           column + ") = upper($1) ORDER BY console_id, location, occurrence";
}

void put_text(char *field, std::size_t width, const char *text) {
    std::memcpy(field, text, strnlen(text, width));
}

// A bytea column in its hexadecimal output form ("\x0a1b...").
void put_bytes(unsigned char *field, std::size_t width, const char *hex) {
    if (hex[0] == '\\' && hex[1] == 'x') hex += 2;
    for (std::size_t i = 0; i < width && hex[2 * i] != '\0' && hex[2 * i + 1] != '\0'; ++i)
        field[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
}

// The record a row of fleet_records gives, shown as a record of the store.
VpdView view_of_row(const PGresult *r, int row) {
    XVPD_VPD_RECORD rec{};
    auto value = [&](int column) { return PQgetvalue(r, row, column); };
    put_text(rec.fru_loc, sizeof rec.fru_loc, value(1));
    put_text(rec.part_number, sizeof rec.part_number, value(2));
    put_bytes(rec.field_39, sizeof rec.field_39, value(3));
    put_text(rec.field_52, sizeof rec.field_52, value(4));
    put_text(rec.field_65, sizeof rec.field_65, value(5));
    put_text(rec.ccin, sizeof rec.ccin, value(6));
    put_text(rec.time_stamp, sizeof rec.time_stamp, value(7));
    put_text(rec.machine_type, sizeof rec.machine_type, value(8));
    put_text(rec.model, sizeof rec.model, value(9));
    put_text(rec.serial_number, sizeof rec.serial_number, value(10));
    put_bytes(rec.field_120, sizeof rec.field_120, value(11));
    return view_of_record(reinterpret_cast<const uint8_t *>(&rec));
}

std::vector<Found> find_records(Session &db, const char *column, const std::string &value) {
    Result r = db.query(find_query(column).c_str(), std::vector<std::string>{value});
    std::vector<Found> found;
    for (int row = 0; row < PQntuples(r.get()); ++row)
        found.push_back({PQgetvalue(r.get(), row, 0), view_of_row(r.get(), row)});
    return found;
}

nlohmann::json found_json(const Found &f) {
    nlohmann::json j = {{"console_id", f.console_id}};
    j.update(to_json(f.record));
    return j;
}

void write_found_table(const std::vector<Found> &found) {
    std::map<std::string, std::vector<VpdView>> by_console;
    for (const Found &f : found) by_console[f.console_id].push_back(f.record);
    for (const auto &[console, records] : by_console) {
        std::cout << "console " << printable(console) << ": " << records.size() << " records\n";
        write_rows(std::cout, rows_of_views(records), Format::Table);
    }
}

// The records' CSV lines, each after a cell of its console.
void write_found_csv(const std::vector<Found> &found) {
    std::ostringstream header;
    write_rows(header, rows_of_views({}), Format::Csv, true);
    std::cout << "console_id," << header.str();
    for (const Found &f : found) {
        std::ostringstream line;
        write_rows(line, rows_of_views({f.record}), Format::Csv, false);
        std::cout << csv_cell(f.console_id) << ',' << line.str();
    }
}

void print_found(const Options &options, const std::vector<Found> &found, const char *column,
                 const std::string &value, int exit_code) {
    if (options.format == Format::Json) {
        nlohmann::json records = nlohmann::json::array();
        for (const Found &f : found) records.push_back(found_json(f));
        print_json({{"schema", "vpdctl/1"}, {"type", "fleet_find"}, {"field", column}, {"value", value},
                    {"records", records}, {"count", found.size()}, {"exit_code", exit_code}});
    } else if (options.format == Format::Ndjson) {
        for (const Found &f : found)
            std::cout << found_json(f).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else if (options.format == Format::Csv) {
        write_found_csv(found);
    } else if (found.empty()) {
        std::cout << "fleet find: no console holds a record of " << column << " " << printable(value) << '\n';
    } else {
        write_found_table(found);
    }
}

int run_find(const Context &ctx, const FindArgs &args) {
    const auto [column, value] = find_key(args);
    Session session(args.url);
    Result schema = session.query("SELECT to_regclass('fleet_records') IS NOT NULL");
    if (PQgetvalue(schema.get(), 0, 0)[0] != 't')
        throw StoreError(kExitNonFatal, "fleet find: no console has shipped to " + session.target() +
                                            " (it has no view fleet_records)");
    std::vector<Found> found = find_records(session, column, value);
    const int exit_code = found.empty() ? kExitNonFatal : kExitOk;
    print_found(ctx.options, found, column, value, exit_code);
    return exit_code;
}

void add_fleet(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("fleet", "ask the fleet's PostgreSQL database (URL as for ship) about the "
                                            "records every console shipped; see vpdctl-fleet(7)");
    auto args = std::make_shared<FindArgs>();
    cmd->add_option("URL", args->url, "the database's connection string")->required();
    cmd->require_subcommand(1);
    auto *find = cmd->add_subcommand("find", "the records of a part number, CCIN or serial number in every "
                                             "console, console by console (letter case aside)");
    find->add_option("--pn", args->part_number, "part number");
    find->add_option("--ccin", args->ccin, "CCIN");
    find->add_option("--serial", args->serial_number, "serial number");
    on_offline(find, ctx, [&ctx, args] { return run_find(ctx, *args); });
}

FamilyRegistrar fleet_registrar{add_fleet, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl::fleet
