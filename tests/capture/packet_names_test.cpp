/*
 * Tests the free helpers that turn addresses, EtherTypes, IP protocols, ICMP types and TCP flags
 * into text, the header-length readers, the packet-time formatter and the packet clock. Each test
 * calls these functions directly and checks exact strings or numbers. The time test forces UTC
 * first, so the expected hours do not depend on the machine's zone. The clock test swaps the
 * process clock for a manual one and restores it at the end, so later tests see the real clock
 * again.
 */
#include "capture/packet_names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "capture/packet_clock.h"
#include "frame_builder.h"
#include "time_zone.h"

namespace quarvel {
namespace {

using namespace std::chrono;

// The value holds the address bytes in memory order, so the lowest byte prints first: 0x0100007F
// gives 7F=127, then 00, 00, 01, which is 127.0.0.1.
TEST(AddressText, IPToStrPutsTheLowestByteFirst) {
    EXPECT_EQ(IPToStr(0), "0.0.0.0");
    EXPECT_EQ(IPToStr(0x0100007F), "127.0.0.1");
    EXPECT_EQ(IPToStr(0xFFFFFFFF), "255.255.255.255");
    // 0x0A02A8C0 splits from the low end into C0=192, A8=168, 02=2 and 0A=10.
    EXPECT_EQ(IPToStr(0x0A02A8C0), "192.168.2.10");
}

TEST(AddressText, StrToIPTable) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Expect;  // IPToStr of the result
    } cases[] = {
        {"10.0.0.1", true, "10.0.0.1"},
        {"192.168.001.010", true, "192.168.1.10"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"10..0.1", true, "10.0.0.1"},  // an empty part counts as 0
        {"0.1.2.3", false, "0.0.0.0"},  // first part 0 with a non-zero part
        {"1.2.3", false, "0.0.0.0"},    // too short
        {"1.2.3.256", false, "0.0.0.0"},
        {"1000.2.3.4", false, "0.0.0.0"},
        {"99999999999.1.1.1", false, "0.0.0.0"},
        {"1.2.3.4.5", false, "0.0.0.0"},  // the fourth part is the rest of the text
        {"1.2.3.4/24", false, "0.0.0.0"},
        {"a.b.c.d.e", false, "0.0.0.0"},
        {"1-2-3-4-5", false, "0.0.0.0"},  // fewer than three dots
        {"", false, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        // Seeding with a non-zero value shows that StrToIP writes 0 on failure instead of leaving
        // the old value in place.
        uint32_t addr = 0xDEADBEEF;
        EXPECT_EQ(StrToIP(c.Text, addr), c.Ok) << c.Text;
        EXPECT_EQ(IPToStr(addr), c.Expect) << c.Text;
    }
}

TEST(AddressText, MacToStrIsLowerCaseDashed) {
    EXPECT_EQ(MacToStr({0x00, 0x1A, 0xFF, 0x0b, 0xC0, 0x01}), "00-1a-ff-0b-c0-01");
    EXPECT_EQ(MacToStr({}), "00-00-00-00-00-00");
}

TEST(NameTables, TcpFlagLettersInFixedOrder) {
    // The letters FSRPAUEC match bits 0 through 7 and come out from the lowest bit up. So 0x12
    // (bit 1 S, bit 4 A) reads "SA", and 0xC0 (bits 6 and 7) reads "EC".
    EXPECT_EQ(GetTcpFlagsText(0x12), "SA");
    EXPECT_EQ(GetTcpFlagsText(0xFF), "FSRPAUEC");
    EXPECT_EQ(GetTcpFlagsText(0x00), "");
    EXPECT_EQ(GetTcpFlagsText(0x11), "FA");
    EXPECT_EQ(GetTcpFlagsText(0xC0), "EC");
}

TEST(NameTables, ProtocolAndTypeNames) {
    EXPECT_EQ(GetEtherProtoName(0x0806), "ARP");
    EXPECT_EQ(GetEtherProtoName(0x86DD), "IPV6");
    EXPECT_EQ(GetEtherProtoName(0x900D), "LOOP");
    // EtherTypes without a table entry fall back to four upper-case hex digits, zero-padded, as
    // 0x0001 shows.
    EXPECT_EQ(GetEtherProtoName(0x1234), "1234");
    EXPECT_EQ(GetEtherProtoName(0xabcd), "ABCD");
    EXPECT_EQ(GetEtherProtoName(0x0001), "0001");
    EXPECT_EQ(GetIPProtoName(2), "IGMP");
    EXPECT_EQ(GetIPProtoName(128), "ISO-IP");
    EXPECT_EQ(GetIPProtoName(0), "IP");
    // IP protocols without an entry print as plain decimal.
    EXPECT_EQ(GetIPProtoName(50), "50");
    EXPECT_EQ(GetIPProtoName(255), "255");
    EXPECT_EQ(GetICMPTypeName(3), "DEST-UNREA");
    EXPECT_EQ(GetICMPTypeName(0), "ECHO_REPLY");
    EXPECT_EQ(GetICMPTypeName(16), "INFO_REPLY");
    // Any ICMP type without an entry, including 1, yields UNKNOWN rather than its number.
    EXPECT_EQ(GetICMPTypeName(42), "UNKNOWN");
    EXPECT_EQ(GetICMPTypeName(1), "UNKNOWN");
    // The table sizes are pinned, so adding or removing an entry makes this test fail.
    EXPECT_EQ(EtherProtoTable.size(), 14u);
    EXPECT_EQ(IPProtoTable.size(), 6u);
    ASSERT_EQ(WellKnownSvcTable.size(), 46u);
    EXPECT_EQ(WellKnownSvcTable.front().svc, "LOOPBACK");
    EXPECT_EQ(WellKnownSvcTable.back().port, 5900);
}

TEST(HeaderLengths, ReadOnlyTheirByteAndNothingBeyond) {
    uint8_t ip[] = {0x46};
    // The low nibble of byte 0 counts 32-bit words: 6 * 4 = 24. An empty span has no byte to read
    // and gives 0.
    EXPECT_EQ(GetIPHeaderLen(ip), 24);
    EXPECT_EQ(GetIPHeaderLen({}), 0);
    uint8_t tcp[13] = {};
    tcp[12] = 0xF0;
    // The top nibble of byte 12 counts words: 0xF0 gives 15 * 4 = 60. A 12-byte span lacks byte 12
    // and gives 0.
    EXPECT_EQ(GetTCPHeaderLen(tcp), 60);
    EXPECT_EQ(GetTCPHeaderLen(std::span(tcp, 12)), 0);
}

TEST(PacketTime, FormatsLocalHoursToMilliseconds) {
    testing::UseUtc();
    TDateTime t = system_clock::from_time_t(1700000000) + microseconds(123456);
    // 1700000000 s is 22:13:20 UTC. The 123456 us is cut to 123 ms, not rounded. Adding 877 ms
    // makes 1000456 us, which carries into the next second as 21:000.
    EXPECT_EQ(FormatPacketTime(t), "22:13:20:123");
    EXPECT_EQ(FormatPacketTime(t + milliseconds(877)), "22:13:21:000");
    EXPECT_EQ(FormatPacketTime(system_clock::from_time_t(1700006399) + milliseconds(999)),
              "23:59:59:999");
    // 1700006400 is 6400 s after 22:13:20, which is exactly midnight, so the hour wraps to 00.
    EXPECT_EQ(FormatPacketTime(system_clock::from_time_t(1700006400) + milliseconds(5)),
              "00:00:00:005");
}

TEST(PacketClock, AnchorsOnTheProcessClockAndAdvancesMonotonically) {
    auto manual = std::make_shared<TManualClock>(system_clock::from_time_t(1600000000));
    SetClock(manual);
    // The reset anchors the packet clock at the manual clock's current time. After that it
    // advances by real elapsed time, which the 20 ms sleep shows.
    ResetPerfDateTime();
    TDateTime a = PerfDateTime();
    std::this_thread::sleep_for(milliseconds(20));
    TDateTime b = PerfDateTime();
    EXPECT_GE(a, manual->Now());
    EXPECT_LT(a, manual->Now() + seconds(1));
    // The anchor is kept: moving the process clock does not move the packet clock...
    manual->Set(system_clock::from_time_t(1650000000));
    TDateTime c = PerfDateTime();
    EXPECT_GE(b - a, milliseconds(20));
    EXPECT_GE(c, b);
    // c stays within seconds of the old anchor even though the manual clock jumped 50 million
    // seconds ahead.
    EXPECT_LT(c, system_clock::from_time_t(1600000000) + seconds(10));
    // ...until it is re-anchored.
    ResetPerfDateTime();
    EXPECT_GE(PerfDateTime(), system_clock::from_time_t(1650000000));
    // Restores the process clock so later tests are not bound to the manual one.
    SetClock(nullptr);
}

}  // namespace
}  // namespace quarvel
