// The bytes of store records built field by field, for tests and for the
// tools that make a store of their own (fuzz targets, kill soak).  Nothing
// here needs a test framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A 129-byte VPD record built field by field; unset fields are NUL.
struct VpdFields {
    std::string loc{}, pn{}, f39{}, f52{}, f65{}, ccin{}, ts{}, mt{}, model{}, sn{}, f120{};
};
Bytes vpd_record(const VpdFields &f);
// Records back to back.
Bytes vpd_file(const std::vector<VpdFields> &records);

// A 77-byte configuration record.
struct ConfigFields {
    std::string version{}, f4{}, sn{}, mt{}, model{}, f30{}, f43{}, f48{}, f65{}, f70{}, trailer{};
};
Bytes config_record(const ConfigFields &f);

// A change history's header and frames without the zero bytes grown ahead
// after them: the file as a writer that never grew it would leave it.
Bytes history_frames(const Bytes &history);
