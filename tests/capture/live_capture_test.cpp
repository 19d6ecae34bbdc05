// Both monitors on a veth pair between two network namespaces made by the test; traffic is sent
// from the client namespace with plain sockets and ping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "capture/monitor_pcap.h"
#include "capture/monitor_socket.h"
#include "capture/packet_names.h"
#include "frame_builder.h"
#include "support/netns.h"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using testing::RunInNetns;
using testing::TNetNsPair;

using TPackets = std::vector<TPacketInfo>;

// Collects what a monitor delivers, for waiting on from the test thread.
class TCollector {
  public:
    // The monitor calls this off the test thread, so each record is copied into FPackets under
    // FMutex and every waiter is woken.
    TPacketEvent Handler() {
        return [this](TMonitor&, const TPacketInfo& i) {
            std::lock_guard lock(FMutex);
            FPackets.push_back(i);
            FChanged.notify_all();
        };
    }
    // Re-checks the predicate on every delivery until it holds, or returns false after 10 s. The
    // predicate runs with FMutex held, so it must not call Snapshot or anything else that locks
    // the collector.
    bool WaitFor(const std::function<bool(const TPackets&)>& done) {
        std::unique_lock lock(FMutex);
        // Generous: the packet-driver monitor hands frames out in 100 ms blocks.
        return FChanged.wait_for(lock, 10s, [&] { return done(FPackets); });
    }
    // Returns a copy, so the test can inspect it while the monitor keeps delivering.
    TPackets Snapshot() {
        std::lock_guard lock(FMutex);
        return FPackets;
    }

  private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    TPackets FPackets;
};

int CountIf(const TPackets& ps, const std::function<bool(const TPacketInfo&)>& pred) {
    int n = 0;
    for (const auto& p : ps) n += pred(p) ? 1 : 0;
    return n;
}

sockaddr_in SockAddr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

// A socket opened inside a namespace (it stays there); closed on destruction.
struct TFd {
    int Fd = -1;
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
};

// The socket is created inside the namespace and stays there after RunInNetns returns. A failed
// ASSERT only leaves the lambda, so the caller goes on.
void BindIn(const std::string& ns, TFd& fd, int type, const std::string& ip, uint16_t port) {
    RunInNetns(ns, [&] {
        fd.Fd = ::socket(AF_INET, type, 0);
        sockaddr_in a = SockAddr(ip, port);
        ASSERT_EQ(::bind(fd.Fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Stream sockets also listen, so a TcpSend to this port connects and can send data.
        if (type == SOCK_STREAM) {
            ASSERT_EQ(::listen(fd.Fd, 4), 0);
        }
    });
}

// An empty src lets the kernel choose the source address; a given one is bound first, so the
// datagram leaves from that address, as the ignore-list and mask tests need.
void SendUdp(const std::string& ns, const std::string& src, const std::string& dst, uint16_t port,
             const std::string& payload) {
    RunInNetns(ns, [&] {
        TFd fd;
        fd.Fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (!src.empty()) {
            sockaddr_in s = SockAddr(src, 0);
            ASSERT_EQ(::bind(fd.Fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
        }
        sockaddr_in d = SockAddr(dst, port);
        ASSERT_EQ(::sendto(fd.Fd, payload.data(), payload.size(), 0,
                           reinterpret_cast<sockaddr*>(&d), sizeof d),
                  static_cast<ssize_t>(payload.size()));
    });
}

// Connects (a closed port answers with a reset) and sends the payload when connected.
void TcpSend(const std::string& ns, const std::string& dst, uint16_t port,
             const std::string& payload) {
    // A refused connect is not an error here: the SYN and the reset it draws are traffic the test
    // expects to see.
    RunInNetns(ns, [&] {
        TFd fd;
        fd.Fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in d = SockAddr(dst, port);
        if (::connect(fd.Fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0 && !payload.empty()) {
            ASSERT_EQ(::send(fd.Fd, payload.data(), payload.size(), 0),
                      static_cast<ssize_t>(payload.size()));
        }
    });
}

// Each kind brings its own factory and running check, since the two monitor classes report their
// state through different members.
struct TMonitorKind {
    const char* Name;
    std::function<std::unique_ptr<TMonitor>(const TNetNsPair&)> Make;
    std::function<bool(TMonitor&)> Running;
};

// gtest uses this to print the parameter by name in its messages.
void PrintTo(const TMonitorKind& kind, std::ostream* os) {
    *os << kind.Name;
}

// The socket monitor needs only the server address; it is started inside the server namespace
// later.
std::unique_ptr<TMonitor> MakeSocket(const TNetNsPair& pair) {
    auto m = std::make_unique<TMonitorSocket>();
    m->Addr = pair.ServerIP;
    return m;
}

std::unique_ptr<TMonitor> MakePcap(const TNetNsPair& pair) {
    std::unique_ptr<TMonitorPcap> m;
    // Enumeration sees the adapters of the namespace it runs in.
    RunInNetns(pair.ServerNs, [&] { m = std::make_unique<TMonitorPcap>(); });
    m->Addr = pair.ServerIP;
    m->MonAdapter = pair.ServerIf;
    // Promiscuous mode also lets the pcap monitor see frames addressed to other hardware addresses
    // on the veth.
    m->Promiscuous = true;
    return m;
}

const TMonitorKind cKinds[] = {
    {"Socket", MakeSocket, [](TMonitor& m) { return static_cast<TMonitorSocket&>(m).Active(); }},
    {"Pcap", MakePcap, [](TMonitor& m) { return static_cast<TMonitorPcap&>(m).Connected(); }},
};

class LiveCapture : public ::testing::TestWithParam<TMonitorKind> {
  protected:
    void SetUp() override {
        if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
        // Each test gets its own namespace pair, named after the monitor kind.
        FPair = std::make_unique<TNetNsPair>(std::string("cap") + GetParam().Name);
        FMonitor = GetParam().Make(*FPair);
        FMonitor->OnPacketEvent = FCollector.Handler();
    }
    // StartMonitor runs in the server namespace so the capture opens there; the running check is
    // made afterwards from the test thread.
    void Start() {
        RunInNetns(FPair->ServerNs, [&] { FMonitor->StartMonitor(); });
        ASSERT_TRUE(GetParam().Running(*FMonitor));
    }
    // Frames from a fresh pair can lag behind the start; a first datagram that is seen proves
    // the monitor is reading before the checks begin.
    void Prime() {
        // Up to 50 rounds, and each unseen round waits the full 10 s of WaitFor. FAIL only returns
        // from Prime, so a test that calls it goes on and then times out in its own waits.
        for (int i = 0; i < 50; ++i) {
            // Port 7 has no socket of the test; the datagram is on the wire whether or not
            // anything receives it.
            SendUdp(FPair->ClientNs, "", FPair->ServerIP, 7, "prime");
            if (FCollector.WaitFor([](const TPackets& ps) {
                    return CountIf(ps, [](auto& p) { return p.DataBuf == "prime"; }) > 0;
                }))
                return;
        }
        FAIL() << "monitor never saw traffic";
    }

    std::unique_ptr<TNetNsPair> FPair;
    std::unique_ptr<TMonitor> FMonitor;
    TCollector FCollector;
};

TEST_P(LiveCapture, ReportsAddressesPortsFlagsDirectionAndCounters) {
    TFd udpSink, listener;
    BindIn(FPair->ServerNs, udpSink, SOCK_DGRAM, FPair->ServerIP, 5353);
    BindIn(FPair->ServerNs, listener, SOCK_STREAM, FPair->ServerIP, 8081);
    Start();
    Prime();
    // testing::Ip gives the same representation the decoders store, so these compare directly with
    // AddrSrc and AddrDest.
    const uint32_t server = testing::Ip(FPair->ServerIP), client = testing::Ip(FPair->ClientIP);

    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5353, "quarvel-udp");
    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5354, "unreachable");  // no socket: ICMP back
    TcpSend(FPair->ClientNs, FPair->ServerIP, 9, "");                    // closed: reset back
    TcpSend(FPair->ClientNs, FPair->ServerIP, 8081, "HELLO QUARVEL");
    // One ping gives an echo request into the server and an echo reply out of it.
    ASSERT_EQ(FPair->InClient("ping -c 1 -W 2 " + FPair->ServerIP + " >/dev/null"), 0);

    auto udp = [&](const TPacketInfo& p) {
        return p.ProtoType == 17 && p.PortDest == 5353 && p.DataBuf == "quarvel-udp";
    };
    auto unreachable = [&](const TPacketInfo& p) {
        return p.ProtoType == 1 && p.IcmpType == 3 && p.AddrSrc == server;
    };
    auto syn = [&](const TPacketInfo& p) {
        // Low byte 0x02 is a bare SYN; 0x14 below is RST with ACK, the answer from a closed port.
        return p.ProtoType == 6 && p.PortDest == 9 && (p.TcpFlags & 0xFF) == 0x02;
    };
    auto reset = [&](const TPacketInfo& p) {
        return p.ProtoType == 6 && p.PortSrc == 9 && (p.TcpFlags & 0xFF) == 0x14;
    };
    auto data = [&](const TPacketInfo& p) {
        return p.ProtoType == 6 && p.PortDest == 8081 && p.DataBuf == "HELLO QUARVEL";
    };
    auto echo = [&](const TPacketInfo& p) { return p.ProtoType == 1 && p.IcmpType == 8; };
    auto echoReply = [&](const TPacketInfo& p) { return p.ProtoType == 1 && p.IcmpType == 0; };
    // Waits until every kind of packet has been seen at least once.
    ASSERT_TRUE(FCollector.WaitFor([&](const TPackets& ps) {
        for (auto pred : {std::function<bool(const TPacketInfo&)>(udp),
                          {unreachable},
                          {syn},
                          {reset},
                          {data},
                          {echo},
                          {echoReply}})
            if (CountIf(ps, pred) == 0) return false;
        return true;
    }));
    FMonitor->StopMonitor();
    EXPECT_FALSE(GetParam().Running(*FMonitor));
    TPackets ps = FCollector.Snapshot();

    for (const auto& p : ps) {
        // Non-IP frames, such as ARP seen by the pcap monitor, have no IP addresses to check.
        if (p.EtherProto != 0x0800) continue;
        // Only the pair's two ends talk on this veth; the server side is "this host".
        EXPECT_TRUE((p.AddrSrc == client && p.AddrDest == server) ||
                    (p.AddrSrc == server && p.AddrDest == client))
            << IPToStr(p.AddrSrc) << " -> " << IPToStr(p.AddrDest);
        // SendFlag must be set exactly when the server is the source.
        EXPECT_EQ(p.SendFlag, p.AddrSrc == server) << IPToStr(p.AddrSrc);
        // The capture time must fall within the last minute and not in the future.
        EXPECT_GT(p.PacketDT, Now() - 60s);
        EXPECT_LE(p.PacketDT, Now() + 1s);
    }
    for (const auto& p : ps) {
        if (udp(p)) {
            // 14 + 20 + 8 + 11 bytes of "quarvel-udp": both monitors report the length with the
            // Ethernet header, the socket monitor by adding 14 as in the decoder tests.
            EXPECT_EQ(p.PacketLen, 14 + 20 + 8 + 11);
            EXPECT_EQ(p.DataLen, 11);
            // The client did not bind a port, so the kernel chose a source port above the
            // well-known range.
            EXPECT_GT(p.PortSrc, 1023);
        }
        if (syn(p)) {
            // The data offset sits in the top nibble of TcpFlags and is at least 5 words.
            EXPECT_GE(p.TcpFlags >> 12, 5) << "data offset in the high byte";
        }
        if (data(p)) {
            EXPECT_TRUE(p.TcpFlags & 0x08) << "PSH";
        }
    }
    // The client's SYN must never be marked as sent, while the server's reset and echo reply must
    // be.
    EXPECT_EQ(CountIf(ps, [&](auto& p) { return syn(p) && p.SendFlag; }), 0);
    EXPECT_TRUE(CountIf(ps, [&](auto& p) { return reset(p) && p.SendFlag; }));
    EXPECT_TRUE(CountIf(ps, [&](auto& p) { return echoReply(p) && p.SendFlag; }));

    // The counters must equal what was delivered, split by SendFlag, so no packet may be counted
    // without being delivered or the other way round.
    int64_t sentBytes = 0, recvBytes = 0;
    int sent = 0, recv = 0;
    for (const auto& p : ps) {
        (p.SendFlag ? sentBytes : recvBytes) += p.PacketLen;
        ++(p.SendFlag ? sent : recv);
    }
    EXPECT_EQ(FMonitor->TotSendPackets(), sent);
    EXPECT_EQ(FMonitor->TotRecvPackets(), recv);
    EXPECT_EQ(FMonitor->TotSendBytes(), sentBytes);
    EXPECT_EQ(FMonitor->TotRecvBytes(), recvBytes);

    // Stopped means stopped: later traffic is neither delivered nor counted.
    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5353, "after stop");
    // The 300 ms sleep gives a late delivery time to show up as a larger snapshot or a changed
    // counter.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(FCollector.Snapshot().size(), ps.size());
    EXPECT_EQ(FMonitor->TotRecvPackets(), recv);

    // A restart zeroes the counters.
    Start();
    // Both counters are read right after the restart.
    EXPECT_EQ(FMonitor->TotRecvPackets() + FMonitor->TotSendPackets(), 0);
    FMonitor->StopMonitor();
}

TEST_P(LiveCapture, IgnoreListDropsBothDirections) {
    // Replaces the last dot-separated part of Subnet with 3: a second client address on the pair's
    // network that is not on the ignore list.
    const std::string other = FPair->Subnet.substr(0, FPair->Subnet.rfind('.')) + ".3";
    FPair->AddClientAddress(other + "/24");
    TFd sink;
    BindIn(FPair->ServerNs, sink, SOCK_DGRAM, FPair->ServerIP, 5353);
    FMonitor->SetIgnoreIP(FPair->ClientIP);
    // A text that is not an address must not keep the monitor from starting; only ClientIP ends up
    // ignored.
    FMonitor->SetIgnoreIP("not an address");
    Start();
    for (int i = 0; i < 3; ++i)
        SendUdp(FPair->ClientNs, FPair->ClientIP, FPair->ServerIP, 5353, "ignored");
    // -I sends the ping from ClientIP, so the echo request and its reply both involve the ignored
    // address.
    ASSERT_EQ(FPair->InClient("ping -c 1 -W 2 -I " + FPair->ClientIP + " " + FPair->ServerIP +
                              " >/dev/null"),
              0);
    // Sent last from the other address; once it is seen, the ignored datagrams sent before it have
    // had their chance to appear.
    SendUdp(FPair->ClientNs, other, FPair->ServerIP, 5353, "seen");
    ASSERT_TRUE(FCollector.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.DataBuf == "seen"; }) > 0;
    }));
    FMonitor->StopMonitor();
    const uint32_t ignored = testing::Ip(FPair->ClientIP);
    TPackets ps = FCollector.Snapshot();
    EXPECT_EQ(CountIf(ps,
                      [&](auto& p) {
                          return p.EtherProto == 0x0800 &&
                                 (p.AddrSrc == ignored || p.AddrDest == ignored);
                      }),
              0);
    // Dropped datagrams are not counted either: the totals equal the number of delivered records.
    EXPECT_EQ(FMonitor->TotRecvPackets() + FMonitor->TotSendPackets(), static_cast<int>(ps.size()));
}

TEST_P(LiveCapture, LocalNetworkMaskDropsTrafficInsideIt) {
    const std::string foreign = "172.31.77.2";  // outside the pair's /24
    FPair->AddClientAddress(foreign + "/24");
    TFd sink;
    BindIn(FPair->ServerNs, sink, SOCK_DGRAM, FPair->ServerIP, 5353);
    // Under this mask the client and the server share a network, so "local" is dropped, while the
    // foreign source lies outside it and is kept.
    FMonitor->AddrMask = "255.255.255.0";
    FMonitor->IgnoreLAN = true;
    Start();
    SendUdp(FPair->ClientNs, FPair->ClientIP, FPair->ServerIP, 5353, "local");
    SendUdp(FPair->ClientNs, foreign, FPair->ServerIP, 5353, "foreign");
    ASSERT_TRUE(FCollector.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.DataBuf == "foreign"; }) > 0;
    }));
    FMonitor->StopMonitor();
    TPackets ps = FCollector.Snapshot();
    EXPECT_EQ(CountIf(ps, [](auto& p) { return p.DataBuf == "local"; }), 0);
    EXPECT_EQ(CountIf(ps,
                      [&](auto& p) {
                          return p.EtherProto == 0x0800 &&
                                 p.AddrSrc == testing::Ip(FPair->ClientIP);
                      }),
              0);
}

TEST_P(LiveCapture, StopOnAnIdleInterfaceEndsTheThread) {
    Start();
    FMonitor->StopMonitor();  // nothing ever arrived: the reader must still end
    EXPECT_FALSE(GetParam().Running(*FMonitor));
    FMonitor->StopMonitor();  // a second stop is harmless
}

// The instances are named Socket and Pcap after the parameter.
INSTANTIATE_TEST_SUITE_P(Monitors, LiveCapture, ::testing::ValuesIn(cKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

class LiveCaptureOnly : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::CanUseNetns()) GTEST_SKIP() << "needs root and network namespaces";
        FPair = std::make_unique<TNetNsPair>("capone");
    }
    std::unique_ptr<TNetNsPair> FPair;
};

// An address that is not on an interface of the namespace, or a text that is no address at all,
// makes StartMonitor throw system_error and leaves the monitor inactive. A second start of a
// running monitor throws logic_error and leaves it running.
TEST_F(LiveCaptureOnly, SocketMonitorRefusesAddressesThatAreNotLocal) {
    for (std::string addr : {"10.255.255.254", "garbage", ""}) {
        TMonitorSocket m;
        m.Addr = addr;
        RunInNetns(FPair->ServerNs,
                   [&] { EXPECT_THROW(m.StartMonitor(), std::system_error) << addr; });
        EXPECT_FALSE(m.Active());
    }
    TMonitorSocket m;
    m.Addr = FPair->ServerIP;
    RunInNetns(FPair->ServerNs, [&] {
        m.StartMonitor();
        EXPECT_THROW(m.StartMonitor(), std::logic_error);
    });
    EXPECT_TRUE(m.Active());
}

TEST_F(LiveCaptureOnly, SocketMonitorOnAllInterfacesSeesLoopbackOnce) {
    TMonitorSocket m;
    TCollector c;
    m.Addr = "0.0.0.0";
    m.OnPacketEvent = c.Handler();
    TFd sink;
    BindIn(FPair->ServerNs, sink, SOCK_DGRAM, "127.0.0.1", 5353);
    RunInNetns(FPair->ServerNs, [&] { m.StartMonitor(); });
    SendUdp(FPair->ServerNs, "", "127.0.0.1", 5353, "loop-1");
    SendUdp(FPair->ServerNs, "", "127.0.0.1", 5353, "loop-2");
    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5353, "veth");
    ASSERT_TRUE(c.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.DataBuf == "loop-2"; }) > 0 &&
               CountIf(ps, [](auto& p) { return p.DataBuf == "veth"; }) > 0;
    }));
    m.StopMonitor();
    TPackets ps = c.Snapshot();
    EXPECT_EQ(CountIf(ps, [](auto& p) { return p.DataBuf == "loop-1"; }), 1);
    EXPECT_EQ(CountIf(ps, [](auto& p) { return p.SendFlag; }), 0);  // FInAddr is 0
}

std::string LinkMac(const TNetNsPair& pair) {
    // The interface MAC from ip's one-line output: the 17 characters after "link/ether ", or an
    // empty string when that text is not there.
    std::string out =
        testing::ShellOutput("ip -n " + pair.ServerNs + " -o link show dev " + pair.ServerIf);
    size_t at = out.find("link/ether ");
    return at == std::string::npos ? "" : out.substr(at + 11, 17);
}

TEST_F(LiveCaptureOnly, PcapMonitorAdaptersVersionsAndHardwareAddress) {
    std::unique_ptr<TMonitorPcap> m;
    RunInNetns(FPair->ServerNs, [&] { m = std::make_unique<TMonitorPcap>(); });
    EXPECT_TRUE(m->DriverVersion.starts_with("libpcap version")) << m->DriverVersion;
    // Both version fields carry the same libpcap text.
    EXPECT_EQ(m->PacketVersion, m->DriverVersion);
    EXPECT_EQ(m->LastError, "");
    ASSERT_EQ(m->AdapterNameList.size(), m->AdapterDescList.size());
    ASSERT_EQ(m->AdapterNameList.size(), m->AdapterExtList.size());
    auto it = std::find(m->AdapterNameList.begin(), m->AdapterNameList.end(), FPair->ServerIf);
    ASSERT_NE(it, m->AdapterNameList.end());
    size_t k = static_cast<size_t>(it - m->AdapterNameList.begin());
    // Each extended entry is the description followed by a space and the adapter name.
    EXPECT_EQ(m->AdapterExtList[k], m->AdapterDescList[k] + " " + FPair->ServerIf);
    // Without a choice, MonAdapter defaults to the first enumerated adapter.
    EXPECT_EQ(m->MonAdapter, m->AdapterNameList.front());

    std::vector<std::string> addrs, masks, bcasts;
    int n = 0;
    // Must run in the namespace to see its interfaces. It returns the count and fills three
    // parallel lists; the call for the unknown device replaces their contents rather than
    // appending, so addrs ends up empty.
    RunInNetns(FPair->ServerNs,
               [&] { n = m->GetIPAddresses(FPair->ServerIf, addrs, masks, bcasts); });
    ASSERT_EQ(n, 1);
    EXPECT_EQ(addrs, std::vector<std::string>{FPair->ServerIP});
    EXPECT_EQ(masks, std::vector<std::string>{"255.255.255.0"});
    EXPECT_EQ(bcasts.size(), 1u);
    RunInNetns(FPair->ServerNs, [&] { n = m->GetIPAddresses("nosuchdev0", addrs, masks, bcasts); });
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(addrs.empty());

    m->MonAdapter = FPair->ServerIf;
    RunInNetns(FPair->ServerNs, [&] { m->StartMonitor(); });
    ASSERT_TRUE(m->Connected()) << m->LastError;
    // ip prints the MAC with colons, MacToStr with dashes, hence the replace.
    EXPECT_EQ(MacToStr(m->AdapterMac()), [&] {
        std::string mac = LinkMac(*FPair);
        std::replace(mac.begin(), mac.end(), ':', '-');
        return mac;
    }());
    m->StopMonitor();
}

TEST_F(LiveCaptureOnly, PcapMonitorStartFailuresAndStates) {
    std::unique_ptr<TMonitorPcap> m;
    RunInNetns(FPair->ServerNs, [&] { m = std::make_unique<TMonitorPcap>(); });
    auto start = [&] { RunInNetns(FPair->ServerNs, [&] { m->StartMonitor(); }); };

    m->MonAdapter = "";
    // An empty MonAdapter gives the same error as an empty adapter list, even though adapters were
    // found.
    start();
    EXPECT_EQ(m->LastError, "No Adaptors Found to Monitor");
    const std::vector<std::string> adapters = m->AdapterNameList;
    m->AdapterNameList.clear();  // as on a host where libpcap finds no adapter
    m->MonAdapter = FPair->ServerIf;
    // Cleared so the next message can only come from the start that follows.
    m->LastError.clear();
    start();
    EXPECT_EQ(m->LastError, "No Adaptors Found to Monitor");
    EXPECT_FALSE(m->Connected());
    m->AdapterNameList = adapters;
    m->MonAdapter = "nosuchdev0";
    start();
    EXPECT_EQ(m->LastError, "Cannot Open Adapter \"nosuchdev0\"");
    EXPECT_FALSE(m->Connected());
    // libpcap's "any" pseudo-device has no Ethernet framing.
    m->MonAdapter = "any";
    start();
    EXPECT_EQ(m->LastError, "Cannot determine network type and speed");
    EXPECT_FALSE(m->Connected());

    TCollector c;
    m->OnPacketEvent = c.Handler();
    m->MonAdapter = FPair->ServerIf;
    m->Addr = FPair->ServerIP;
    // Cleared before the successful start, so the message checked after the second start can only
    // come from that second start.
    m->LastError.clear();
    start();
    ASSERT_TRUE(m->Connected()) << m->LastError;
    start();
    EXPECT_EQ(m->LastError, "PCap Driver Already Running");
    EXPECT_TRUE(m->Connected());
    // Replaying a file while a capture runs fails with -1 and the same message, and leaves the
    // live capture running.
    EXPECT_EQ(m->ReplayFile(std::string(QUARVEL_GENERATED_FIXTURES) + "/capture_mixed.pcap"), -1);
    EXPECT_EQ(m->LastError, "PCap Driver Already Running");
    // The first capture still runs.
    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5353, "still running");
    EXPECT_TRUE(c.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.DataBuf == "still running"; }) > 0;
    }));
    m->StopMonitor();
    EXPECT_FALSE(m->Connected());
}

TEST_F(LiveCaptureOnly, PcapMonitorSeesNonIPFramesAndMarksItsOwnByHardwareAddress) {
    std::unique_ptr<TMonitorPcap> m;
    RunInNetns(FPair->ServerNs, [&] { m = std::make_unique<TMonitorPcap>(); });
    TCollector c;
    m->OnPacketEvent = c.Handler();
    m->MonAdapter = FPair->ServerIf;
    m->Addr = "0.0.0.0";  // the direction comes from the hardware address here
    RunInNetns(FPair->ServerNs, [&] { m->StartMonitor(); });
    ASSERT_TRUE(m->Connected()) << m->LastError;
    // The first datagram of a fresh pair needs address resolution: ARP both ways.
    ASSERT_EQ(FPair->InClient("ping -c 1 -W 2 " + FPair->ServerIP + " >/dev/null"), 0);
    ASSERT_TRUE(c.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.EtherProto == 0x0806; }) >= 2 &&
               CountIf(ps, [](auto& p) { return p.ProtoType == 1 && p.IcmpType == 0; }) > 0;
    }));
    m->StopMonitor();
    TPackets ps = c.Snapshot();
    for (const auto& p : ps) {
        // A frame is marked sent exactly when its Ethernet source is the adapter's address, ARP
        // frames included.
        EXPECT_EQ(p.SendFlag, p.EtherSrc == m->AdapterMac());
        if (p.EtherProto == 0x0806) {
            EXPECT_EQ(p.DataLen, 28);
            EXPECT_EQ(p.DataBuf.size(), 28u);
            // A 28-byte ARP body plus the 14-byte Ethernet header: 42 bytes as captured on this
            // veth.
            EXPECT_EQ(p.PacketLen, 42);
        }
    }
    EXPECT_TRUE(CountIf(ps, [](auto& p) { return p.EtherProto == 0x0806 && p.SendFlag; }));
    EXPECT_TRUE(
        CountIf(ps, [](auto& p) { return p.ProtoType == 1 && p.IcmpType == 0 && p.SendFlag; }));
}

TEST_F(LiveCaptureOnly, PcapMonitorIgnoreDataAndIgnoreNonIP) {
    std::unique_ptr<TMonitorPcap> m;
    RunInNetns(FPair->ServerNs, [&] { m = std::make_unique<TMonitorPcap>(); });
    TCollector c;
    m->OnPacketEvent = c.Handler();
    m->MonAdapter = FPair->ServerIf;
    m->Addr = FPair->ServerIP;
    // IgnoreData leaves DataBuf empty for IPv4, and IgnoreNonIP keeps ARP from being delivered at
    // all.
    m->IgnoreData = true;
    m->IgnoreNonIP = true;
    TFd sink;
    BindIn(FPair->ServerNs, sink, SOCK_DGRAM, FPair->ServerIP, 5353);
    RunInNetns(FPair->ServerNs, [&] { m->StartMonitor(); });
    ASSERT_TRUE(m->Connected()) << m->LastError;
    const std::string big(1000, 'z');
    SendUdp(FPair->ClientNs, "", FPair->ServerIP, 5353, big);
    ASSERT_TRUE(c.WaitFor([](const TPackets& ps) {
        return CountIf(ps, [](auto& p) { return p.PortDest == 5353; }) > 0;
    }));
    m->StopMonitor();
    for (const auto& p : c.Snapshot()) {
        EXPECT_EQ(p.EtherProto, 0x0800);  // ARP of the first contact is not delivered
        EXPECT_TRUE(p.DataBuf.empty());
        if (p.PortDest == 5353) {
            EXPECT_EQ(p.DataLen, 68 - 14 - 20 - 8);  // what the 68-byte snap length holds
            // PacketLen keeps the full wire length of 1042 bytes, even though only 68 bytes were
            // captured.
            EXPECT_EQ(p.PacketLen, 14 + 20 + 8 + 1000);
        }
    }
}

}  // namespace
}  // namespace quarvel
