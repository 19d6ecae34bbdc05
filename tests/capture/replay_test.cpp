// Replay of the generated capture fixtures through TMonitorPcap's frame handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "capture/captured_packet.h"
#include "capture/monitor_pcap.h"
#include "capture/packet_names.h"
#include "frame_builder.h"
#include "time_zone.h"

namespace quarvel {
namespace {

using namespace testing;

// The host address given to every monitor. The monitor compares packet addresses with it to set
// SendFlag and to split the sent and received totals.
const std::string cHostIP = "198.51.100.1";

// Fixtures come from the generated directory, so replays run against the generator's current
// output. The last test compares that output with the committed copies.
std::string GeneratedFixture(const std::string& name) {
    return std::string(QUARVEL_GENERATED_FIXTURES) + "/" + name;
}

// Reads the whole file as bytes. A missing file yields an empty buffer, not an error.
TBytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(in), {});
}

struct TReplayed {
    int64_t Frames = 0;
    std::vector<TPacketInfo> Packets;
    std::vector<TDateTime> Times;
};

// Installs handlers that collect each delivered packet and each replayed frame time into r, then
// returns the frame count from ReplayFile.
TReplayed Replay(TMonitorPcap& m, const std::string& file) {
    TReplayed r;
    m.OnPacketEvent = [&](TMonitor&, const TPacketInfo& i) { r.Packets.push_back(i); };
    m.OnReplayTime = [&](TDateTime t) { r.Times.push_back(t); };
    r.Frames = m.ReplayFile(file);
    return r;
}

// Runs over both the pcap and pcapng fixtures, so both readers must give identical results. UseUtc
// runs once per suite to keep the formatted times fixed.
class CaptureReplay : public ::testing::TestWithParam<std::string> {
  protected:
    static void SetUpTestSuite() { UseUtc(); }
    void SetUp() override { FMonitor.Addr = cHostIP; }
    TMonitorPcap FMonitor;
};

TEST_P(CaptureReplay, DeliversEveryWellFormedFrameWithItsTimeStamp) {
    TReplayed r = Replay(FMonitor, GeneratedFixture(GetParam()));
    EXPECT_EQ(FMonitor.LastError, "");
    ASSERT_EQ(r.Frames, 16);
    ASSERT_EQ(r.Times.size(), 16u);  // every frame read, dropped ones included
    ASSERT_EQ(r.Packets.size(), 14u);
    EXPECT_FALSE(FMonitor.Connected());

    // The runt (frame 11) and the cut IPv4 header (frame 12) are dropped; the rest in order.
    const int frameOf[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15};
    for (size_t k = 0; k < r.Packets.size(); ++k) {
        char expect[32];
        // Fixture frames are stamped 1 ms apart from 22:13:20.123, so frame n shows 123+n ms. For
        // example, packet 11 is frame 13 and shows 136.
        std::snprintf(expect, sizeof expect, "22:13:20:%03d", 123 + frameOf[k]);
        EXPECT_EQ(FormatPacketTime(r.Packets[k].PacketDT), expect) << k;
    }

    const TPacketInfo& get = r.Packets[0];
    EXPECT_EQ(IPToStr(get.AddrSrc), "192.0.2.10");
    EXPECT_EQ(IPToStr(get.AddrDest), cHostIP);
    EXPECT_EQ(get.PortSrc, 51000);
    EXPECT_EQ(get.PortDest, 80);
    // Only the low byte holds the flags: 0x18 is P|A.
    EXPECT_EQ(get.TcpFlags & 0xFF, 0x18);
    EXPECT_FALSE(get.SendFlag);
    EXPECT_EQ(get.EtherSrc, cPeerMac);
    ASSERT_GT(get.DataLen, 0);
    EXPECT_EQ(get.DataBuf.substr(0, 18), "GET /Index.HTML?Q=");
    TCapturedPacket p = BuildCapturedPacket(get);
    // The lower-cased copy keeps byte positions, so the first 20 bytes line up with DataBuf. The
    // service name comes from the packet's ports.
    EXPECT_EQ(p.DataRawLower.substr(0, 20), "get /index.html?q=\xC4\xD6");
    EXPECT_EQ(p.Service, "http");

    EXPECT_TRUE(r.Packets[1].SendFlag);  // source address is the host's
    EXPECT_EQ(r.Packets[1].PortSrc, 80);
    for (int k = 2; k <= 4; ++k) {
        EXPECT_EQ(IPToStr(r.Packets[k].AddrSrc), "203.0.113." + std::to_string(k - 1));
        EXPECT_EQ(GetTcpFlagsText(r.Packets[k].TcpFlags & 0xFF), "S");
        EXPECT_EQ(r.Packets[k].PortDest, 22);
    }
    EXPECT_EQ(r.Packets[5].PortDest, 53);
    EXPECT_EQ(r.Packets[5].DataLen, 29);
    EXPECT_EQ(r.Packets[6].IcmpType, 8);
    EXPECT_EQ(r.Packets[7].EtherProto, 0x0806);
    // The ARP frame is 14 Ethernet bytes plus 28 payload bytes. For non-IP frames, DataLen counts
    // everything after the Ethernet header.
    EXPECT_EQ(r.Packets[7].PacketLen, 42);
    EXPECT_EQ(r.Packets[7].DataLen, 28);
    EXPECT_EQ(r.Packets[8].EtherProto, 0x86DD);
    // Of the 100 captured bytes, 54 are headers, which leaves 46 bytes of data. PacketLen still
    // reports the wire length.
    EXPECT_EQ(r.Packets[9].PacketLen, 1514);  // wire length, 100 bytes captured
    EXPECT_EQ(r.Packets[9].DataLen, 46);
    EXPECT_EQ(r.Packets[9].DataBuf, std::string(46, 'A'));
    EXPECT_EQ(r.Packets[10].PortDest, 0);  // header length 12: no transport header
    EXPECT_EQ(r.Packets[11].PortDest, 8080);
    // Here a negative DataLen comes with an empty DataBuf, so callers must check the sign before
    // using the length.
    EXPECT_LT(r.Packets[11].DataLen, 0);
    EXPECT_TRUE(r.Packets[11].DataBuf.empty());
    EXPECT_EQ(r.Packets[12].ProtoType, 2);

    EXPECT_EQ(FMonitor.TotSendPackets(), 1);
    // One sent plus 13 received matches the 14 delivered packets.
    EXPECT_EQ(FMonitor.TotRecvPackets(), 13);
    int64_t sent = 0, recv = 0;
    // The byte totals add PacketLen, the wire length, split by SendFlag.
    for (const auto& i : r.Packets) (i.SendFlag ? sent : recv) += i.PacketLen;
    EXPECT_EQ(FMonitor.TotSendBytes(), sent);
    EXPECT_EQ(FMonitor.TotRecvBytes(), recv);
}

// Each case builds a fresh monitor, so filters and totals do not carry over. The totals count only
// delivered packets.
TEST_P(CaptureReplay, FilterSettingsApply) {
    struct TCase {
        const char* Name;
        std::function<void(TMonitorPcap&)> Set;
        size_t Delivered;
    } cases[] = {
        {"ignore list", [](TMonitorPcap& m) { m.SetIgnoreIP("203.0.113.2"); }, 13},
        {"local network",
         [](TMonitorPcap& m) {
             // The mask still takes effect with spaces around it.
             m.AddrMask = " 255.255.255.0 ";
             m.IgnoreLAN = true;
         },
         13},
        {"mask without IgnoreLAN", [](TMonitorPcap& m) { m.AddrMask = "255.255.255.0"; }, 14},
        {"non-IP", [](TMonitorPcap& m) { m.IgnoreNonIP = true; }, 12},
    };
    for (const auto& c : cases) {
        TMonitorPcap m;
        m.Addr = cHostIP;
        c.Set(m);
        TReplayed r = Replay(m, GeneratedFixture(GetParam()));
        EXPECT_EQ(r.Packets.size(), c.Delivered) << c.Name;
        EXPECT_EQ(m.TotRecvPackets() + m.TotSendPackets(), static_cast<int32_t>(c.Delivered))
            << c.Name;
    }
}

TEST_P(CaptureReplay, IgnoreDataCutsAtTheHeaderSnapLength) {
    FMonitor.IgnoreData = true;
    TReplayed r = Replay(FMonitor, GeneratedFixture(GetParam()));
    ASSERT_EQ(r.Packets.size(), 14u);
    // With IgnoreData, frames are cut at 68 bytes. Minus 14 Ethernet bytes and 40 header bytes,
    // that leaves 14 bytes counted and none stored.
    EXPECT_EQ(r.Packets[0].DataLen, 68 - 14 - 40);
    EXPECT_TRUE(r.Packets[0].DataBuf.empty());
    EXPECT_EQ(r.Packets[7].DataBuf.size(), 28u);  // non-IP payloads are kept
}

// With no OnPacketEvent set, packets are still counted into the totals.
TEST_P(CaptureReplay, WithoutHandlerFramesAreOnlyCounted) {
    int64_t frames = FMonitor.ReplayFile(GeneratedFixture(GetParam()));
    EXPECT_EQ(frames, 16);
    EXPECT_EQ(FMonitor.TotRecvPackets() + FMonitor.TotSendPackets(), 14);
}

INSTANTIATE_TEST_SUITE_P(Formats, CaptureReplay,
                         ::testing::Values("capture_mixed.pcap", "capture_mixed.pcapng"));

// A pcapng replay from memory and a pcap replay from file must agree packet by packet. This checks
// the in-memory reader and the match between the two formats.
TEST(CaptureReplayFromMemory, SameResultAsFromFile) {
    TBytes bytes = ReadAll(GeneratedFixture("capture_mixed.pcapng"));
    TMonitorPcap m;
    m.Addr = cHostIP;
    std::vector<TCapturedPacket> fromMemory;
    m.OnPacketEvent = [&](TMonitor&, const TPacketInfo& i) {
        fromMemory.push_back(BuildCapturedPacket(i));
    };
    EXPECT_EQ(m.ReplayMemory(bytes), 16);
    TMonitorPcap f;
    f.Addr = cHostIP;
    std::vector<TCapturedPacket> fromFile;
    f.OnPacketEvent = [&](TMonitor&, const TPacketInfo& i) {
        fromFile.push_back(BuildCapturedPacket(i));
    };
    EXPECT_EQ(f.ReplayFile(GeneratedFixture("capture_mixed.pcap")), 16);
    ASSERT_EQ(fromMemory.size(), fromFile.size());
    for (size_t k = 0; k < fromFile.size(); ++k) {
        EXPECT_EQ(fromMemory[k].Time, fromFile[k].Time);
        EXPECT_EQ(fromMemory[k].SourceIP, fromFile[k].SourceIP);
        EXPECT_EQ(fromMemory[k].DataRaw, fromFile[k].DataRaw);
        EXPECT_EQ(fromMemory[k].Protocol, fromFile[k].Protocol);
    }
}

TEST(CaptureReplayErrors, BadCapturesAreReportedAndKeepWhatWasRead) {
    TMonitorPcap m;
    // -1 means the capture could not be opened. LastError names the path in quotes.
    EXPECT_EQ(m.ReplayFile("/nonexistent/capture.pcap"), -1);
    EXPECT_TRUE(m.LastError.starts_with("Cannot open capture file \"/nonexistent/capture.pcap\""))
        << m.LastError;

    TBytes garbage(100, 0x5A);
    EXPECT_EQ(m.ReplayMemory(garbage), -1);
    EXPECT_TRUE(m.LastError.starts_with("Cannot open capture")) << m.LastError;
    EXPECT_EQ(m.ReplayMemory({}), -1);

    TBytes raw = ReadAll(GeneratedFixture("capture_mixed.pcap"));
    TBytes rawLink = raw;
    // Offset 20 holds the low byte of the link type in a little-endian pcap header. 101 is the
    // raw-IP link type.
    rawLink[20] = 101;  // link type "raw IP": not Ethernet frames
    EXPECT_EQ(m.ReplayMemory(rawLink), -1);
    EXPECT_NE(m.LastError.find("not Ethernet"), std::string::npos) << m.LastError;

    int delivered = 0;
    m.OnPacketEvent = [&](TMonitor&, const TPacketInfo&) { ++delivered; };
    TBytes cut(raw.begin(), raw.end() - 3);  // the last record lacks its final bytes
    // 15 frames are read before the cut 16th fails. Frames 11 and 12 are still dropped, so 13
    // packets are delivered.
    EXPECT_EQ(m.ReplayMemory(cut), 15);
    EXPECT_TRUE(m.LastError.starts_with("Read Error: ")) << m.LastError;
    EXPECT_EQ(delivered, 13);
    EXPECT_FALSE(m.Connected());
}

// A pcapng file with one 42-byte ARP frame stamped with the given 64-bit microsecond count.
TBytes PcapngWithStamp(uint64_t micros) {
    TBytes b;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // Section Header Block: type, length 28, byte-order magic, version 1.0 packed in one word,
    // section length -1 for unknown, and the trailing length.
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u32(1), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
    // Interface Description Block: link type 1 (Ethernet) with a zero reserved half, and snap
    // length 65535.
    u32(1), u32(20), u32(1), u32(65535), u32(20);  // Ethernet interface
    TBytes arp = Ether(cPeerMac, cHostMac, 0x0806, TBytes(28, 1));
    // Enhanced Packet Block: type 6, total length 76 (32 bytes of fields plus 42 data bytes padded
    // to 44), interface 0, timestamp high word then low word, then captured and wire length 42.
    u32(6), u32(32 + 44), u32(0), u32(static_cast<uint32_t>(micros >> 32)),
        u32(static_cast<uint32_t>(micros)), u32(42), u32(42);
    b.insert(b.end(), arp.begin(), arp.end());
    // Two zero bytes pad the 42-byte frame to 44, a multiple of 4.
    b.insert(b.end(), {0, 0});
    u32(32 + 44);
    return b;
}

TEST(CaptureReplayErrors, TimeStampsBeyondTheClockRangeAreHeldAtItsBound) {
    TMonitorPcap m;
    std::vector<TDateTime> stamps;
    m.OnPacketEvent = [&](TMonitor&, const TPacketInfo& i) { stamps.push_back(i.PacketDT); };
    // A count this large, about 1.8e13 seconds, is beyond what TDateTime holds. The reader clamps
    // it to 8e9 seconds instead of wrapping.
    ASSERT_EQ(m.ReplayMemory(PcapngWithStamp(0xFFFFFFFF00000000ull)), 1) << m.LastError;
    // An in-range count is kept exactly to the microsecond, the default pcapng resolution.
    ASSERT_EQ(m.ReplayMemory(PcapngWithStamp(1700000000123456ull)), 1) << m.LastError;
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(stamps[0].time_since_epoch()),
              std::chrono::seconds(8'000'000'000));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(stamps[1].time_since_epoch()),
              std::chrono::microseconds(1700000000123456));
}

TEST(CaptureFixtures, CommittedFixturesMatchTheirGenerator) {
    for (std::string name : {"capture_mixed.pcap", "capture_mixed.pcapng"}) {
        TBytes committed = ReadAll(std::string(QUARVEL_SOURCE_FIXTURES) + "/" + name);
        // ReadAll returns empty for a missing file, so this check stops two missing files from
        // passing as equal.
        EXPECT_FALSE(committed.empty()) << name;
        EXPECT_EQ(committed, ReadAll(GeneratedFixture(name))) << name;
    }
}

}  // namespace
}  // namespace quarvel
