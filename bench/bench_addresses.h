#pragma once
// Blacklist-like address sets for the firewall benchmarks.

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quarvel::bench {

// Distinct public-looking addresses from a fixed seed, one in a hundred a /24 block.
inline std::vector<std::string> Addresses(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> any(0x01000000u, 0xDFFFFFFFu);
    std::set<uint32_t> seen;
    std::vector<std::string> out;
    while (out.size() < count) {
        uint32_t a = any(rng);
        bool block = out.size() % 100 == 0;
        if (block) a &= 0xFFFFFF00u;
        if (!seen.insert(a).second) continue;
        std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
        out.push_back(block ? text + "/24" : text);
    }
    return out;
}

}  // namespace quarvel::bench
