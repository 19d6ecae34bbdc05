#pragma once
// The address rule for everything that reaches the firewall: a dotted IPv4 address or an IPv4
// block with a prefix length.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// Four dot-separated groups of one to three decimal digits, each below 256, optionally followed
// by "/" and a decimal prefix length not above 32.
bool IsValidBlockAddress(std::string_view ip);

// The form handed to the firewall: groups without leading zeros (a firewall could read "010" as
// octal and block a different host) and, for a block, its network address ("10.0.0.5/24" ->
// "10.0.0.0/24"), which covers the same hosts. nullopt when the rule rejects the text.
std::optional<std::string> CanonicalBlockAddress(std::string_view ip);

}  // namespace quarvel
