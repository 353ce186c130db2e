#include "record_bytes.h"

#include <algorithm>
#include <cstring>

namespace {

void put(Bytes &b, size_t off, size_t width, const std::string &s) {
    std::memcpy(b.data() + off, s.data(), std::min(width, s.size()));
}

}  // namespace

Bytes vpd_record(const VpdFields &f) {
    Bytes b(129, 0);
    put(b, 0, 26, f.loc);
    put(b, 26, 13, f.pn);
    put(b, 39, 13, f.f39);
    put(b, 52, 13, f.f52);
    put(b, 65, 13, f.f65);
    put(b, 78, 5, f.ccin);
    put(b, 83, 15, f.ts);
    put(b, 98, 5, f.mt);
    put(b, 103, 4, f.model);
    put(b, 107, 13, f.sn);
    put(b, 120, 7, f.f120);
    b[127] = 0x0D;
    b[128] = 0x0A;
    return b;
}

Bytes vpd_file(const std::vector<VpdFields> &records) {
    Bytes out;
    for (const auto &r : records) {
        Bytes one = vpd_record(r);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

Bytes config_record(const ConfigFields &f) {
    Bytes b(77, 0);
    put(b, 0, 4, f.version);
    put(b, 4, 4, f.f4);
    put(b, 8, 13, f.sn);
    put(b, 21, 5, f.mt);
    put(b, 26, 4, f.model);
    put(b, 30, 13, f.f30);
    put(b, 43, 5, f.f43);
    put(b, 48, 17, f.f48);
    put(b, 65, 5, f.f65);
    put(b, 70, 5, f.f70);
    put(b, 75, 2, f.trailer);
    return b;
}

Bytes history_frames(const Bytes &history) {
    constexpr uint32_t kFrameMagic = 0x31485056u;
    std::size_t at = 64;
    while (at + 8 <= history.size()) {
        uint32_t magic = 0, n = 0;
        std::memcpy(&magic, history.data() + at, 4);
        std::memcpy(&n, history.data() + at + 4, 4);
        if (magic != kFrameMagic || n == 0 || n > history.size() - at) break;
        at += n;
    }
    return Bytes(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(at < history.size() ? at : history.size()));
}
