#pragma once
// The firewall in nftables, through libnftables. Everything of ours lives in one table:
//
//   table inet quarvel
//     chain input  { type filter hook input priority filter - 10; policy accept; }
//       ip saddr @<set> drop comment "quarvel:<mask>:on:<rule name>"     one per named rule
//     set <set>    { type ipv4_addr; flags interval; elements = ... }
//
// The set name is derived from the rule name (names hold blanks and parentheses); the rule's
// comment keeps the real name, its profile mask and whether it is enabled. A rule that is not
// in force (disabled, or no profile in common with the current ones) has no verdict.
// The description is checked but not kept: the JSON input of libnftables 1.0.6 drops set
// comments, and the rule's comment has no room left. GetRule gives the name as description,
// which is what every rule of this system has.
//
// Each call builds one JSON command batch, so each change is one atomic nft transaction, and
// opens its own libnftables context on the calling thread, which therefore decides the network
// namespace. Only addresses that passed ParseIPv4Block are sent, in canonical form and without
// duplicates or nested blocks (interval sets refuse overlapping elements).
//
// libnftables 1.0.6 reads every element of every interval set before "add element" and before
// most listings; with 100,000 blacklisted addresses that is seconds per call. So elements are
// only ever given inside the set declaration, and the ruleset is read as a terse listing
// (no elements); only GetRule reads elements, of one set.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"

namespace quarvel {

class TNftablesFirewall final : public TFirewall {
  public:
    // currentProfiles: the setting IDS/FirewallCurrentProfiles (Config.FirewallCurrentProfiles).
    explicit TNftablesFirewall(int32_t currentProfiles) : FCurrentProfiles(currentProfiles) {}

    void AddRule(const TFirewallRule& rule) override;
    void ReplaceRule(const TFirewallRule& rule) override;
    void RemoveRule(const std::string& name) override;
    void RemoveRules(const std::vector<std::string>& names) override;
    std::vector<TFirewallRuleInfo> ListRules() override;
    std::optional<TFirewallRule> GetRule(const std::string& name) override;
    int32_t CurrentProfiles() const override { return FCurrentProfiles; }
    bool IsEnabled() override;
    void Enable() override;

  private:
    const int32_t FCurrentProfiles;

    void Change(const std::vector<std::string>& removeNames, const TFirewallRule* add,
                const std::string& what);
};

// The pure part: the commands sent and the parsing of what nft answers.
namespace nft {

inline constexpr std::string_view cTable = "quarvel";
inline constexpr std::string_view cChain = "input";
inline constexpr std::string_view cCommentTag = "quarvel:";

// "qv_" + the name's letters and digits (so a reader of `nft list ruleset` sees which rule
// it belongs to) + "_" + 16 hex digits of a 64-bit FNV-1a hash of the whole name (so two
// names never share a set).
std::string SetNameFor(const std::string& ruleName);
// "quarvel:<mask>:<on|off>:<name>".
std::string RuleComment(const TFirewallRuleInfo& info);
// nullopt for a comment that is not one of ours.
std::optional<TFirewallRuleInfo> ParseRuleComment(std::string_view comment);

// One of our rules as the ruleset holds it.
struct TNftRule {
    TFirewallRuleInfo Info;
    uint64_t Handle = 0;
    std::string SetName;  // the set its match refers to
};

// What a listing of the inet family tells about our table.
struct TNftState {
    bool TableExists = false;
    bool ChainHooked = false;  // our input chain exists as a base chain on the input hook
    std::vector<TNftRule> Rules;
    std::vector<std::string> Sets;
};

// Parses the JSON answer to "list ruleset inet". Throws EFirewallError when it is not one.
TNftState ParseRuleset(std::string_view json);

// Parses the JSON answer to listing one set: its elements as "a.b.c.d", "a.b.c.d/len" or
// "a.b.c.d-e.f.g.h".
std::vector<std::string> ParseSetElements(std::string_view json);

// Batch that creates table and hooked chain (each "add" leaves what exists alone).
std::string BuildEnable();
// Batch that removes every rule of state named in removeNames together with its set, and,
// when add is given, creates the table and chain if needed and then add's set and rule. The
// set is made with "create", so it fails rather than merging into a set that another process
// made since state was read. Checks add with CheckRule (throws std::invalid_argument) and
// throws it too when add has no addresses. Returns "" when there is nothing to do.
std::string BuildChange(const TNftState& state, const std::vector<std::string>& removeNames,
                        const TFirewallRule* add, int32_t currentProfiles);

}  // namespace nft
}  // namespace quarvel
