#pragma once
// IPv4 addresses and blocks as the firewall takes them. Only text that passes
// ParseIPv4Block ever reaches a firewall backend; the response logic uses the same rule to
// decide which table rows it may block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// One address ("a.b.c.d", PrefixLen 32) or one CIDR block ("a.b.c.d/len").
struct TIPv4Block {
    uint32_t Network = 0;  // host byte order, host bits cleared
    uint8_t PrefixLen = 32;

    uint32_t First() const { return Network; }
    uint32_t Last() const;
    bool Contains(const TIPv4Block& other) const;
    auto operator<=>(const TIPv4Block&) const = default;
};

// The address validity rule: four dot-separated groups of one to three decimal digits, each
// below 256, optionally "/" and a decimal prefix length not above 32. Nothing else is accepted
// (no blanks, signs, hex, missing groups). Host bits below the prefix are cleared, so
// "10.0.0.5/24" is the block 10.0.0.0/24.
std::optional<TIPv4Block> ParseIPv4Block(std::string_view text);
bool IsValidIPv4Block(std::string_view text);

// Canonical text: "a.b.c.d" for a single address, "a.b.c.d/len" for a block.
std::string FormatIPv4Block(const TIPv4Block& block);

// The blocks sorted, each once, and without blocks that lie inside another block of the list:
// the form an interval set accepts (CIDR blocks either nest or are disjoint, so this leaves no
// overlaps).
std::vector<TIPv4Block> NormalizeBlocks(std::vector<TIPv4Block> blocks);

}  // namespace quarvel
