#include "record_output.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <stdexcept>

#include "json_bytes.h"
#include "offline.h"
#include "record_fields.h"
#include "text.h"

namespace vpdctl {
namespace {

using Cells = std::array<std::string, kColumnCount>;

// The table's header of a column: its name in upper case, three of them
// shortened.
const Cells &headers() {
    static const Cells kHeaders = [] {
        static const std::map<std::string, std::string> kShort = {
            {"part_number", "PART"}, {"machine_type", "MT"}, {"serial_number", "SERIAL"}};
        Cells h;
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            std::string name = column_names()[i];
            auto found = kShort.find(name);
            if (found != kShort.end()) name = found->second;
            h[i] = upper_case(name);
        }
        return h;
    }();
    return kHeaders;
}

Cells cells_of(const VpdView &v) {
    Cells cells;
    for (std::size_t i = 0; i < kColumnCount; ++i) cells[i] = v.*view_members()[i];
    return cells;
}

std::vector<int> shown_columns() {
    // The list's order and repeats are kept: columns {2, 0} print the third column first, and a
    // column given twice prints twice.
    if (!row_form().columns.empty()) return row_form().columns;
    std::vector<int> all;
    for (int i = 0; i < static_cast<int>(kColumnCount); ++i) all.push_back(i);
    return all;
}

void write_table(std::ostream &out, const RowSource &rows, bool header) {
    std::vector<int> cols = shown_columns();
    std::array<std::size_t, kColumnCount> width{};
    for (int c : cols) width[c] = header ? headers()[c].size() : 0;
    rows([&](const VpdView &v) {
        Cells cells = cells_of(printable(v));
        for (int c : cols) width[c] = std::max(width[c], cells[c].size());
    });
    auto line = [&](const Cells &cells) {
        std::string text = "  ";
        for (std::size_t i = 0; i < cols.size(); ++i) {
            text += cells[cols[i]];
            // The first pass made the width at least this cell's size, so the unsigned subtraction
            // cannot wrap as long as the source gives the same records twice. A cell of 4 in a
            // column of 8 gets 8 - 4 + 2 = 6 blanks; the last column gets none.
            if (i + 1 < cols.size()) text += std::string(width[cols[i]] - cells[cols[i]].size() + 2, ' ');
        }
        out << text << '\n';
    };
    if (header) {
        line(headers());
    }
    rows([&](const VpdView &v) { line(cells_of(printable(v))); });
}

// A stored field as a CSV cell, its bytes as JSON gives them.
std::string stored_csv_cell(const std::string &stored) { return csv_cell(json_text_of_bytes(stored)); }

void write_csv(std::ostream &out, const RowSource &rows, bool header) {
    std::vector<int> cols = shown_columns();
    auto line = [&](const Cells &cells, bool names) {
        for (std::size_t i = 0; i < cols.size(); ++i) {
            if (i > 0) out << ',';
            out << (names ? cells[cols[i]] : stored_csv_cell(cells[cols[i]]));
        }
        out << "\r\n";
    };
    if (header) {
        Cells names;
        for (std::size_t i = 0; i < kColumnCount; ++i) names[i] = column_names()[i];
        line(names, true);
    }
    rows([&](const VpdView &v) { line(cells_of(v), false); });
}

nlohmann::json selected_json(const VpdView &v) {
    nlohmann::json all = to_json(v);
    if (row_form().columns.empty()) return all;
    nlohmann::json some = nlohmann::json::object();
    // The JSON object sorts its keys, so the order of -o has no effect here and a repeated column
    // yields one key.
    for (int c : row_form().columns) some[column_names()[c]] = all[column_names()[c]];
    return some;
}

void write_json_array(std::ostream &out, const RowSource &rows, int indent, bool lines) {
    if (lines) {
        rows([&](const VpdView &v) {
            // An indent of -1 keeps the object on one line. The replace handler puts U+FFFD for
            // invalid UTF-8, where the default one would throw.
            out << selected_json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        });
        return;
    }
    std::string pad(static_cast<std::size_t>(indent) + 2, ' ');
    bool first = true;
    out << '[';
    rows([&](const VpdView &v) {
        std::string text = selected_json(v).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        out << (first ? "\n" : ",\n") << pad;
        // dump escapes line breaks inside strings, so a '\n' found here belongs to the layout and
        // can be followed by the pad. With indent 4 the pad is 6 blanks.
        for (char c : text) {
            out << c;
            if (c == '\n') out << pad;
        }
        first = false;
    });
    if (!first) out << '\n' << std::string(static_cast<std::size_t>(indent), ' ');
    out << ']';
}

}  // namespace

const std::array<const char *, kColumnCount> &column_names() {
    static const std::array<const char *, kColumnCount> kNames = [] {
        std::array<const char *, kColumnCount> names{};
        // The pointers reach into the strings of vpd_record_fields(), which must outlive them
        // unchanged and hold at least kColumnCount fields.
        for (std::size_t i = 0; i < kColumnCount; ++i) names[i] = vpd_record_fields()[i].name.c_str();
        return names;
    }();
    return kNames;
}

int column_of(const std::string &name) {
    std::string key = lower_case(name);
    for (std::size_t i = 0; i < kColumnCount; ++i)
        if (key == column_names()[i] || key == lower_case(headers()[i])) return static_cast<int>(i);
    return -1;
}

std::vector<int> columns_of(const std::string &list) {
    std::vector<int> cols;
    std::size_t at = 0;
    // The <= lets a trailing comma count: for "location," at becomes 9, the size, and the empty
    // name left over is refused. An empty list gives no columns, which shown_columns reads as all.
    while (at <= list.size() && !list.empty()) {
        std::size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        int c = column_of(name);
        if (c < 0) {
            std::string known;
            for (const char *n : column_names()) known += std::string(known.empty() ? "" : ", ") + n;
            throw std::invalid_argument("no column '" + name + "' (columns: " + known + ")");
        }
        cols.push_back(c);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return cols;
}

RowSource rows_of_block(const void *block, std::size_t count) {
    const auto *bytes = static_cast<const uint8_t *>(block);
    return [bytes, count](const RowVisitor &visit) {
        // The block is not copied, so it must stay allocated until the last visit. A null block
        // gives no rows, whatever the count.
        for (std::size_t i = 0; bytes != nullptr && i < count; ++i) visit(view_of_record(bytes + i * sizeof(XVPD_VPD_RECORD)));
    };
}

RowSource rows_of_views(const std::vector<VpdView> &views) {
    // Holds a reference: a list built as a temporary in the call lasts only to the end of that
    // full expression, so the source must be used up within it.
    return [&views](const RowVisitor &visit) {
        for (const VpdView &v : views) visit(v);
    };
}

RowSource rows_of_file(const std::string &path) {
    return [path](const RowVisitor &visit) {
        // The visitor travels through the void context of a plain callback. Exceptions become a
        // return of 1, because they must not unwind through the library's frames.
        auto each = [](uint32_t, const XVPD_VPD_RECORD *record, void *context) {
            try {
                (*static_cast<const RowVisitor *>(context))(view_of_record(reinterpret_cast<const uint8_t *>(record)));
                return 0;
            } catch (...) {
                return 1;
            }
        };
        xvpd_store_each_record(path.c_str(), each, const_cast<RowVisitor *>(&visit), nullptr);
    };
}

void print_json_streamed(std::ostream &out, const nlohmann::json &doc, const std::vector<RowSource> &streams) {
    print_json_nested(out, doc, streams, 0);
    out << '\n';
}

void print_json_nested(std::ostream &out, const nlohmann::json &value, const std::vector<RowSource> &streams,
                       int depth) {
    std::string text, plain = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    for (char c : plain) {
        text += c;
        if (c == '\n') text += indent;
    }
    std::size_t at = 0;
    for (std::size_t n = 0; n < streams.size(); ++n) {
        std::string marker = "\"" + std::string(kStreamedRows) + std::to_string(n) + "\"";
        std::size_t found = text.find(marker, at);
        if (found == std::string::npos) break;
        std::size_t line = text.rfind('\n', found);
        int indent = static_cast<int>(text.find_first_not_of(' ', line + 1) - line - 1);
        out << text.substr(at, found - at);
        write_rows(out, streams[n], Format::Json, true, indent);
        at = found + marker.size();
    }
    out << text.substr(at);
}

RowForm &row_form() {
    static RowForm form;
    return form;
}

std::string field_line(const VpdView &v, int column) { return printable(cells_of(v)[column]) + "\n"; }

void write_rows(std::ostream &out, const RowSource &rows, Format format, bool header, int indent) {
    header = header && !row_form().no_headers;
    if (!row_form().field_name.empty()) {
        if (row_form().field >= 0) rows([&](const VpdView &v) { out << field_line(v, row_form().field); });
        return;
    }
    switch (format) {
    case Format::Table: write_table(out, rows, header); break;
    case Format::Csv: write_csv(out, rows, header); break;
    case Format::Ndjson: write_json_array(out, rows, indent, true); break;
    case Format::Json: write_json_array(out, rows, indent, false); break;
    }
}

}  // namespace vpdctl
