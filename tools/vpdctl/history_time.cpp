// Reading and writing the history's times.
#include "history_time.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vpdctl {
namespace {

constexpr int64_t kSecond = 1000000;

[[noreturn]] void refuse_time(const char *option, const std::string &text) {
    throw CLI::ValidationError(option, "takes a time: YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z|+HH:MM|-HH:MM] (UTC), "
                                       "the same followed by ' local', 'now', 'today', 'yesterday' or 'N hours "
                                       "ago' (seconds, minutes, hours, days, weeks); not '" + text + "'");
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The local midnight `days_back` days before the day of `now_us`.
int64_t local_midnight(int64_t now_us, int days_back) {
    std::time_t secs = static_cast<std::time_t>(now_us / kSecond);
    std::tm tm{};
    localtime_r(&secs, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mday -= days_back;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * kSecond;
}

// "N unit[s] ago", or false.
bool relative(const std::string &text, int64_t now_us, int64_t *us) {
    long long n = 0;
    char unit[16] = {};
    int used = 0;
    if (std::sscanf(text.c_str(), "%lld %15[a-z] ago%n", &n, unit, &used) != 2 ||
        used != static_cast<int>(text.size()) || n < 0)
        return false;
    std::string u = unit;
    if (u.size() > 1 && u.back() == 's') u.pop_back();
    const int64_t per = u == "second" ? kSecond : u == "minute" ? 60 * kSecond : u == "hour" ? 3600 * kSecond
                        : u == "day"  ? 86400 * kSecond
                        : u == "week" ? 7 * 86400 * kSecond
                                      : 0;
    if (per == 0 || n > 100000000LL) return false;
    *us = now_us - static_cast<int64_t>(n) * per;
    return true;
}

struct Parts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double seconds = 0;
};

// The date and time at the start of `s`; the rest (the zone) left in `s`.
bool date_and_time(const char *&s, Parts *p) {
    int n = 0;
    if (std::sscanf(s, "%4d-%2d-%2d%n", &p->year, &p->month, &p->day, &n) != 3 || n != 10) return false;
    s += n;
    if ((*s == 'T' || *s == ' ') && std::isdigit(static_cast<unsigned char>(s[1]))) {
        int m = 0;
        if (std::sscanf(s + 1, "%2d:%2d%n", &p->hour, &p->minute, &m) != 2 || m != 5) return false;
        s += 1 + m;
        if (*s == ':') {
            char *end = nullptr;
            p->seconds = std::strtod(s + 1, &end);
            if (end == s + 1) return false;
            s = end;
        }
    }
    return p->month >= 1 && p->month <= 12 && p->day >= 1 && p->day <= 31 && p->hour <= 23 && p->minute <= 59 &&
           p->seconds >= 0 && p->seconds < 61;
}

std::tm tm_of(const Parts &p) {
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    return tm;
}

// The zone after the time: its offset from UTC in seconds; false when it is
// none of the forms.
bool zone_offset(const std::string &zone, int64_t *offset) {
    *offset = 0;
    if (zone.empty() || zone == "Z" || zone == "UTC" || zone == " UTC") return true;
    int h = 0, m = 0, used = 0;
    const char *z = zone.c_str();
    if ((*z != '+' && *z != '-') || std::sscanf(z + 1, "%2d:%2d%n", &h, &m, &used) != 2 || used != 5 ||
        zone.size() != 6 || h > 23 || m > 59)
        return false;
    *offset = (*z == '-' ? -1 : 1) * (h * 3600 + m * 60);
    return true;
}

}  // namespace

int64_t parse_history_time(const std::string &text, const char *option, int64_t now_us) {
    if (text == "now") return now_us;
    if (text == "today") return local_midnight(now_us, 0);
    if (text == "yesterday") return local_midnight(now_us, 1);
    int64_t us = 0;
    if (relative(text, now_us, &us)) return us;
    const bool local = ends_with(text, " local");
    const std::string stamp = local ? text.substr(0, text.size() - 6) : text;
    const char *s = stamp.c_str();
    Parts p;
    if (!date_and_time(s, &p)) refuse_time(option, text);
    std::tm tm = tm_of(p);
    const int64_t fraction = static_cast<int64_t>((p.seconds - static_cast<int>(p.seconds)) * 1e6 + 0.5);
    tm.tm_sec = static_cast<int>(p.seconds);
    if (local) {
        if (*s != '\0') refuse_time(option, text);
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm)) * kSecond + fraction;
    }
    int64_t offset = 0;
    if (!zone_offset(s, &offset)) refuse_time(option, text);
    return (static_cast<int64_t>(timegm(&tm)) - offset) * kSecond + fraction;
}

std::string history_time_text(int64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / kSecond);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    const long long micro = us < 0 ? 0 : us % kSecond;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micro);
    return text;
}

}  // namespace vpdctl
