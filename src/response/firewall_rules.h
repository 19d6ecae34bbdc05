#pragma once
// The system's block rules in the host firewall: the temporary-block rule and the numbered
// pieces of the global and custom blacklists. Rule names come from the settings
// (FirewallEntryBlockTemp, FirewallEntryBlacklistAuto, FirewallEntryBlacklistCustom).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/dm_main.h"

namespace quarvel {

class TFirewall;

class TFirewallRules {
public:
    TFirewallRules(TDM_Main& dm, TFirewall& firewall);

    // Profile mask from the three scope settings (1 domain, 2 private, 4 public).
    int SetScope();
    // Replaces the named rule; an empty address list only removes it. Failures propagate.
    void Firewall_SetBlockRule(const std::string& name, const std::string& addresses);
    // Failures propagate.
    void Firewall_RemoveRule(const std::string& name);

    // The blacklist operations never raise: database and firewall failures are logged, and a
    // failing piece leaves the pieces set before it in force. Only addresses that pass the
    // address rule are placed; other rows are skipped and logged.
    void Firewall_ActiveAutoBlacklist();
    // Removes the numbered pieces of the active profiles, never the base name itself.
    void Firewall_DeActivateAutoBlacklist();
    void Firewall_ActivateCustomBlacklist();
    void Firewall_DeactivateCustomBlacklist();
    // Number of global blacklist pieces of the active profiles; 0 when the firewall fails.
    int Firewall_GetCountAutoBlacklist();
    // False when the firewall cannot be reached.
    bool Firewall_IsEnabled();
    // True once the firewall is on; false, and logged, when it cannot be switched on.
    bool Firewall_Enable();

    // Both blacklists and the temporary-block rule out, each failure logged and passed over
    // (service stop and delayed start).
    void DeactivateAll();

    // Blacklist switching driven by the control channel ("START BLACKLIST", "STOP BLACKLIST",
    // "RESTART BLACKLIST", "RESTART CUSTOM BLACKLIST"). The restarts pause 1 s between removing
    // and re-creating.
    void StartBlacklist();
    void StopBlacklist();
    void RestartBlacklist();
    void RestartCustomBlacklist();

private:
    std::vector<std::string> PieceNames(const std::string& base);
    void RemovePieces(const std::string& base);
    // Sets the pieces base (1), base (2), ... from the addresses sql selects; the number of
    // addresses placed, nullopt when the query could not be opened.
    std::optional<int> ActivatePieces(const std::string& base, const char* sql, bool logPieces);

    TDM_Main& FDM;
    TFirewall& FFirewall;
};

}  // namespace quarvel
