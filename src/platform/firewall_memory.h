#pragma once
// A firewall kept in memory, for tests of the response logic. It checks names and addresses
// exactly like the real backend, so a test sees a fault the logic would cause in production,
// but keeps every address as it was given (no sorting or merging) so a test sees exactly what
// the logic sent.

#include <mutex>
#include <string>
#include <vector>

#include "platform/firewall.h"

namespace quarvel {

class TMemoryFirewall final : public TFirewall {
  public:
    explicit TMemoryFirewall(int32_t currentProfiles = cProfilesAll, bool enabled = true)
        : FCurrentProfiles(currentProfiles), FEnabled(enabled) {}

    void AddRule(const TFirewallRule& rule) override;
    void ReplaceRule(const TFirewallRule& rule) override;
    void RemoveRule(const std::string& name) override;
    void RemoveRules(const std::vector<std::string>& names) override;
    std::vector<TFirewallRuleInfo> ListRules() override;
    std::optional<TFirewallRule> GetRule(const std::string& name) override;
    int32_t CurrentProfiles() const override { return FCurrentProfiles; }
    bool IsEnabled() override;
    void Enable() override;

    // Every rule, in the order they were added.
    std::vector<TFirewallRule> Rules() const;
    // One line per successful change request, whether or not it found something to change:
    // "add NAME", "replace NAME", "remove NAME" (one per name), "enable".
    std::vector<std::string> Operations() const;
    void ClearOperations();
    // While unreachable every call throws EFirewallError, as with no nftables or privileges.
    void SetReachable(bool reachable);

  private:
    const int32_t FCurrentProfiles;
    // The logic calls from the capture thread, the service thread and the control channel.
    mutable std::mutex CS_Rules;
    bool FEnabled;
    bool FReachable = true;
    std::vector<TFirewallRule> FRules;
    std::vector<std::string> FOperations;

    void CheckReachable() const;
    void EraseLocked(const std::string& name);
};

}  // namespace quarvel
