// The times the history's readers take (--since, --until): a UTC time, a
// time with its offset from UTC, a local time, or one relative to now.
#pragma once

#include <cstdint>
#include <string>

namespace vpdctl {

// Microseconds since 1970 (UTC) of `text`:
//   YYYY-MM-DD[(T| )HH:MM[:SS[.ffffff]]][Z | UTC | +HH:MM | -HH:MM]  (UTC
//       when no zone is given)
//   the same followed by " local": the machine's local time (TZ)
//   now, today, yesterday (local midnight), N second|minute|hour|day|week[s]
//       ago
// `now_us` is the time "now" means.  Throws CLI::ValidationError naming
// `option` for anything else.
int64_t parse_history_time(const std::string &text, const char *option, int64_t now_us);

// "2026-12-24T10:00:00.123456Z" from microseconds since 1970, UTC.
std::string history_time_text(int64_t us);

}  // namespace vpdctl
