#pragma once
// TSniffer: the service's detection engine. It owns one capture monitor, turns every packet
// into a TCapturedPacket, drops ignored and trusted sources, keeps the table of active remote
// addresses and runs the checks in their fixed order: port scan, port groups and logins, web
// requests.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/packet.h"
#include "common/clock.h"
#include "detect/http_inspection.h"
#include "detect/login_inspection.h"
#include "detect/source_table.h"

namespace quarvel {

class TDM_Action;
class TDM_Config;
class TDM_Ports;
class TMonitorPcap;
class TMonitorSocket;

// Which monitor the sniffer creates.
enum class TCaptureMethod {
    FromSettings,  // libpcap when UseWinPCap is on, else the raw socket
    Pcap,          // libpcap (also for replaying capture files)
    None,          // no monitor: packets are handed to PacketHandler by the caller
};

class TSniffer {
  public:
    // Create: builds the monitor, loads the services file and the port groups.
    TSniffer(TDM_Config& lists, TDM_Ports& ports, TDM_Action& action,
             TCaptureMethod method = TCaptureMethod::FromSettings);
    // Destroy: stops capture and removes every source.
    ~TSniffer();
    TSniffer(const TSniffer&) = delete;
    TSniffer& operator=(const TSniffer&) = delete;

    // True when capture runs.
    bool Start();
    void Stop();
    bool IsMonitorPCapConnected() const;
    bool IsMonitorSocketConnected() const;
    // Removes every source (All) or the expired ones.
    void CleanUpSourceIPList(bool All);

    // The packet handler the monitor calls, one packet at a time (takes CS_Sniffer).
    void PacketHandler(const TPacketInfo& info);

    // Replays a pcap or pcapng file through the packet handler, with the capture settings of a
    // live start and hostIp as this host's address; onTime gets each packet's time stamp before
    // the packet is handled. Returns the frames read, or -1 with the reason in error.
    int64_t ReplayFile(const std::string& path, const std::string& hostIp,
                       std::function<void(TDateTime)> onTime, std::string& error);
    // The same for a capture held in memory.
    int64_t ReplayMemory(std::span<const uint8_t> capture, const std::string& hostIp,
                         std::function<void(TDateTime)> onTime, std::string& error);

    // Calls fn(const TSourceIP&) for every active source in list order, under CS_Sniffer (the
    // connection list reads the table this way).
    template <typename F>
    void ForEachSource(F&& fn) {
        std::lock_guard lock(CS_Sniffer);
        FTable.ForEach(fn);
    }
    size_t SourceCount();

    // Held for the whole handling of one packet and by every reader of the source table.
    std::mutex CS_Sniffer;
    // Guards writes to the traffic log.
    std::mutex CS_SnifferLog;

    std::vector<std::string> AdapterIPList, AdapterMaskList, AdapterBcastList;
    std::unique_ptr<TMonitorSocket> MonitorSocket;
    std::unique_ptr<TMonitorPcap> MonitorPcap;
    TDateTime LastCleanup{};
    std::atomic<int32_t> cPacketsTotal{0};
    // KiB last reported to the consoles; kept by the service's one-second timer.
    std::atomic<int64_t> LastSentTraffic{0};
    std::atomic<bool> flSniffer{false};
    std::atomic<bool> flMonitoring{false};

  private:
    // Start steps shared by live capture and replay: counters, host lists, signatures.
    void PrepareStart();
    // The capture settings of the packet-driver monitor (Addr set by the caller).
    void ConfigurePcap(TMonitorPcap& m);
    int64_t Replay(const std::function<int64_t(TMonitorPcap&)>& run, const std::string& hostIp,
                   std::function<void(TDateTime)> onTime, std::string& error);
    void HandlePacket(const TPacketInfo& info);
    void CleanUpSourceIPListLocked(bool All);
    void OpenTrafficLog();
    void CloseTrafficLog();
    void WriteTrafficLine(const TCapturedPacket& p);
    void StopMonitors();

    TDM_Config& FLists;
    TDM_Ports& FPorts;
    TDM_Action& FAction;
    TSourceTable FTable;
    THttpInspection FHttp;
    TLoginInspection FLogin;
    TCapturedPacket FPacket;  // reused per packet; only under CS_Sniffer
    std::FILE* FSniffLog = nullptr;
};

}  // namespace quarvel
