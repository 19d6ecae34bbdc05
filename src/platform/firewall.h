#pragma once
// The host firewall as the response logic sees it: named inbound rules, each blocking all
// traffic from a list of IPv4 addresses and blocks, in the firewall profiles of a mask.
//
// Backends (chosen once at start-up by the program, never by self-registration):
//   TNftablesFirewall (firewall_nftables.h)  the real one, table "inet quarvel"
//   TMemoryFirewall   (firewall_memory.h)    in memory, for tests of the logic
//
// How the logic's operations map onto this interface:
//   Firewall_SetBlockRule(name, list)  ReplaceRule({name, name, SetScope(), true, list}); an
//                                      empty list only removes the rule of that name
//   Firewall_RemoveRule(name)          RemoveRule(name)
//   blacklist deactivation / count     ListRules(), keep the rules whose Profiles share a bit
//                                      with CurrentProfiles() and whose Name contains the base
//                                      name + " ("; RemoveRules(those names) or count them
//   Firewall_IsEnabled / _Enable       IsEnabled() / Enable()
//
// Contract shared by every backend:
// - Rule names and descriptions are 1 to cMaxRuleNameLength printable ASCII characters
//   without quotes, backslash, semicolon or backtick (descriptions may also be empty); every
//   address passes ParseIPv4Block. Anything else throws std::invalid_argument before the
//   firewall is touched; the rule is never added in part.
// - A firewall that cannot be reached or refuses a change (no nftables, no privileges) throws
//   EFirewallError with a one-line message; nothing has been changed then, since each call is
//   one atomic transaction.
// - A rule is in force while it is enabled and its profile mask shares a bit with the current
//   profile mask; other rules stay listed but block nothing (a mask of 0 is never in force).
// - One rule per name: AddRule refuses a name that exists, ReplaceRule swaps it.
// - Calls may come from any thread; each acts on the network namespace of its calling thread.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/firewall_address.h"

namespace quarvel {

// Profile bits of a rule's mask and of the current profile mask.
inline constexpr int32_t cProfileDomain = 1;
inline constexpr int32_t cProfilePrivate = 2;
inline constexpr int32_t cProfilePublic = 4;
inline constexpr int32_t cProfilesAll = cProfileDomain | cProfilePrivate | cProfilePublic;

// nftables keeps at most 128 bytes of comment, and the rule's comment carries the name after
// a short header ("quarvel:<mask>:<on|off>:").
inline constexpr size_t cMaxRuleNameLength = 100;

struct TFirewallRule {
    std::string Name;
    std::string Description;
    int32_t Profiles = cProfilesAll;
    bool Enabled = true;
    std::vector<std::string> RemoteAddresses;  // "a.b.c.d" or "a.b.c.d/len"
};

// What a listing tells about one rule: what the blacklist walk needs, without the addresses.
struct TFirewallRuleInfo {
    std::string Name;
    int32_t Profiles = 0;
    bool Enabled = true;
};

// The firewall cannot be reached or refused a change.
class EFirewallError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TFirewall {
  public:
    virtual ~TFirewall() = default;

    // Adds an inbound block rule; the firewall is switched on with it. Throws
    // std::invalid_argument for an empty address list and EFirewallError when a rule of that
    // name exists.
    virtual void AddRule(const TFirewallRule& rule) = 0;
    // Removes any rule of that name and adds the new one in one transaction, so the addresses
    // of the old rule stay blocked until the new ones are. An empty address list only removes.
    virtual void ReplaceRule(const TFirewallRule& rule) = 0;
    // Removes the rule of that name; a name that is not there is no error.
    virtual void RemoveRule(const std::string& name) = 0;
    // Removes the rules of these names in one transaction; missing names are skipped.
    virtual void RemoveRules(const std::vector<std::string>& names) = 0;
    // Every rule of ours, in the order the firewall keeps them.
    virtual std::vector<TFirewallRuleInfo> ListRules() = 0;
    // One rule with its addresses as the firewall holds them, nullopt when there is none.
    // nftables gives them back in canonical form: sorted, each once, blocks nested in another
    // block left out ("10.0.0.7/24" reads back as "10.0.0.0/24").
    virtual std::optional<TFirewallRule> GetRule(const std::string& name) = 0;
    // The profiles the host counts as active (setting IDS/FirewallCurrentProfiles).
    virtual int32_t CurrentProfiles() const = 0;
    // True when our rules can take effect: for nftables, table and input chain exist and the
    // chain is hooked.
    virtual bool IsEnabled() = 0;
    // Switches the firewall on (creates table and hooked chain); harmless when it is on.
    virtual void Enable() = 0;
};

// Throws std::invalid_argument unless name is a valid rule name (see the contract above).
void CheckRuleName(const std::string& name);
// Checks name, description, mask and every address of rule; returns the addresses parsed.
// Throws std::invalid_argument naming the first fault.
std::vector<TIPv4Block> CheckRule(const TFirewallRule& rule);

}  // namespace quarvel
