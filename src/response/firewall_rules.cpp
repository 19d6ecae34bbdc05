/*
 * Turns address lists from the database into firewall rules and removes them again through a
 * TFirewall backend. Blacklists are split into numbered pieces named "base (n)", each a
 * comma-separated list of canonical addresses of bounded text length. Both activation functions
 * remove the old pieces first, and removal finds pieces by name among rules that apply to a
 * current profile. The temporary block list is a single rule set through Firewall_SetBlockRule,
 * and the Config scope switches choose the profiles that every rule applies to.
 */
#include "response/firewall_rules.h"

#include <thread>

#include "common/config.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/firewall.h"
#include "platform/firewall_address.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TFirewallRules";
// A blacklist piece is closed once its text passes this many characters, so a long list
// becomes a handful of rules of bounded size.
constexpr size_t cPieceChars = 13000;
// Pause between removing and re-creating the blacklists on a restart.
constexpr auto cRestartPause = std::chrono::milliseconds(1000);

}  // namespace

TFirewallRules::TFirewallRules(TDM_Main& dm, TFirewall& firewall) : FDM(dm), FFirewall(firewall) {}

// Builds the profile bitmask from the three Config switches; with all of them off the mask is 0.
int TFirewallRules::SetScope() {
    int mask = 0;
    if (Config.FirewallScopeDomain) {
        mask |= cProfileDomain;
        LogTitle("SetScope", "Domain");
    }
    if (Config.FirewallScopePrivate) {
        mask |= cProfilePrivate;
        LogTitle("SetScope", "Private");
    }
    if (Config.FirewallScopePublic) {
        mask |= cProfilePublic;
        LogTitle("SetScope", "Public");
    }
    return mask;
}

void TFirewallRules::Firewall_SetBlockRule(const std::string& name, const std::string& addresses) {
    TFirewallRule rule;
    rule.Name = name;
    rule.Description = name;
    rule.Profiles = SetScope();
    rule.Enabled = true;
    // The comma-separated text becomes one remote-address entry per address.
    rule.RemoteAddresses = Split(addresses, ",");
    // Old rule out and new rule in as one step; an empty list only removes the old one.
    FFirewall.ReplaceRule(rule);
}

void TFirewallRules::Firewall_RemoveRule(const std::string& name) {
    FFirewall.RemoveRule(name);
}

// A rule counts as a piece when its name contains "base (" and it applies to at least one current
// profile; pieces set only in inactive profiles are neither counted nor removed.
std::vector<std::string> TFirewallRules::PieceNames(const std::string& base) {
    const int32_t current = FFirewall.CurrentProfiles();
    const std::string marker = base + " (";
    std::vector<std::string> names;
    for (const auto& rule : FFirewall.ListRules())
        if ((rule.Profiles & current) != 0 && Contains(rule.Name, marker))
            names.push_back(rule.Name);
    return names;
}

void TFirewallRules::RemovePieces(const std::string& base) {
    try {
        // Failures are logged and swallowed, so activation goes on after a failed removal.
        FFirewall.RemoveRules(PieceNames(base));
    } catch (const std::exception& e) {
        LogObj(cObj, "Removing the rules " + base + " (n) failed: " + e.what());
    }
}

// Returns nullopt only when the query cannot be prepared; otherwise the number of addresses
// placed, counting only pieces already set before any failure.
std::optional<int> TFirewallRules::ActivatePieces(const std::string& base, const char* sql,
                                                  bool logPieces) {
    int placed = 0;
    std::optional<TStatement> st;
    try {
        st.emplace(FDM.Connection(), sql);
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
        return std::nullopt;
    }
    int piece = 0;
    int inPiece = 0;
    std::string text;
    auto setPiece = [&] {
        text.pop_back();  // the trailing comma
        ++piece;
        const std::string name = base + " (" + std::to_string(piece) + ")";
        if (logPieces) LogObj(cObj, "Activating " + name);
        Firewall_SetBlockRule(name, text);
        // placed grows only after the piece's rule has been set, so an address of a failed piece
        // is not counted.
        placed += inPiece;
        inPiece = 0;
        text.clear();
    };
    try {
        while (st->Step()) {
            const std::string ip = st->Text(0);
            auto block = ParseIPv4Block(ip);
            if (!block) {
                LogObj(cObj, "Invalid address skipped in " + base + ": " + ip);
                continue;
            }
            // The canonical form: a firewall must not read "010" as octal.
            text += FormatIPv4Block(*block);
            text += ',';
            ++inPiece;
            // A piece closes once its text passes cPieceChars, so it ends just over 13000
            // characters; with entries of about 14 characters that is roughly 930 addresses.
            if (text.size() > cPieceChars) setPiece();
        }
        // The remainder becomes the last piece; with no valid rows no rule is set at all.
        if (!text.empty()) setPiece();
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
    }
    return placed;
}

void TFirewallRules::Firewall_ActiveAutoBlacklist() {
    LogObj(cObj, "Firewall_DeActivateAutoBlacklist");
    Firewall_DeActivateAutoBlacklist();
    LogObj(cObj, "Firewall_ActiveAutoBlacklist");
    auto placed = ActivatePieces(Config.FirewallEntryBlacklistAuto,
                                 "SELECT IP from BLACKLIST_IP_GLOBAL WHERE ENABLED = 1", true);
    // When the query cannot be prepared the old pieces are already gone and no new ones are set.
    if (!placed) return;
    try {
        int64_t count = FDM.Connection()
                            .QueryInt(
                                "select count(*) as NumRows from BLACKLIST_IP_GLOBAL "
                                "WHERE ENABLED = 1")
                            .value_or(0);
        LogObj(cObj, "Blocked " + std::to_string(count) + " blacklisted IPs + " +
                         std::to_string(*placed));
        LiveLog("Blocked " + std::to_string(count) + " blacklisted IPs");
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
    }
}

void TFirewallRules::Firewall_DeActivateAutoBlacklist() {
    LogObj(cObj, "Removing " + Config.FirewallEntryBlacklistAuto);
    RemovePieces(Config.FirewallEntryBlacklistAuto);
}

void TFirewallRules::Firewall_ActivateCustomBlacklist() {
    LogTitle("Firewall_ActivateCustomBlacklist",
             "Entryname: " + Config.FirewallEntryBlacklistCustom);
    Firewall_DeactivateCustomBlacklist();
    auto placed = ActivatePieces(Config.FirewallEntryBlacklistCustom,
                                 "SELECT IP from BLACKLIST_IP_CUSTOM\nwhere ENABLED = 1", false);
    if (!placed) return;
    LogTitle("Firewall_ActivateCustomBlacklist", "Blocked " + std::to_string(*placed) + " IPs");
    if (*placed > 0) LiveLog("Blocked " + std::to_string(*placed) + " custom IPs");
}

void TFirewallRules::Firewall_DeactivateCustomBlacklist() {
    LogTitle("Firewall_DeactivateCustomBlacklist",
             "Removing " + Config.FirewallEntryBlacklistCustom);
    RemovePieces(Config.FirewallEntryBlacklistCustom);
}

int TFirewallRules::Firewall_GetCountAutoBlacklist() {
    int count = 0;
    try {
        // This counts piece rules, not addresses.
        count = static_cast<int>(PieceNames(Config.FirewallEntryBlacklistAuto).size());
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Firewall_GetCountAutoBlacklist failed: ") + e.what());
    }
    LogObj(cObj, "Firewall_GetCountAutoBlacklist : " + std::to_string(count) + " entries");
    return count;
}

bool TFirewallRules::Firewall_IsEnabled() {
    try {
        return FFirewall.IsEnabled();
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Firewall_IsEnabled failed: ") + e.what());
        return false;
    }
}

bool TFirewallRules::Firewall_Enable() {
    try {
        FFirewall.Enable();
        return true;
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Firewall_Enable failed: ") + e.what());
        return false;
    }
}

void TFirewallRules::DeactivateAll() {
    Firewall_DeActivateAutoBlacklist();
    Firewall_DeactivateCustomBlacklist();
    try {
        Firewall_RemoveRule(Config.FirewallEntryBlockTemp);
    } catch (const std::exception& e) {
        LogObj(cObj, "Removing " + Config.FirewallEntryBlockTemp + " failed: " + e.what());
    }
}

void TFirewallRules::StartBlacklist() {
    // The switch is saved before the rules change, so it holds even if activation fails.
    ConfigIDS.BlackListIP = true;
    SaveIDSSwitches();
    Firewall_ActiveAutoBlacklist();
    LiveLog("Blacklist started");
}

void TFirewallRules::StopBlacklist() {
    ConfigIDS.BlackListIP = false;
    SaveIDSSwitches();
    Firewall_DeActivateAutoBlacklist();
    LiveLog("Blacklist stopped");
}

void TFirewallRules::RestartBlacklist() {
    Firewall_DeactivateCustomBlacklist();
    Firewall_DeActivateAutoBlacklist();
    std::this_thread::sleep_for(cRestartPause);
    Firewall_ActivateCustomBlacklist();
    Firewall_ActiveAutoBlacklist();
    LiveLog("Blacklist restarted");
}

void TFirewallRules::RestartCustomBlacklist() {
    Firewall_DeactivateCustomBlacklist();
    std::this_thread::sleep_for(cRestartPause);
    Firewall_ActivateCustomBlacklist();
}

}  // namespace quarvel
