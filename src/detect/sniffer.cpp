/*
 * Runs the detection engine's capture lifecycle and its per-packet path. The constructor creates
 * the libpcap or raw-socket monitor, routes its packet event to PacketHandler, and makes sure the
 * port groups exist and are loaded. Live Start and Replay share PrepareStart (counters, traffic
 * log, host lists, bad bots, signatures). Start then configures the monitor the settings select,
 * while Replay drives the libpcap monitor from a file or memory with a per-packet time callback.
 * Each packet passes through PacketHandler under CS_Sniffer into HandlePacket, which filters
 * ignored and trusted remotes, sweeps expired sources, records ports and runs the checks in order.
 */
#include "detect/sniffer.h"

#include <algorithm>
#include <exception>

#include "capture/captured_packet.h"
#include "capture/monitor_pcap.h"
#include "capture/monitor_socket.h"
#include "capture/service_names.h"
#include "common/config.h"
#include "common/log.h"
#include "common/text.h"
#include "detect/host_lists.h"
#include "detect/port_groups.h"
#include "response/dm_action.h"

namespace quarvel {

namespace {

constexpr const char* cObj = "TSniffer";
// Expired sources are swept at most this often.
constexpr auto cSweepInterval = std::chrono::seconds(1);
// More distinct destination ports than this from one address is a port scan.
constexpr size_t cPortScanThreshold = 30;
// The payload's hex text in a traffic-log line is cut to this many characters.
constexpr size_t cTrafficHexChars = 256;

void Log(std::string_view text) {
    LogObj(cObj, text);
}

// Each entry is followed by CRLF: {"eth0","eth1"} gives "eth0\r\neth1\r\n", one adapter per log
// line.
std::string OnePerLine(const std::vector<std::string>& list) {
    std::string s;
    for (const auto& x : list) s += x + "\r\n";
    return s;
}

}  // namespace

TSniffer::TSniffer(TDM_Config& lists, TDM_Ports& ports, TDM_Action& action, TCaptureMethod method)
    : FLists(lists), FPorts(ports), FAction(action), FHttp(action, lists), FLogin(action, FTable) {
    try {
        // Pcap ignores UseWinPCap. FromSettings with it off creates the raw-socket monitor, and
        // None creates neither.
        const bool pcap = method == TCaptureMethod::Pcap ||
                          (method == TCaptureMethod::FromSettings && Config.UseWinPCap);
        // The monitor argument is not used; every packet goes through PacketHandler, which takes
        // CS_Sniffer.
        auto handler = [this](TMonitor&, const TPacketInfo& info) { PacketHandler(info); };
        if (pcap) {
            Log("Loading libpcap");
            MonitorPcap = std::make_unique<TMonitorPcap>();
            Log("Initializing monitoring via libpcap v" + MonitorPcap->PacketVersion);
            MonitorPcap->OnPacketEvent = handler;
        } else if (method == TCaptureMethod::FromSettings) {
            Log("Initializing monitoring on raw sockets");
            MonitorSocket = std::make_unique<TMonitorSocket>();
            MonitorSocket->OnPacketEvent = handler;
        }
    } catch (const std::exception& e) {
        Log(e.what());
    }
    LoadServiceNames();
    flSniffer = true;
    // A service that runs before any console has ever opened the database would otherwise find
    // no port groups and run none of the port-group checks.
    FPorts.EnsureTable();
    FPorts.LoadVuroDidu();
    Log("Create done");
}

TSniffer::~TSniffer() {
    // Stopping joins the capture thread, so no packet is in the handler after this.
    if (flMonitoring) Stop();
    flSniffer = false;
    MonitorPcap.reset();
    MonitorSocket.reset();
    // Empties the table under CS_Sniffer after both monitors are gone, so no handler can touch it.
    CleanUpSourceIPList(true);
    CloseTrafficLog();
}

void TSniffer::PrepareStart() {
    Log("Start");
    LastCleanup = Now();
    cPacketsTotal = 0;
    LastSentTraffic = 0;
    if (Config.CaptureIP.empty()) {
        Log("TSniffer.Start : No CaptureIP defined, setting to 0.0.0.0");
        Config.CaptureIP = "0.0.0.0";
    }
    if (Config.DebugTraffic) OpenTrafficLog();
    // A running capture is stopped before the host lists and signatures are reloaded below.
    if (flMonitoring) {
        flMonitoring = false;
        StopMonitors();
    }
    // A whitelist failure is logged and the start goes on with the lists as they are.
    try {
        FLists.GetWhitelist();
    } catch (const std::exception& e) {
        Log(std::string("GetWhitelist failed: ") + e.what());
    }
    if (ConfigIDS.ZurEze) {
        try {
            FLists.LoadBadBots();
        } catch (const std::exception& e) {
            Log(e.what());
        }
    }
    // Called on every start and every stop.
    FAction.ClearIPBlocked();
    FHttp.LoadSignatures();
}

void TSniffer::ConfigurePcap(TMonitorPcap& m) {
    m.IgnoreData = false;
    m.IgnoreLAN = Config.IgnoreLanTraffic;
    // The mask is emptied when LAN traffic is not ignored, so a mask from earlier settings does
    // not stay in effect.
    m.AddrMask = Config.IgnoreLanTraffic ? Config.IgnoreLanTrafficMask : std::string();
    m.IgnoreNonIP = Config.IgnoreNonIPTraffic;
    m.Promiscuous = Config.PromiscousMode;
    // Clearing first makes each start replace the ignore list instead of adding to it.
    m.ClearIgnoreIP();
    for (const auto& ip : FLists.IgnoreIPList()) m.SetIgnoreIP(ip);
}

bool TSniffer::Start() {
    PrepareStart();
    try {
        // The branch follows UseWinPCap, not the method passed to the constructor. A sniffer built
        // with Pcap but UseWinPCap off takes the raw-socket branch and throws there.
        if (Config.UseWinPCap) {
            if (!MonitorPcap) throw std::runtime_error("libpcap monitor not available");
            TMonitorPcap& m = *MonitorPcap;
            const std::string& name = Config.AdapterName;
            // The configured adapter name must match one in the list exactly.
            if (std::find(m.AdapterNameList.begin(), m.AdapterNameList.end(), name) ==
                m.AdapterNameList.end()) {
                LiveLog("Network Adapter not found : " + name);
                Log(name + " Adapter not found, instead:\r\n" + OnePerLine(m.AdapterNameList));
                // Stop also closes the traffic log that PrepareStart may have opened.
                Stop();
                return false;
            }
            m.MonAdapter = name;
            m.GetIPAddresses(name, AdapterIPList, AdapterMaskList, AdapterBcastList);
            if (std::find(AdapterIPList.begin(), AdapterIPList.end(), Config.CaptureIP) ==
                AdapterIPList.end()) {
                Log(Config.CaptureIP + " IP not found on " + name + ", setting 0.0.0.0");
                m.Addr = "0.0.0.0";
            } else {
                m.Addr = Config.CaptureIP;
            }
            ConfigurePcap(m);
            Log("Listening " + m.Addr + " on " + name);
            m.StartMonitor();
            // flMonitoring stays false on this path, so the destructor does not call Stop.
            if (!m.Connected()) {
                Log("libpcap Error " + m.LastError);
                return false;
            }
            flMonitoring = true;
            return true;
        }

        if (!MonitorSocket) throw std::runtime_error("raw-socket monitor not available");
        // The raw socket needs the capture address to be local; the addresses found are logged
        // instead.
        if (!IsLocalIP(Config.CaptureIP)) {
            Log(Config.CaptureIP + " IP not found");
            for (const auto& ip : GetLocalIPs()) Log("instead " + ip + " found");
            return false;
        }
        TMonitorSocket& m = *MonitorSocket;
        Log("Initializing " + Config.CaptureIP);
        m.Addr = Config.CaptureIP;
        // Without payloads the checks still see ports and flags, which is all detect-only
        // monitoring of port-based abuse needs.
        m.IgnoreData = Config.DetectOnly;
        m.IgnoreLAN = Config.IgnoreLanTraffic;
        m.AddrMask = Config.IgnoreLanTraffic ? Config.IgnoreLanTrafficMask : std::string();
        m.ClearIgnoreIP();
        for (const auto& ip : FLists.IgnoreIPList()) m.SetIgnoreIP(ip);
        Log("MonitorSocket.Multithreaded = 1");
        Log("StartMonitor");
        m.StartMonitor();
        flMonitoring = true;
        Log("Listening " + m.Addr + " on raw sockets");
        return true;
    } catch (const std::exception& e) {
        Log(std::string("Failed to start Sniffer - ") + e.what());
        return false;
    }
}

void TSniffer::StopMonitors() {
    if (MonitorPcap) MonitorPcap->StopMonitor();
    if (MonitorSocket) MonitorSocket->StopMonitor();
}

void TSniffer::Stop() {
    Log("TSniffer.stop");
    // Closed before the monitors stop. WriteTrafficLine checks the file under CS_SnifferLog, so a
    // packet still in flight writes nothing.
    CloseTrafficLog();
    // A failure to stop is logged, and the flags and blocks are still reset below.
    try {
        StopMonitors();
    } catch (const std::exception& e) {
        Log(std::string("TSniffer.Stop failed: ") + e.what());
    }
    flMonitoring = false;
    FAction.ClearIPBlocked();
    Log("TSniffer.stopped");
}

bool TSniffer::IsMonitorPCapConnected() const {
    return MonitorPcap && MonitorPcap->Connected();
}

bool TSniffer::IsMonitorSocketConnected() const {
    return MonitorSocket && MonitorSocket->Active();
}

int64_t TSniffer::ReplayFile(const std::string& path, const std::string& hostIp,
                             std::function<void(TDateTime)> onTime, std::string& error) {
    Log("Replaying " + path + " as " + hostIp);
    // path is captured by reference, which holds because Replay calls run before it returns.
    return Replay([&](TMonitorPcap& m) { return m.ReplayFile(path); }, hostIp, std::move(onTime),
                  error);
}

int64_t TSniffer::ReplayMemory(std::span<const uint8_t> capture, const std::string& hostIp,
                               std::function<void(TDateTime)> onTime, std::string& error) {
    return Replay([&](TMonitorPcap& m) { return m.ReplayMemory(capture); }, hostIp,
                  std::move(onTime), error);
}

int64_t TSniffer::Replay(const std::function<int64_t(TMonitorPcap&)>& run,
                         const std::string& hostIp, std::function<void(TDateTime)> onTime,
                         std::string& error) {
    // Only the libpcap monitor can replay, so a sniffer built with None, or with FromSettings and
    // UseWinPCap off, returns -1 here.
    if (!MonitorPcap) {
        error = "libpcap monitor not available";
        return -1;
    }
    PrepareStart();
    TMonitorPcap& m = *MonitorPcap;
    // Set before ConfigurePcap, which leaves Addr to its caller.
    m.Addr = hostIp;
    ConfigurePcap(m);
    // Local to this call and captured by reference. OnReplayTime is cleared before Replay returns,
    // so the callback never outlives it.
    bool first = true;
    m.OnReplayTime = [&](TDateTime t) {
        if (onTime) onTime(t);
        // The sweep counts from the capture's first packet, not from the moment the replay
        // began, which may lie after it.
        if (first) {
            first = false;
            // HandlePacket reads LastCleanup under CS_Sniffer, so it is written under the same
            // lock.
            std::lock_guard lock(CS_Sniffer);
            LastCleanup = t;
        }
    };
    const int64_t frames = run(m);
    m.OnReplayTime = nullptr;
    // Copied whether or not frames were read, so a partly read file returns its frame count
    // together with the reason it stopped.
    error = m.LastError;
    // Closes the log PrepareStart opened under DebugTraffic. flMonitoring is never set by a
    // replay.
    CloseTrafficLog();
    return frames;
}

size_t TSniffer::SourceCount() {
    std::lock_guard lock(CS_Sniffer);
    return FTable.Count();
}

void TSniffer::CleanUpSourceIPList(bool All) {
    std::lock_guard lock(CS_Sniffer);
    CleanUpSourceIPListLocked(All);
}

// The caller must hold CS_Sniffer. Now() follows the manual clock during a replay.
void TSniffer::CleanUpSourceIPListLocked(bool All) {
    if (All)
        FTable.Clear();
    else
        FTable.RemoveExpired(Now());
}

void TSniffer::PacketHandler(const TPacketInfo& info) {
    // The lock covers every check of the packet. Exceptions are logged, so one bad packet does not
    // end capture.
    std::lock_guard lock(CS_Sniffer);
    try {
        HandlePacket(info);
    } catch (const std::exception& e) {
        Log(std::string("Packet handling failed: ") + e.what());
    }
}

void TSniffer::HandlePacket(const TPacketInfo& info) {
    // Counts every packet, including those of ignored and trusted addresses dropped below.
    ++cPacketsTotal;
    // FPacket is overwritten in place; the reference below is only valid until the next packet.
    BuildCapturedPacket(info, FPacket);
    const TCapturedPacket& p = FPacket;

    // The host lists name remote addresses: a reply of this host is judged by the address it
    // goes to, or a trusted client's failed logins, reported in the replies, would block it.
    const std::string& remote = p.FromServer ? p.DestIP : p.SourceIP;
    if (FLists.IPIgnore(remote)) {
        Log(remote + " ignored");
        return;
    }
    // Trusted addresses are dropped without a log line, unlike ignored ones.
    if (FLists.IPSecure(remote)) return;

    const TDateTime now = Now();
    // Example: after a sweep at 12:00:00.0, packets at 12:00:00.4 and 12:00:00.9 do not sweep and
    // one at 12:00:01.0 does.
    if (now - LastCleanup >= cSweepInterval) {
        LastCleanup = now;
        CleanUpSourceIPListLocked(false);
    }

    TSourceIP* source = nullptr;
    // Only inbound packets create or renew an entry. For the host's replies, source stays null,
    // which skips the port-scan and web checks; the login check gets the null.
    if (!p.FromServer) {
        source = &FTable.Visit(p.SourceIP, now);
        // True only for a newly appended port, so the line is logged once per new port and at most
        // 31 times per entry.
        if (source->AddPort(p.DestPort) && LogEnabled())
            Log(source->IP + " used " + std::to_string(source->Ports.size()) +
                " Ports: " + source->PortsText());
    }

    if (Config.DebugTraffic) WriteTrafficLine(p);

    // The port list holds at most 31 ports, so more than 30 means exactly the 31st distinct port.
    // SmellyPortscan limits the detection to once per entry, and local sources are never reported.
    if (ConfigIDS.DetectPortScan && ConfigIDS.VuroDidu && source && !source->SmellyPortscan &&
        source->Ports.size() > cPortScanThreshold && !IsLocalIP(p.SourceIP)) {
        FAction.StoreDetected(source, p, "TCP", "Potential Portscan - " + source->PortsText());
        source->SmellyPortscan = true;
    }

    // Holding the shared set keeps every group valid for this packet even if a reload swaps in a
    // new set meanwhile.
    const auto groups = FPorts.Groups();
    if (ConfigIDS.VuroDidu) FLogin.CheckPort(p, source, *groups);

    if (source && (groups->HTTP->IsIt(p.DestPort) || groups->HTTPS->IsIt(p.DestPort))) {
        // HTTPS ports are also parsed with the HTTP group's limits. A true result extends the
        // entry's lifetime from now.
        if (FHttp.ParseHttpRequest(p, *source, *groups->HTTP))
            FTable.SetInvaliDate(*source, Now() + TSourceTable::cLifetime);
    }
}

void TSniffer::OpenTrafficLog() {
    std::lock_guard lock(CS_SnifferLog);
    // Mode "w" truncates any earlier log on each start.
    if (FSniffLog) std::fclose(FSniffLog);
    const std::string path = DirAppData + "/log/traffic.log";
    FSniffLog = std::fopen(path.c_str(), "w");
    if (!FSniffLog) Log("Cannot create " + path);
}

void TSniffer::CloseTrafficLog() {
    std::lock_guard lock(CS_SnifferLog);
    if (FSniffLog) std::fclose(FSniffLog);
    FSniffLog = nullptr;
}

void TSniffer::WriteTrafficLine(const TCapturedPacket& p) {
    static constexpr char cHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(cTrafficHexChars);
    // Each byte becomes three characters ("4F "). The loop stops once 256 are reached: 86 bytes
    // give 258.
    for (unsigned char c : p.DataRawAsBytes) {
        if (hex.size() >= cTrafficHexChars) break;
        hex += cHex[c >> 4];
        hex += cHex[c & 0x0F];
        hex += ' ';
    }
    // Cut back to exactly 256, which can leave the last byte with only one hex digit.
    if (hex.size() > cTrafficHexChars) hex.resize(cTrafficHexChars);
    // "in " is padded to the width of "out" so the direction column lines up.
    std::string line = IsLocalIP(p.SourceIP) ? "out" : "in ";
    line += ';' + p.Time + ';' + p.Protocol + ';' + p.SourceIP + ';' +
            std::to_string(p.SourcePort) + ';' + p.DestIP + ';' + std::to_string(p.DestPort) + ';' +
            hex + '\n';
    // The line is built outside the lock; a log closed in the meantime means the line is dropped.
    std::lock_guard lock(CS_SnifferLog);
    if (FSniffLog) {
        std::fputs(line.c_str(), FSniffLog);
        // Flushed per line so the log can be read while capture runs.
        std::fflush(FSniffLog);
    }
}

}  // namespace quarvel
