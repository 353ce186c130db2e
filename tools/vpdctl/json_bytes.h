// Stored texts in JSON, byte for byte.  A JSON string holds UTF-8 only, but a
// field of a store file may hold any byte.  Valid UTF-8 passes through; every
// byte that is not part of a valid sequence becomes the private-use code point
// U+F700 + byte (U+F780 to U+F7FF).  A stored sequence that is itself one of
// those code points is written the same way, byte by byte, so that reading a
// string back gives exactly the bytes that were stored.
#pragma once

#include <string>
#include <string_view>

namespace vpdctl {

// Stored bytes as a UTF-8 text for a JSON string.
std::string json_text_of_bytes(std::string_view bytes);
// The stored bytes of a JSON string written by json_text_of_bytes.
std::string bytes_of_json_text(std::string_view text);

}  // namespace vpdctl
