#include "platform/firewall.h"

#include <cstdio>

#include "platform/firewall_address.h"

namespace quarvel {
namespace {

// Outside text in an error message: printable ASCII as it is, every other byte as \xNN, cut
// short, so a hostile value cannot break or flood the log line that reports it.
std::string Shown(const std::string& value) {
    constexpr size_t cMaxShown = 60;
    std::string out = "\"";
    for (size_t i = 0; i < value.size() && i < cMaxShown; ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (value.size() > cMaxShown) out += "...";
    return out + "\"";
}

// Characters that quote, escape or end something in nft syntax or in a shell are kept out
// even though the nftables backend sends structured JSON: a name must read the same in
// `nft list ruleset`, in a log line and in any script an administrator writes around it.
bool IsAllowedNameChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
    return ch != '"' && ch != '\'' && ch != '\\' && ch != ';' && ch != '`';
}

void CheckText(const std::string& value, const char* what, bool mayBeEmpty) {
    if (value.empty() && !mayBeEmpty) throw std::invalid_argument(std::string(what) + " is empty");
    if (value.size() > cMaxRuleNameLength)
        throw std::invalid_argument(std::string(what) + " " + Shown(value) + " is longer than " +
                                    std::to_string(cMaxRuleNameLength) + " characters");
    for (char c : value)
        if (!IsAllowedNameChar(c))
            throw std::invalid_argument(std::string(what) + " " + Shown(value) +
                                        " contains a character that is not allowed");
}

}  // namespace

void CheckRuleName(const std::string& name) {
    CheckText(name, "firewall rule name", false);
}

std::vector<TIPv4Block> CheckRule(const TFirewallRule& rule) {
    CheckRuleName(rule.Name);
    CheckText(rule.Description, "firewall rule description", true);
    if (rule.Profiles < 0)
        throw std::invalid_argument("firewall rule " + Shown(rule.Name) +
                                    ": negative profile mask");
    std::vector<TIPv4Block> blocks;
    blocks.reserve(rule.RemoteAddresses.size());
    for (const std::string& text : rule.RemoteAddresses) {
        auto block = ParseIPv4Block(text);
        if (!block)
            throw std::invalid_argument("firewall rule " + Shown(rule.Name) + ": invalid address " +
                                        Shown(text));
        blocks.push_back(*block);
    }
    return blocks;
}

}  // namespace quarvel
