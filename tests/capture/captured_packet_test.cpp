/*
 * Pins down how BuildCapturedPacket turns a decoded TPacketInfo into the display record: text
 * addresses, service names from ports or the ICMP type, TCP flag letters, and the payload copies,
 * including the ASCII-only lower-case copy. The suite runs in UTC and loads a services file that
 * does not exist, so names come from the built-in rows and the expected times and names stay
 * fixed. Tcp4 gives each test a baseline IPv4 TCP packet that the test then changes, and one test
 * rebuilds into a record it reuses to show that nothing carries over.
 */
#include "capture/captured_packet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/service_names.h"
#include "common/config.h"
#include "frame_builder.h"
#include "time_zone.h"

namespace quarvel {
namespace {

using namespace testing;
using namespace std::chrono;

class CapturedPacket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // UTC makes the formatted time of Tcp4's fixed timestamp the same on every host, whatever
        // its time zone.
        UseUtc();
        // No services file: names come from the built-in rows.
        LoadServiceNamesFrom("/nonexistent/ports.txt");
    }

    static TPacketInfo Tcp4(int sport, int dport, uint16_t flags) {
        TPacketInfo i;
        i.EtherProto = 0x0800;
        i.ProtoType = 6;
        i.AddrSrc = Ip("203.0.113.7");
        i.AddrDest = Ip("198.51.100.1");
        i.PortSrc = sport;
        i.PortDest = dport;
        i.TcpFlags = flags;
        i.PacketLen = 60;
        // 42 ms past a whole second, so the formatted time must show the milliseconds as a
        // three-digit field, ":042" in the first test.
        i.PacketDT = system_clock::from_time_t(1700000000) + milliseconds(42);
        return i;
    }
};

TEST_F(CapturedPacket, TcpFieldsMapOneToOne) {
    TPacketInfo i = Tcp4(51000, 443, 0x5012);
    i.SendFlag = true;
    TCapturedPacket p = BuildCapturedPacket(i);
    EXPECT_EQ(p.Time, "22:13:20:042");
    EXPECT_EQ(p.SourceIP, "203.0.113.7");
    EXPECT_EQ(p.DestIP, "198.51.100.1");
    EXPECT_EQ(p.SourcePort, 51000);
    EXPECT_EQ(p.DestPort, 443);
    EXPECT_EQ(p.Flags, "SA");  // only the low byte of TcpFlags
    EXPECT_EQ(p.Protocol, "TCP");
    EXPECT_EQ(p.Service, "https");
    EXPECT_EQ(p.PacketLen, 60);
    // FromServer mirrors the packet's SendFlag.
    EXPECT_TRUE(p.FromServer);
    EXPECT_FALSE(p.Turned);
    EXPECT_EQ(p.ID_TRAFFIC, 0);
    EXPECT_EQ(p.PacketType, 0);
    EXPECT_EQ(p.DataRawLen, 0);
    EXPECT_TRUE(p.DataRaw.empty());
    EXPECT_TRUE(p.DataCleaned.empty());
    EXPECT_TRUE(p.DataRawAsBytesStr.empty());
}

TEST_F(CapturedPacket, ServiceAndProtocolTable) {
    struct TCase {
        uint8_t Proto;
        int Src, Dst;
        uint8_t IcmpType;
        const char* Protocol;
        const char* Service;
    } cases[] = {
        {6, 80, 51000, 0, "TCP", "http"},  // from the source port
        {6, 51000, 443, 0, "TCP", "https"},
        {17, 51000, 53, 0, "UDP", "dns"},
        {6, 51000, 52000, 0, "TCP", ""},
        {2, 0, 0, 0, "IGMP", "loopback"},  // no ports: the port-0 row
        {50, 0, 0, 0, "50", "loopback"},
        {1, 0, 0, 3, "ICMP", "DEST-UNREA"},  // ICMP names stay upper-case
        {1, 0, 0, 42, "ICMP", "UNKNOWN"},
        {1, 0, 0, 8, "ICMP", "ECHO"},
    };
    // Each case keeps Tcp4's addresses and changes only the protocol, ports and ICMP type; the
    // flags are 0, so Flags must be empty for every protocol.
    for (const auto& c : cases) {
        TPacketInfo i = Tcp4(c.Src, c.Dst, 0);
        i.ProtoType = c.Proto;
        i.IcmpType = c.IcmpType;
        TCapturedPacket p = BuildCapturedPacket(i);
        EXPECT_EQ(p.Protocol, c.Protocol) << int(c.Proto) << " " << c.Src << ">" << c.Dst;
        EXPECT_EQ(p.Service, c.Service) << int(c.Proto) << " " << c.Src << ">" << c.Dst;
        EXPECT_EQ(p.Flags, "");
    }
}

// A frame that is not IPv4 shows its Ethernet addresses as lower-case hex bytes joined by dashes
// and gets no service name.
TEST_F(CapturedPacket, NonIPFramesUseHardwareAddresses) {
    TPacketInfo i;
    i.EtherProto = 0x0806;
    i.EtherSrc = {0x02, 0xAB, 0, 0, 0, 0x02};
    i.EtherDest = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    i.DataLen = 28;
    i.DataBuf = std::string(28, 'Q');
    TCapturedPacket p = BuildCapturedPacket(i);
    EXPECT_EQ(p.Protocol, "ARP");
    EXPECT_EQ(p.SourceIP, "02-ab-00-00-00-02");
    EXPECT_EQ(p.DestIP, "ff-ff-ff-ff-ff-ff");
    EXPECT_EQ(p.Service, "");
    EXPECT_EQ(p.DataRawLower, std::string(28, 'q'));
    // An unknown EtherProto is shown as its hex value, so 0x4242 gives "4242".
    i.EtherProto = 0x4242;
    EXPECT_EQ(BuildCapturedPacket(i).Protocol, "4242");
}

TEST_F(CapturedPacket, PayloadCopiesAndAsciiOnlyLowerCase) {
    TPacketInfo i = Tcp4(51000, 80, 0x18);
    // Letters next to the ASCII letter ranges and bytes above 0x7F must stay as they are.
    static constexpr char cRaw[] = "GET /Index.HTML?Q=\xC4\xD6\xDF Z@[`{\0X";
    static constexpr char cLower[] = "get /index.html?q=\xC4\xD6\xDF z@[`{\0x";
    // sizeof minus one drops only the terminator of the literal, so the embedded NUL and the 'X'
    // after it are part of the payload.
    i.DataBuf = std::string(cRaw, sizeof cRaw - 1);
    i.DataLen = static_cast<int32_t>(i.DataBuf.size());
    TCapturedPacket p = BuildCapturedPacket(i);
    EXPECT_EQ(p.DataRawLen, i.DataLen);
    EXPECT_EQ(p.DataRaw, i.DataBuf);
    EXPECT_EQ(p.DataRawAsBytes, i.DataBuf);
    EXPECT_EQ(p.DataRawLower, std::string(cLower, sizeof cLower - 1));
    // Lower-casing never changes the length, even across the embedded NUL.
    EXPECT_EQ(p.DataRawLower.size(), p.DataRaw.size());
}

TEST_F(CapturedPacket, LowerCaseOfEveryByteValueAtEveryAlignment) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (size_t shift = 0; shift < 9; ++shift) {
        TPacketInfo i = Tcp4(51000, 80, 0x18);
        // The buffer is a rotation of all 256 byte values plus the first shift bytes again, so its
        // length runs from 256 to 264 and each value is lowered at every offset modulo 8.
        i.DataBuf = all.substr(shift) + all.substr(0, shift) + all.substr(0, shift);
        i.DataLen = static_cast<int32_t>(i.DataBuf.size());
        std::string expect = i.DataBuf;
        // The reference lowers only 'A' to 'Z'; every other byte, including all bytes above 0x7F,
        // must be left as it is.
        for (char& c : expect)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        EXPECT_EQ(BuildCapturedPacket(i).DataRawLower, expect) << shift;
    }
}

TEST_F(CapturedPacket, LengthWithoutCapturedBytesAndNegativeLength) {
    TPacketInfo i = Tcp4(51000, 80, 0x18);
    i.DataLen = 1200;  // payload capture off
    TCapturedPacket p = BuildCapturedPacket(i);
    // DataRawLen reports DataLen even when DataBuf holds none of those bytes; all the copies stay
    // empty.
    EXPECT_EQ(p.DataRawLen, 1200);
    EXPECT_TRUE(p.DataRaw.empty());
    EXPECT_TRUE(p.DataRawLower.empty());
    EXPECT_TRUE(p.DataRawAsBytes.empty());

    // A negative length is passed through unchanged, and the stale DataBuf is not copied.
    i.DataLen = -30;
    i.DataBuf = "stale";
    p = BuildCapturedPacket(i);
    EXPECT_EQ(p.DataRawLen, -30);
    EXPECT_TRUE(p.DataRaw.empty());
}

TEST_F(CapturedPacket, ReusedRecordKeepsNothingFromThePreviousPacket) {
    TPacketInfo arp;
    arp.EtherProto = 0x0806;
    arp.DataLen = 4;
    arp.DataBuf = "ABCD";
    TCapturedPacket p;
    // The second build into the same record must reset every field, including Turned, DataCleaned
    // and ID_TRAFFIC, which the caller set between the builds.
    BuildCapturedPacket(arp, p);
    p.Turned = true;
    p.DataCleaned = "x";
    p.ID_TRAFFIC = 9;
    BuildCapturedPacket(Tcp4(51000, 52000, 0x02), p);
    EXPECT_EQ(p.Protocol, "TCP");
    EXPECT_EQ(p.SourceIP, "203.0.113.7");
    EXPECT_EQ(p.Service, "");
    EXPECT_EQ(p.Flags, "S");
    EXPECT_TRUE(p.DataRaw.empty());
    EXPECT_TRUE(p.DataRawLower.empty());
    EXPECT_TRUE(p.DataRawAsBytes.empty());
    EXPECT_TRUE(p.DataCleaned.empty());
    EXPECT_FALSE(p.Turned);
    EXPECT_EQ(p.ID_TRAFFIC, 0);
}

TEST_F(CapturedPacket, ServicesFileNameIsLowerCased) {
    auto file = std::filesystem::temp_directory_path() / "quarvel_captured_packet_ports.txt";
    // The name in the file is mixed-case and must come out lower-case; port 10000 is not in the
    // file and stays unnamed.
    std::ofstream(file) << "Http-Alt 8080/tcp\n";
    LoadServiceNamesFrom(file.string());
    EXPECT_EQ(BuildCapturedPacket(Tcp4(51000, 8080, 0x02)).Service, "http-alt");
    EXPECT_EQ(BuildCapturedPacket(Tcp4(51000, 10000, 0x02)).Service, "");
    std::filesystem::remove(file);
    // Restores the built-in rows so that later tests see the names SetUpTestSuite arranged.
    LoadServiceNamesFrom("/nonexistent/ports.txt");
}

}  // namespace
}  // namespace quarvel
