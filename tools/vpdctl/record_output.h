// VPD records in the tool's four forms (table, JSON, CSV, NDJSON), written
// one record at a time so that a large store never sits in memory twice.
// The columns are chosen with -o, one value alone with --field.
#pragma once

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {

inline constexpr std::size_t kColumnCount = sizeof(VpdView) / sizeof(std::string);

// The JSON names of the record columns, in record order.
const std::array<const char *, kColumnCount> &column_names();
// The column of a name (JSON name, or table header in any case); -1 if none.
int column_of(const std::string &name);
// The columns of a -o list ("location,ccin"); all of them for an empty list.
// Throws std::invalid_argument naming a column that does not exist.
std::vector<int> columns_of(const std::string &list);

// Records visited in order, as often as a form needs (the table twice:
// once for the widths, once for the lines).
using RowVisitor = std::function<void(const VpdView &)>;
using RowSource = std::function<void(const RowVisitor &)>;
RowSource rows_of_block(const void *block, std::size_t count);
RowSource rows_of_views(const std::vector<VpdView> &views);

// The columns and form chosen for the whole run (set once from the options).
struct RowForm {
    Format format = Format::Table;
    std::vector<int> columns;  // empty: all
    std::string field_name;    // --field: only this value, one a line
    int field = -1;            // its column, when it is one of a VPD record
    bool no_headers = false;   // --no-headers: tables and CSV without their header line
};
RowForm &row_form();

// Writes the rows in the run's form.  A table has a header line; a CSV
// header is written only when `header` is true; JSON is an array whose lines
// are indented by `indent` spaces.
void write_rows(std::ostream &out, const RowSource &rows, Format format, bool header = true, int indent = 0);
// Prints a JSON document in which strings kStreamedRows + N stand for the
// rows of streams[N], written in their place as arrays.
void print_json_streamed(std::ostream &out, const nlohmann::json &doc, const std::vector<RowSource> &streams);
// The same for a value nested `depth` levels deep in a document being
// written: its lines after the first are indented to that depth, and no
// line end follows it.
void print_json_nested(std::ostream &out, const nlohmann::json &value, const std::vector<RowSource> &streams,
                       int depth);
// The whole records of a VPD file, read by the library at each visit, never
// all at once.
RowSource rows_of_file(const std::string &path);

// The value of one column of a record as a line for --field.
std::string field_line(const VpdView &v, int column);

}  // namespace vpdctl
