/*
 * Parses a dotted IPv4 address with an optional "/prefix" into four octets and a prefix length,
 * then either only validates the text or rewrites it in canonical form. Parse is the shared step
 * for both entry points. CanonicalBlockAddress packs the octets into one 32-bit value, clears the
 * host bits when there is a prefix, and prints each byte as a plain decimal number.
 */
#include "response/address_rules.h"

#include <array>
#include <cstdint>

namespace quarvel {
namespace {

struct TParsedAddress {
    std::array<uint32_t, 4> Octets{};
    std::optional<uint32_t> Prefix;
};

// Digits only, one to maxDigits of them, value not above maxValue.
std::optional<uint32_t> ParseGroup(std::string_view s, size_t maxDigits, uint32_t maxValue) {
    // The digit cap keeps v far inside uint32 before the range check: three digits reach at most
    // 999.
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > maxValue) return std::nullopt;
    return v;
}

std::optional<TParsedAddress> Parse(std::string_view ip) {
    TParsedAddress r;
    std::string_view addr = ip;
    size_t slash = ip.find('/');
    if (slash != std::string_view::npos) {
        addr = ip.substr(0, slash);
        auto p = ParseGroup(ip.substr(slash + 1), 3, 32);
        if (!p) return std::nullopt;
        r.Prefix = *p;
    }
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = addr.find('.', start);
        bool last = i == 3;
        // Groups 0 to 2 must end at a dot and group 3 must not, so "1.2.3" fails on group 2 and
        // "1.2.3.4.5" fails on group 3.
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        std::string_view group = addr.substr(start, last ? std::string_view::npos : dot - start);
        auto v = ParseGroup(group, 3, 255);
        if (!v) return std::nullopt;
        r.Octets[i] = *v;
        start = dot + 1;
    }
    return r;
}

}  // namespace

bool IsValidBlockAddress(std::string_view ip) { return Parse(ip).has_value(); }

std::optional<std::string> CanonicalBlockAddress(std::string_view ip) {
    auto p = Parse(ip);
    if (!p) return std::nullopt;
    uint32_t value = (p->Octets[0] << 24) | (p->Octets[1] << 16) | (p->Octets[2] << 8) |
                     p->Octets[3];
    if (p->Prefix) {
        uint32_t mask = *p->Prefix == 0 ? 0 : ~uint32_t{0} << (32 - *p->Prefix);
        value &= mask;
    }
    std::string s = std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) +
                    "." + std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
    if (p->Prefix) s += "/" + std::to_string(*p->Prefix);
    return s;
}

}  // namespace quarvel
