// The records of a store as the JSON objects of an export, and back: every
// byte of a record survives the trip.  A text field is shown as its text
// (up to its NUL); bytes after the NUL that are not NUL are kept under
// "padding" (field name -> hexadecimal), raw fields are hexadecimal, and a
// VPD record's line end appears only when it is not CR LF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vpdctl {

// `sanitize`: serial numbers and profile texts are masked (each byte '*')
// and their padding is left out.
nlohmann::json vpd_record_json(const uint8_t *record, bool sanitize);
nlohmann::json config_json(const std::vector<uint8_t> &file, bool sanitize);
nlohmann::json profile_json(const std::vector<uint8_t> &file, bool sanitize);

// The bytes of a record given as JSON; throws std::invalid_argument naming
// the field that is wrong.
std::vector<uint8_t> vpd_record_bytes(const nlohmann::json &record);
std::vector<uint8_t> config_bytes(const nlohmann::json &config);
std::vector<uint8_t> profile_bytes(const nlohmann::json &profile);

// Bytes given in hexadecimal; throws std::invalid_argument naming `what`.
std::vector<uint8_t> bytes_of_hex(const std::string &hex, const std::string &what);

// Every field of a record as (name, shown value), names in JSON order
// ("padding.NAME" for padding), for the CSV form.
std::vector<std::pair<std::string, std::string>> fields_of(const nlohmann::json &record);

}  // namespace vpdctl
