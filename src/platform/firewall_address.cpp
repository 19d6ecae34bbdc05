/*
 * Converts dotted-quad text with an optional prefix length into TIPv4Block, formats blocks back to
 * text, tests nesting and normalizes lists of blocks. MaskFor is shared by all of them: parsing
 * clears host bits with it, and Last and Contains derive their results from it. NormalizeBlocks
 * depends on both Contains and its own sort order.
 */
#include "platform/firewall_address.h"

#include <algorithm>

namespace quarvel {
namespace {

uint32_t MaskFor(uint8_t prefixLen) {
    // A shift by 32 is undefined, so the empty mask of /0 is spelled out.
    return prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - prefixLen);
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

uint32_t TIPv4Block::Last() const {
    return Network | ~MaskFor(PrefixLen);
}

bool TIPv4Block::Contains(const TIPv4Block& other) const {
    return other.PrefixLen >= PrefixLen && (other.Network & MaskFor(PrefixLen)) == Network;
}

std::optional<TIPv4Block> ParseIPv4Block(std::string_view text) {
    uint32_t address = 0;
    size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        // At most three digits are read per group; a further digit is caught just below.
        while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        if (pos == start || value > 255) return std::nullopt;
        // Text such as "1234.0.0.0" is rejected here rather than read as "123" followed by a stray
        // "4".
        if (pos < text.size() && IsDigit(text[pos])) return std::nullopt;  // a fourth digit
        // Each group shifts the earlier ones up one byte, so the first group ends in the top byte.
        address = (address << 8) | value;
    }
    uint8_t prefixLen = 32;
    if (pos < text.size()) {
        if (text[pos] != '/') return std::nullopt;
        ++pos;
        if (pos == text.size()) return std::nullopt;
        unsigned value = 0;
        for (; pos < text.size(); ++pos) {
            if (!IsDigit(text[pos])) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            if (value > 32) return std::nullopt;  // also stops any overflow of long digit runs
        }
        prefixLen = static_cast<uint8_t>(value);
    }
    return TIPv4Block{address & MaskFor(prefixLen), prefixLen};
}

bool IsValidIPv4Block(std::string_view text) {
    return ParseIPv4Block(text).has_value();
}

std::string FormatIPv4Block(const TIPv4Block& block) {
    std::string out;
    out.reserve(18);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((block.Network >> shift) & 0xFF);
        if (shift > 0) out += '.';
    }
    // /32 prints without a suffix, which ParseIPv4Block reads back as 32.
    if (block.PrefixLen != 32) out += "/" + std::to_string(block.PrefixLen);
    return out;
}

std::vector<TIPv4Block> NormalizeBlocks(std::vector<TIPv4Block> blocks) {
    // Wider blocks sort before the narrower ones that share their start, so one pass that
    // remembers the last kept block drops everything nested in it.
    std::sort(blocks.begin(), blocks.end(), [](const TIPv4Block& a, const TIPv4Block& b) {
        return a.Network != b.Network ? a.Network < b.Network : a.PrefixLen < b.PrefixLen;
    });
    std::vector<TIPv4Block> out;
    out.reserve(blocks.size());
    for (const TIPv4Block& b : blocks) {
        if (!out.empty() && out.back().Contains(b)) continue;
        out.push_back(b);
    }
    return out;
}

}  // namespace quarvel
