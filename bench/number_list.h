// A benchmark option's list of numbers, "300,2000" and the like.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline std::vector<uint32_t> numbers_of(const std::string &list) {
    std::vector<uint32_t> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(static_cast<uint32_t>(std::stoul(item)));
    return out;
}

}  // namespace bench
