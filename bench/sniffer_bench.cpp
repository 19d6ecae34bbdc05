// The detection engine's costs, with its real modules (SQLite database in a temporary folder,
// port groups, host and bot lists, action module):
//   1. resident memory with 100,000 active sources (target at most 150 MB);
//   2. packets per second of the whole handler, replaying in memory clean web and SYN traffic
//      (target at least 500,000/s on one core) and attack-heavy traffic;
//   3. the per-packet cost with 100 and with 100,000 active sources (target: ratio <= 1.5);
//   4. the cost of one client's 100,000th request against its first (target: ratio <= 1.5);
//   5. live, in network namespaces with nftables: the time from an attack packet leaving the
//      client to the nftables rule that blocks the client being in force (target: median
//      <= 50 ms). Needs root; skipped otherwise.
//
// usage: sniffer_bench [--no-live] [--only=N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/packet_names.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "detect/host_lists.h"
#include "detect/port_groups.h"
#include "detect/sniffer.h"
#include "platform/firewall_memory.h"
#include "platform/firewall_nftables.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "store/dm_main.h"
#include "support/netns.h"
#include "support/temp_dir.h"

using namespace quarvel;
using SteadyClock = std::chrono::steady_clock;

namespace {

using TBytes = std::vector<uint8_t>;

// The monitored host. Every capture addresses it, and each TEngine registers it through
// SetLocalIPs.
constexpr const char* cHost = "192.0.2.1";
const std::string cBrowser =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

double Seconds(SteadyClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Reads the VmRSS line, whose value is in kB. stol skips the spaces after "VmRSS:" and stops at "
// kB". Returns -1 if no such line is found.
long RssKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string ClientIP(uint32_t n) {
    return "10." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string((n >> 8) & 0xFF) + "." +
           std::to_string(n & 0xFF);
}

// Every request has the same headers and differs only in path and agent. Signatures and bot lists
// can then only match on those two.
std::string Get(const std::string& path, const std::string& agent) {
    return "GET " + path + " HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: " + agent +
           "\r\nAccept: text/html,application/xhtml+xml\r\nAccept-Language: en-US,en;q=0.9\r\n"
           "Cookie: session=ABCDEF0123456789\r\n\r\n";
}

// --- a pcap file in memory -------------------------------------------------------------------

class TCaptureBuilder {
  public:
    // Writes the classic pcap global header: magic, version 2.4, zone and accuracy zero, snapshot
    // length 65535, Ethernet link type.
    TCaptureBuilder() {
        Put32(0xA1B2C3D4);
        FBytes.insert(FBytes.end(), {2, 0, 4, 0});
        Put32(0);
        Put32(0);
        Put32(65535);
        Put32(1);  // Ethernet
    }
    // Appends one Ethernet, IPv4 and TCP frame plus its record header. Frames are 20 microseconds
    // apart on the capture clock.
    void Tcp(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
             uint8_t flags, const std::string& payload) {
        // Both MACs and the IPv4 type are fixed for either direction. Only the IP addresses tell
        // client traffic from the host's replies.
        TBytes f{0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
        TBytes ip{0x45, 0};
        // 40 is the 20-byte IPv4 header plus the 20-byte TCP header, which has no options.
        Put16(ip, static_cast<uint16_t>(40 + payload.size()));
        ip.insert(ip.end(), {0x12, 0x34, 0x40, 0, 64, 6, 0, 0});
        PutAddr(ip, src);
        PutAddr(ip, dst);
        // The TCP header follows the IP header directly, so the ports are appended to the same
        // buffer.
        Put16(ip, sport);
        Put16(ip, dport);
        ip.insert(ip.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, flags, 0xFF, 0xFF, 0, 0, 0, 0});
        ip.insert(ip.end(), payload.begin(), payload.end());
        f.insert(f.end(), ip.begin(), ip.end());
        // FUsec counts microseconds from the base second. For example, after 60,000 frames FUsec
        // is 1,200,000, which gives base second + 1 and usec 200,000.
        FUsec += 20;
        Put32(1767603600u + FUsec / 1000000);
        Put32(FUsec % 1000000);
        // Captured and original length are equal because no frame reaches the 65535-byte snapshot
        // length.
        Put32(static_cast<uint32_t>(f.size()));
        Put32(static_cast<uint32_t>(f.size()));
        FBytes.insert(FBytes.end(), f.begin(), f.end());
        ++FFrames;
    }
    const TBytes& Bytes() const { return FBytes; }
    int64_t Frames() const { return FFrames; }

  private:
    void Put32(uint32_t v) {
        for (int i = 0; i < 4; ++i) FBytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    static void Put16(TBytes& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
    }
    // Writes the value StrToIP produced with its lowest byte first, the same byte order Put32 uses
    // for the header fields.
    static void PutAddr(TBytes& b, const std::string& ip) {
        uint32_t a = 0;
        StrToIP(ip, a);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(a >> (8 * i)));
    }
    TBytes FBytes;
    uint64_t FUsec = 0;
    int64_t FFrames = 0;
};

// Clean traffic: each visit is a SYN to 80, the handshake's ACK, a GET, the server's reply and
// a SYN to 443.
TBytes CleanCapture(int visits, int64_t& frames) {
    // A fixed seed gives the same clients, ports and paths on every run.
    std::mt19937 rng(20260105);
    TCaptureBuilder b;
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 1200\r\n\r\n" + std::string(300, 'r');
    for (int v = 0; v < visits; ++v) {
        const std::string c = ClientIP(rng() % 2000 + 1);
        const auto port = static_cast<uint16_t>(40000 + rng() % 20000);
        b.Tcp(c, port, cHost, 80, 0x02, "");
        b.Tcp(c, port, cHost, 80, 0x10, "");
        b.Tcp(c, port, cHost, 80, 0x18,
              Get("/shop/item.php?id=" + std::to_string(rng() % 100000), cBrowser));
        b.Tcp(cHost, 80, c, port, 0x18, reply);
        // The 443 SYN uses the next port. The port is at most 59,999, so port + 1 stays within
        // uint16_t.
        b.Tcp(c, static_cast<uint16_t>(port + 1), cHost, 443, 0x02, "");
    }
    // Each visit adds five frames, so 100,000 visits give 500,000 frames.
    frames = b.Frames();
    return b.Bytes();
}

// Attack-heavy traffic: 2,000 attackers, each with a signature request, a bad user agent or
// remote-desktop requests, mixed with clean requests.
TBytes AttackCapture(int packets, int64_t& frames) {
    std::mt19937 rng(7);
    TCaptureBuilder b;
    // The length is passed explicitly because the literal holds zero bytes, and building from a
    // plain char pointer would stop at the first one.
    const std::string rdp(
        "\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00", 19);
    for (int n = 0; n < packets; ++n) {
        const std::string c = ClientIP(0x100000 + rng() % 2000);
        const auto port = static_cast<uint16_t>(40000 + rng() % 20000);
        // The five cases are about equally likely. Cases 0 to 3 are the attack kinds, and the
        // default case is a clean request, so roughly one packet in five is clean.
        switch (rng() % 5) {
            case 0:
                b.Tcp(c, port, cHost, 80, 0x18, Get("/cgi-bin/phf?x=1", cBrowser));
                break;
            case 1:
                b.Tcp(c, port, cHost, 80, 0x18, Get("/", "ZmEu x"));
                break;
            case 2:
                b.Tcp(c, port, cHost, 3389, 0x18, rdp);
                break;
            case 3:
                b.Tcp(c, port, cHost, 80, 0x18, Get("/w00tw00t.at.ISC.SANS.DFind:)", cBrowser));
                break;
            default:
                b.Tcp(c, port, cHost, 80, 0x18, Get("/index.html", cBrowser));
                break;
        }
    }
    frames = b.Frames();
    return b.Bytes();
}

// --- the engine ------------------------------------------------------------------------------

struct TEngine {
    // Declared first so it is destroyed last, after the database and the modules that use files in
    // it.
    testing::TTempDir home;
    // A manual clock shared with SetClock, so the benchmark moves time itself and runs do not
    // depend on the wall clock.
    std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>(MakeLocal(2026, 1, 5, 10));
    std::unique_ptr<TDM_Main> dm;
    std::unique_ptr<TDM_Ports> ports;
    std::unique_ptr<TDM_Config> lists;
    std::unique_ptr<TFirewall> firewall;
    std::unique_ptr<TFirewallRules> rules;
    std::unique_ptr<TDM_Action> action;
    std::unique_ptr<TSniffer> sniffer;

    // Order matters: the clock is installed and the settings loaded into home before the database
    // opens, and each module is built after the ones it takes by reference. nftables chooses a
    // real firewall; otherwise an in-memory one is used.
    explicit TEngine(const std::string& settings, TCaptureMethod method, bool nftables = false) {
        SetClock(clock);
        testing::LoadSettingsInto(home.Path(), settings);
        dm = std::make_unique<TDM_Main>();
        if (!dm->Init()) throw std::runtime_error("database");
        ports = std::make_unique<TDM_Ports>(*dm);
        lists = std::make_unique<TDM_Config>(*dm);
        if (nftables)
            firewall = std::make_unique<TNftablesFirewall>(Config.FirewallCurrentProfiles);
        else
            firewall = std::make_unique<TMemoryFirewall>();
        rules = std::make_unique<TFirewallRules>(*dm, *firewall);
        action = std::make_unique<TDM_Action>(*dm, *ports, *rules);
        sniffer = std::make_unique<TSniffer>(*lists, *ports, *action, method);
        // Loads the whitelist and bad-bot lists and declares cHost local before any packet reaches
        // the sniffer.
        lists->GetWhitelist();
        lists->LoadBadBots();
        SetLocalIPs({cHost});
    }
    // The sniffer and action are released first, while the modules they hold references to still
    // exist. Only then is the global clock cleared. The remaining members then go in reverse
    // declaration order.
    ~TEngine() {
        sniffer.reset();
        action.reset();
        SetClock(nullptr);
    }
    // The callback sets the manual clock to each packet's capture time, so the engine sees the
    // pcap timestamps as its own time. The returned figure is wall time.
    double Replay(const TBytes& capture) {
        std::string error;
        auto t0 = SteadyClock::now();
        sniffer->ReplayMemory(
            capture, cHost, [this](TDateTime t) { clock->Set(t); }, error);
        return Seconds(SteadyClock::now() - t0);
    }
};

const std::string cQuiet = "[System]\nDebug=0\n[Network]\nIgnoreLanTraffic=0\n";

// Builds the handler's input directly, with no capture decoding. 0x5000 puts a data offset of five
// words above the flags, as in the TCP header's 16-bit word. 54 is 14 Ethernet + 20 IP + 20 TCP
// bytes.
TPacketInfo Packet(const std::string& src, int dport, uint8_t flags, const std::string& payload) {
    TPacketInfo info;
    info.EtherProto = 0x0800;
    StrToIP(src, info.AddrSrc);
    StrToIP(cHost, info.AddrDest);
    info.PortSrc = 40000;
    info.PortDest = dport;
    info.ProtoType = 6;
    info.TcpFlags = static_cast<uint16_t>(0x5000 | flags);
    info.DataLen = static_cast<int32_t>(payload.size());
    info.DataBuf = payload;
    info.PacketLen = static_cast<int32_t>(54 + payload.size());
    return info;
}

// A host reply from port 80 to the client's port 40000. SendFlag marks it outgoing, so the client
// is the destination.
TPacketInfo Reply(const std::string& client, const std::string& payload) {
    TPacketInfo info = Packet(cHost, 40000, 0x18, payload);
    StrToIP(client, info.AddrDest);
    info.PortSrc = 80;
    info.SendFlag = true;
    return info;
}

// Fills the table with n sources in their steady state (both ports seen, request-text tail
// full), then times packets from random active sources: whole visits (SYN, ACK, GET, the
// server's reply, SYN to 443, as web clients send them), or single packets each from another
// random source (every packet meets a source that is not in the processor's caches).
double NsPerPacketWithSources(int n, int packets, bool visits) {
    // TCaptureMethod::None: no capture runs, and packets go straight to PacketHandler.
    TEngine e(cQuiet, TCaptureMethod::None);
    // One record per kind of packet, only the client's address changed per packet: a monitor
    // reuses its receive buffer the same way, so the input itself is never a cold read.
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 1200\r\n\r\n" + std::string(300, 'r');
    // All five records start with cHost on both sides. send overwrites the client side before each
    // use.
    TPacketInfo syn = Packet(cHost, 80, 0x02, ""), ack = Packet(cHost, 80, 0x10, ""),
                get = Packet(cHost, 80, 0x18, Get("/index.html", cBrowser)),
                back = Reply(cHost, reply), tls = Packet(cHost, 443, 0x02, "");
    std::vector<uint32_t> addrs(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) StrToIP(ClientIP(i + 1), addrs[static_cast<size_t>(i)]);
    // Each packet moves the manual clock 1 microsecond, so times strictly increase. For an
    // outgoing record the client is AddrDest, otherwise AddrSrc.
    auto send = [&](TPacketInfo& p, uint32_t addr) {
        e.clock->Advance(std::chrono::microseconds(1));
        (p.SendFlag ? p.AddrDest : p.AddrSrc) = addr;
        e.sniffer->PacketHandler(p);
    };
    // Warm-up: rounds 0 and 1 send a GET and round 2 a 443 SYN from every source. Each source then
    // has seen both ports before timing starts.
    for (int round = 0; round < 3; ++round)
        for (uint32_t a : addrs) send(round == 2 ? tls : get, a);
    std::mt19937 rng(1);
    // The random order is drawn before t0, so the generator's cost is not timed.
    std::vector<uint32_t> order(static_cast<size_t>(packets));
    for (auto& o : order) o = addrs[rng() % static_cast<uint32_t>(n)];
    auto t0 = SteadyClock::now();
    if (visits) {
        // A visit sends all five records for order[k], and k steps by 5. 400,000 packets make
        // 80,000 visits from 80,000 draws.
        for (int k = 0; k + 5 <= packets; k += 5)
            for (TPacketInfo* p : {&syn, &ack, &get, &back, &tls})
                send(*p, order[static_cast<size_t>(k)]);
    } else {
        // Alternates GET and 443 SYN, and each packet takes its own random source.
        for (int k = 0; k < packets; ++k) send(k % 2 ? tls : get, order[static_cast<size_t>(k)]);
    }
    double ns = Seconds(SteadyClock::now() - t0) * 1e9 / packets;
    // All n sources must still be active after timing. Otherwise the two sizes would not be
    // compared at the table sizes they claim.
    if (e.sniffer->SourceCount() != static_cast<size_t>(n)) std::printf("  (source count off)\n");
    return ns;
}

// Three packets per source at 100-microsecond steps, so 100,000 sources span 10 s of the manual
// clock.
void MeasureRss() {
    const long before = RssKiB();
    TEngine e(cQuiet, TCaptureMethod::None);
    const long engine = RssKiB();
    for (int i = 0; i < 100000; ++i) {
        e.clock->Advance(std::chrono::microseconds(100));
        e.sniffer->PacketHandler(Packet(ClientIP(i + 1), 80, 0x02, ""));
        e.sniffer->PacketHandler(
            Packet(ClientIP(i + 1), 80, 0x18,
                   Get("/catalog/page" + std::to_string(i) + ".html", cBrowser)));
        e.sniffer->PacketHandler(Packet(ClientIP(i + 1), 443, 0x02, ""));
    }
    const long after = RssKiB();
    // For example, growth of 48,828 KiB over the engine alone gives 48,828 × 1024 / 100,000 ≈ 500
    // bytes per source.
    std::printf(
        "1. Resident memory with %zu active sources: %.1f MB (process before engine "
        "%.1f MB, engine without sources %.1f MB; %.0f bytes per source) [target <= 150 MB]\n",
        e.sniffer->SourceCount(), after / 1024.0, before / 1024.0, engine / 1024.0,
        (after - engine) * 1024.0 / 100000);
}

// 100,000 visits are 500,000 frames. Each of the five repetitions gets a fresh engine, so no
// sources carry over, and the fastest one is kept.
void MeasureThroughput() {
    int64_t frames = 0;
    TBytes clean = CleanCapture(100000, frames);
    double best = 1e9;
    for (int rep = 0; rep < 5; ++rep) {
        TEngine e(cQuiet, TCaptureMethod::Pcap);
        best = std::min(best, e.Replay(clean));
    }
    std::printf(
        "2a. Clean web and SYN traffic: %lld packets, %.0f packets/s (best of 5) "
        "[target >= 500,000/s]\n",
        static_cast<long long>(frames), frames / best);

    // A single run with a fresh engine. The two counts show how much database writing the attacks
    // caused, and value_or(0) covers a query with no value.
    int64_t attackFrames = 0;
    TBytes attack = AttackCapture(20000, attackFrames);
    TEngine e(cQuiet, TCaptureMethod::Pcap);
    const double t = e.Replay(attack);
    const int64_t blocks =
        e.dm->Connection().QueryInt("SELECT COUNT(*) FROM BLOCKED_IP").value_or(0);
    const int64_t detections =
        e.dm->Connection().QueryInt("SELECT COUNT(*) FROM DETECTIONS").value_or(0);
    std::printf(
        "2b. Attack-heavy traffic: %lld packets, %.0f packets/s (%lld blocks, %lld "
        "detections written)\n",
        static_cast<long long>(attackFrames), attackFrames / t, static_cast<long long>(blocks),
        static_cast<long long>(detections));
}

// The small and large tables take turns inside each repetition, and each keeps its best of three.
// Both use 400,000 packets.
void MeasureSourceScaling() {
    for (bool visits : {true, false}) {
        double small = 1e9, large = 1e9;
        for (int rep = 0; rep < 3; ++rep) {
            small = std::min(small, NsPerPacketWithSources(100, 400000, visits));
            large = std::min(large, NsPerPacketWithSources(100000, 400000, visits));
        }
        if (visits)
            std::printf(
                "3. Per-packet cost, web visits (SYN, ACK, GET, reply, SYN 443) from random "
                "sources: %.0f ns with 100 active sources, %.0f ns with 100,000; ratio "
                "%.2f [target <= 1.5]\n",
                small, large, large / small);
        else
            std::printf(
                "3b. Per-packet cost, every packet from another random source: %.0f ns "
                "with 100, %.0f ns with 100,000; ratio %.2f (processor-cache misses)\n",
                small, large, large / small);
    }
}

void MeasureLongClient() {
    constexpr int cRequests = 100000, cBatch = 1000;
    double first = 1e9, last = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        TEngine e(cQuiet, TCaptureMethod::None);
        std::vector<TPacketInfo> requests;
        requests.reserve(cRequests);
        for (int i = 0; i < cRequests; ++i)
            requests.push_back(Packet("10.9.9.9", 80, 0x18,
                                      Get("/api/items?page=" + std::to_string(i), cBrowser)));
        SteadyClock::duration firstBatch{}, lastBatch{};
        for (int i = 0; i < cRequests; ++i) {
            // One request a millisecond: the client never falls silent for a minute.
            e.clock->Advance(std::chrono::milliseconds(1));
            auto t0 = SteadyClock::now();
            e.sniffer->PacketHandler(requests[static_cast<size_t>(i)]);
            // Each call is timed on its own and summed into the first or last 1,000. Clock
            // advances and indexing stay outside the figure.
            auto d = SteadyClock::now() - t0;
            if (i < cBatch) firstBatch += d;
            if (i >= cRequests - cBatch) lastBatch += d;
        }
        first = std::min(first, Seconds(firstBatch) * 1e9 / cBatch);
        last = std::min(last, Seconds(lastBatch) * 1e9 / cBatch);
    }
    std::printf(
        "4. One kept-alive client: %.0f ns per request for its first 1,000, %.0f ns for "
        "its last 1,000 of 100,000; ratio %.2f [target <= 1.5]\n",
        first, last, last / first);
}

// --- live, in namespaces ---------------------------------------------------------------------

void MeasureLive(bool pcap) {
    const char* method = pcap ? "libpcap" : "raw socket";
    if (!testing::CanUseNetns()) {
        std::printf("5. Live attack-to-rule time: skipped (needs root and ip netns)\n");
        return;
    }
    // A client and a server namespace joined by a veth pair.
    testing::TNetNsPair pair("bench");
    constexpr int cAttackers = 21;
    std::vector<std::string> attackers;
    // The client's network prefix up to and including the last dot. Attackers take .100 to .120 in
    // it, added as /24 addresses on the client side.
    const std::string net = pair.ClientIP.substr(0, pair.ClientIP.rfind('.') + 1);
    for (int i = 0; i < cAttackers; ++i) {
        attackers.push_back(net + std::to_string(100 + i));
        pair.AddClientAddress(attackers.back() + "/24");
    }

    // UseWinPCap picks libpcap (1) or a raw socket (0). The sniffer watches the server's veth
    // interface and address.
    const std::string settings =
        "[System]\nDebug=0\n[Network]\nUseWinPCap=" + std::string(pcap ? "1" : "0") +
        "\nAdapter=" + pair.ServerIf + "\nIP=" + pair.ServerIP + "\nIgnoreLanTraffic=0\n";
    std::unique_ptr<TEngine> e;
    int listener = -1;
    // Everything of the server is made on a thread inside its namespace: the capture thread,
    // the sockets and every nftables call of the capture thread then act there.
    testing::RunInNetns(pair.ServerNs, [&] {
        // nftables is true here, so blocks become real rules in the server namespace.
        e = std::make_unique<TEngine>(settings, TCaptureMethod::FromSettings, true);
        // The engine's constructor installed the manual clock; clearing it returns to the system
        // clock for live timing.
        SetClock(nullptr);  // live: the system clock
        SetLocalIPs({pair.ServerIP});
        if (!e->sniffer->Start()) throw std::runtime_error("sniffer did not start");
        // A listener on port 80 lets each client connect finish its handshake before the attack is
        // sent.
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 64);
    });

    std::vector<double> ms;
    for (const auto& attacker : attackers) {
        SteadyClock::time_point sent;
        int fd = -1;
        // Binding to the attacker's address makes the packets carry it as source, so each attacker
        // address is blocked once, separately.
        testing::RunInNetns(pair.ClientNs, [&] {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, attacker.c_str(), &local.sin_addr);
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(80);
            ::inet_pton(AF_INET, pair.ServerIP.c_str(), &server.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
                throw std::runtime_error("connect failed");
            const std::string attack = "GET /cgi-bin/phf HTTP/1.0\r\n\r\n";
            // The time is taken just before send, so connect time is not counted.
            sent = SteadyClock::now();
            ::send(fd, attack.data(), attack.size(), 0);
        });
        bool inForce = false;
        // Polls the temporary-block rule in the server namespace until the attacker appears in it
        // or 5 s have passed since sending. Attacks without a rule in that time are left out of
        // the figures.
        testing::RunInNetns(pair.ServerNs, [&] {
            TNftablesFirewall fw(Config.FirewallCurrentProfiles);
            const auto deadline = sent + std::chrono::seconds(5);
            while (SteadyClock::now() < deadline) {
                auto rule = fw.GetRule(Config.FirewallEntryBlockTemp);
                if (rule && std::find(rule->RemoteAddresses.begin(), rule->RemoteAddresses.end(),
                                      attacker) != rule->RemoteAddresses.end()) {
                    inForce = true;
                    break;
                }
            }
        });
        const auto seen = SteadyClock::now();
        ::close(fd);
        if (inForce) ms.push_back(Seconds(seen - sent) * 1000);
    }
    // The sniffer stops and the engine is destroyed inside the server namespace, so nftables calls
    // during teardown act there.
    testing::RunInNetns(pair.ServerNs, [&] {
        e->sniffer->Stop();
        e.reset();
    });
    ::close(listener);
    if (ms.empty()) {
        std::printf("5. Live attack-to-rule time (%s): no rule came into force\n", method);
        return;
    }
    // With all 21 attacks counted, element 10 of the sorted list is the median.
    std::sort(ms.begin(), ms.end());
    std::printf(
        "5. Live attack packet to nftables rule in force: median %.1f ms, min %.1f, max "
        "%.1f over %zu attacks (%s, veth, nftables) [target median <= 50 ms]\n",
        ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), method);
}

}  // namespace

int main(int argc, char** argv) {
    bool live = true;
    int only = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-live") == 0) live = false;
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = std::atoi(argv[i] + 7);
        // Runs one timing of 2,000,000 packets and exits before any other measurement. Arguments
        // after it are not read.
        if (std::strncmp(argv[i], "--sources=", 10) == 0) {
            // One timing of web visits with that many sources (for profiling).
            std::printf("%.0f ns per packet\n",
                        NsPerPacketWithSources(std::atoi(argv[i] + 10), 2000000, true));
            return 0;
        }
    }
    // Local-time conversions in the process then use UTC, whatever the machine's zone. The
    // --sources path returns before this line.
    setenv("TZ", "UTC", 1);
    // only stays 0 without --only=N, and 0 runs every measurement. --only=N runs measurement N
    // alone.
    if (!only || only == 1) MeasureRss();
    if (!only || only == 2) MeasureThroughput();
    if (!only || only == 3) MeasureSourceScaling();
    if (!only || only == 4) MeasureLongClient();
    // The live test needs --no-live absent as well. The raw-socket capture runs first, then
    // libpcap.
    if (live && (!only || only == 5)) {
        MeasureLive(false);
        MeasureLive(true);
    }
    return 0;
}
