#pragma once
// The system's block rules in the host firewall: the temporary-block rule and the numbered
// pieces of the global and custom blacklists.

#include <string>
#include <string_view>

#include "store/dm_main.h"

namespace quarvel {

class TFirewall;

class TFirewallRules {
public:
    TFirewallRules(TDM_Main& dm, TFirewall& firewall) : FDM(dm), FFirewall(firewall) {}

    // Profile mask from the three scope settings (1 domain, 2 private, 4 public).
    int SetScope();
    // Replaces the named rule; an empty address list only removes it. Failures propagate.
    void Firewall_SetBlockRule(const std::string& name, const std::string& addresses);
    void Firewall_RemoveRule(const std::string& name);
    void Firewall_ActiveAutoBlacklist();
    void Firewall_DeActivateAutoBlacklist();
    void Firewall_ActivateCustomBlacklist();
    void Firewall_DeactivateCustomBlacklist();
    int Firewall_GetCountAutoBlacklist();
    bool Firewall_IsEnabled();
    bool Firewall_Enable();

    // Blacklist switching driven by the control channel and the service.
    void StartBlacklist();
    void StopBlacklist();
    void RestartBlacklist();
    void RestartCustomBlacklist();

private:
    TDM_Main& FDM;
    TFirewall& FFirewall;
};

}  // namespace quarvel
