#pragma once
// The action module: detection records, the block decision, block expiry and the firewall
// refresh. It extends the event store and shares its lock (CS_DM_Action).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "detect/port_groups.h"
#include "detect/source_ip.h"
#include "response/firewall_rules.h"
#include "store/event_store.h"

namespace quarvel {

class TDM_Action : public TEventStore {
public:
    TDM_Action(TDM_Main& dm, TDM_Ports& ports, TFirewallRules& firewall);

    // Blocks the packet's SourceIP for Duration seconds; SourceIP may be null.
    void BlockIP(TSourceIP* SourceIP, const TCapturedPacket& Captured,
                 std::string_view ThreatCategory, std::string_view Detail, int32_t Duration);
    void BlockIP(const TCapturedPacket& Captured, std::string_view ThreatCategory,
                 std::string_view Detail, int32_t Duration) {
        BlockIP(nullptr, Captured, ThreatCategory, Detail, Duration);
    }
    // A bare address, for the DEFAULT group's block duration.
    void BlockIP(std::string_view IP, std::string_view ThreatCategory, std::string_view Detail);

    // Records one detection and lets BlockDetected decide; always false.
    bool StoreDetected(TSourceIP* SourceIP, const TCapturedPacket& Packet,
                       std::string_view ThreatCategory, std::string_view Detail);
    // Blocks every address over its limit for the category; true when the packet's remote
    // address was among them.
    bool BlockDetected(TSourceIP* SourceIP, const TCapturedPacket& Packet,
                       std::string_view ThreatCategory);

    bool IsSecureClient(std::string_view IP);
    bool IsIgnoredClient(std::string_view IP);

    void CleanupBlockedIP();
    void UpdateFirewallBlocks();

    // Addresses currently blocked (mirror of BLOCKED_IP); membership ignores letter case.
    std::vector<std::string> IP_Blocked() const;
    void ClearIPBlocked();

    // Serialises the block decision of BlockIP. Lock order: CS_DM_Action_Block before
    // CS_DM_Action (BlockDetected takes both in this order), both before a TTransaction.
    std::recursive_mutex CS_DM_Action_Block;

private:
    bool IsInIPBlocked(std::string_view ip) const;
    void AddIPBlocked(std::string_view ip);
    void RemoveIPBlocked(std::string_view ip);
    bool WhitelistHas(std::string_view IP, const char* flagColumnCondition);

    TDM_Ports& FPorts;
    TFirewallRules& FFirewall;
    // IP_Blocked is written under CS_DM_Action_Block (BlockIP) and under CS_DM_Action (the
    // refresh and the expiry); this innermost lock guards the list itself.
    mutable std::mutex FBlockedMutex;
    std::vector<std::string> FIP_Blocked;
};

}  // namespace quarvel
