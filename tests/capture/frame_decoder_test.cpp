/*
 * Tests the two decoders against frames built with frame_builder. DecodeIPDatagram takes
 * raw-socket datagrams that start at the IPv4 header; DecodeEthernetFrame takes captured Ethernet
 * frames together with a separate wire length. Each call fills a TPacketInfo and returns a
 * verdict: Deliver passes the record on, Count only counts it, and Drop discards it. TDecodeRules
 * carries the monitored address and mask, the ignore list, how sent frames are recognised, and the
 * IgnoreData, IgnoreNonIP and DecodeTransport switches. The malformed tables fix what each decoder
 * reports for cut, inconsistent or oversized headers.
 */
#include "capture/frame_decoder.h"

#include <gtest/gtest.h>

#include "frame_builder.h"

namespace quarvel {
namespace {

using namespace testing;

// Lets tests ignore the verdict or read it through the optional pointer.
TPacketInfo DecodeIP(const TBytes& d, const TDecodeRules& rules, TFrameVerdict* verdict = nullptr) {
    TPacketInfo info;
    TFrameVerdict v = DecodeIPDatagram(d, rules, info);
    if (verdict) *verdict = v;
    return info;
}

TDecodeRules HostRules() {
    TDecodeRules r;
    // The monitored address is the builder's default destination, so default datagrams count as
    // received, not sent.
    r.InAddr = Ip("198.51.100.1");
    return r;
}

TEST(RawSocketRule, TcpSegmentWithPayload) {
    TBytes d = IPv4({}, Tcp(51000, 80, 0x18, Bytes("GET / HTTP/1.0\r\n\r\n")));
    TFrameVerdict v;
    TPacketInfo i = DecodeIP(d, HostRules(), &v);
    EXPECT_EQ(v, TFrameVerdict::Deliver);
    // The raw socket reports no Ethernet header, so PacketLen adds 14 to the datagram: 20 + 20 +
    // 18 payload bytes = 58 gives 72.
    EXPECT_EQ(i.PacketLen, static_cast<int>(d.size()) + 14);
    EXPECT_EQ(i.EtherProto, 0x0800);
    EXPECT_EQ(i.AddrSrc, Ip("192.0.2.10"));
    EXPECT_EQ(i.AddrDest, Ip("198.51.100.1"));
    EXPECT_EQ(i.ProtoType, 6);
    EXPECT_EQ(i.PortSrc, 51000);
    EXPECT_EQ(i.PortDest, 80);
    EXPECT_EQ(i.TcpFlags, 0x5018);  // data offset nibble in the high byte
    EXPECT_FALSE(i.SendFlag);
    EXPECT_EQ(i.DataLen, 18);
    EXPECT_EQ(i.DataBuf, "GET / HTTP/1.0\r\n\r\n");
    // This path sees no hardware addresses, so EtherSrc stays all zero.
    EXPECT_EQ(i.EtherSrc, TMacAddr{});
}

TEST(RawSocketRule, SentByThisHostWhenTheSourceIsTheMonitoredAddress) {
    TBytes d = IPv4({.Src = "198.51.100.1", .Dst = "192.0.2.10"}, Tcp(80, 51000, 0x12));
    TPacketInfo i = DecodeIP(d, HostRules());
    EXPECT_TRUE(i.SendFlag);
    EXPECT_EQ(i.DataLen, 0);  // a TCP segment without data
    EXPECT_TRUE(i.DataBuf.empty());
}

TEST(RawSocketRule, UdpAndIcmpPayloadOffsets) {
    TPacketInfo u = DecodeIP(IPv4({.Proto = 17}, Udp(53000, 53, Bytes("query"))), HostRules());
    EXPECT_EQ(u.PortDest, 53);
    EXPECT_EQ(u.PortSrc, 53000);
    EXPECT_EQ(u.DataLen, 5);
    EXPECT_EQ(u.DataBuf, "query");
    EXPECT_EQ(u.TcpFlags, 0);

    TPacketInfo c = DecodeIP(IPv4({.Proto = 1}, Icmp(8, Bytes("ping"))), HostRules());
    EXPECT_EQ(c.IcmpType, 8);
    EXPECT_EQ(c.PortSrc, 0);
    EXPECT_EQ(c.DataLen, 12);  // the ICMP header belongs to the payload
    EXPECT_EQ(c.DataBuf.substr(8), "ping");
    // DataBuf starts at the ICMP type byte, which is 8 here.
    EXPECT_EQ(static_cast<uint8_t>(c.DataBuf[0]), 8);
}

TEST(RawSocketRule, OtherProtocolsHaveNoPortsAndNoPayload) {
    // Protocol 2 carries 8 bytes, yet neither ports nor payload are taken from them.
    TPacketInfo i = DecodeIP(IPv4({.Proto = 2}, TBytes(8, 0x11)), HostRules());
    EXPECT_EQ(i.ProtoType, 2);
    EXPECT_EQ(i.PortSrc, 0);
    EXPECT_EQ(i.DataLen, 0);
    EXPECT_TRUE(i.DataBuf.empty());
}

TEST(RawSocketRule, IgnoreDataKeepsTheLengthButCopiesNothing) {
    TDecodeRules r = HostRules();
    r.IgnoreData = true;
    TPacketInfo i = DecodeIP(IPv4({}, Tcp(1, 2, 0x18, TBytes(300, 'x'))), r);
    EXPECT_EQ(i.DataLen, 300);
    EXPECT_TRUE(i.DataBuf.empty());
}

TEST(RawSocketRule, WithoutHandlerOnlyCounts) {
    TDecodeRules r = HostRules();
    // With DecodeTransport off, decoding stops after the IP header: addresses are filled, ports
    // are not, and the verdict is Count.
    r.DecodeTransport = false;
    TFrameVerdict v;
    TPacketInfo i = DecodeIP(IPv4({}, Tcp(1, 2, 0x18, TBytes(10, 'x'))), r, &v);
    EXPECT_EQ(v, TFrameVerdict::Count);
    EXPECT_EQ(i.PortSrc, 0);
    EXPECT_EQ(i.AddrSrc, Ip("192.0.2.10"));
}

TEST(FilterRules, IgnoreListDropsEitherDirection) {
    TFindList ignore;
    ignore.Sorted = true;
    ignore.AddSorted(Ip("10.0.0.5"), CompareAddr);
    TDecodeRules r = HostRules();
    // The rules hold the list by pointer. One listed address on either side drops the datagram.
    r.IgnoreList = &ignore;
    TFrameVerdict v;
    DecodeIP(IPv4({.Src = "10.0.0.5", .Dst = "10.0.0.1"}, Tcp(1, 2, 2)), r, &v);
    EXPECT_EQ(v, TFrameVerdict::Drop);
    DecodeIP(IPv4({.Src = "10.0.0.1", .Dst = "10.0.0.5"}, Tcp(1, 2, 2)), r, &v);
    EXPECT_EQ(v, TFrameVerdict::Drop);
    DecodeIP(IPv4({.Src = "10.0.0.6", .Dst = "10.0.0.1"}, Tcp(1, 2, 2)), r, &v);
    EXPECT_EQ(v, TFrameVerdict::Deliver);
}

TEST(FilterRules, LocalNetworkTable) {
    struct TCase {
        const char* Src;
        const char* Dst;
        const char* Mask;
        bool IgnoreLAN;
        TFrameVerdict Expect;
    } cases[] = {
        {"192.168.1.10", "192.168.1.20", "255.255.255.0", true, TFrameVerdict::Drop},
        {"192.168.1.10", "8.8.8.8", "255.255.255.0", true, TFrameVerdict::Deliver},
        {"8.8.8.8", "0.0.0.0", "255.255.255.0", true, TFrameVerdict::Drop},
        {"192.168.1.10", "192.168.1.20", "", true, TFrameVerdict::Deliver},
        {"192.168.1.10", "192.168.1.20", "255.255.255.0", false, TFrameVerdict::Deliver},
        {"192.168.1.10", "192.168.2.20", "255.255.255.0", true, TFrameVerdict::Deliver},
        {"192.168.1.10", "192.168.2.20", "255.255.0.0", true, TFrameVerdict::Drop},
    };
    // Each case starts from fresh rules with only IgnoreLAN and the mask set. The /24 and /16 rows
    // differ only in the mask, an empty mask keeps everything, and a zero destination is dropped
    // under /24.
    for (const auto& c : cases) {
        TDecodeRules r;
        r.IgnoreLAN = c.IgnoreLAN;
        StrToIP(c.Mask, r.InAddrMask);
        TFrameVerdict v;
        DecodeIP(IPv4({.Src = c.Src, .Dst = c.Dst, .Proto = 17}, Udp(1, 2, {})), r, &v);
        EXPECT_EQ(v, c.Expect) << c.Src << " -> " << c.Dst << " mask " << c.Mask;
    }
}

// Malformed or cut datagrams: nothing outside the bytes is read (ASan and the fuzzer check the
// reads; here the decoded result is pinned down).
TEST(RawSocketRule, MalformedDatagramsTable) {
    // 20 + 20 + 10 = 50 bytes; every case below except the cut and empty ones starts from this
    // datagram or one built the same way.
    TBytes normal = IPv4({}, Tcp(1000, 80, 0x18, Bytes("0123456789")));
    TBytes ihl3 = normal;
    ihl3[0] = 0x43;
    TBytes ihl15 = normal;  // 60-byte header claimed, 50 bytes present
    ihl15[0] = 0x4F;
    // Total length 10 claims less than the two headers: DataLen comes out as 10 - 20 - 20 = -30,
    // no bytes are copied, and PacketLen still follows the 50 real bytes.
    TBytes shortTotal = IPv4({.TotalLen = 10}, Tcp(1000, 80, 0x18, Bytes("0123456789")));
    TBytes longTotal = IPv4({.TotalLen = 9000}, Tcp(1000, 80, 0x18, Bytes("0123456789")));
    TBytes farOffset = IPv4({}, Tcp(1000, 80, 0x18, {}, 5));
    // Data offset 15 words: DataLen is 40 - 20 - 60 = -40, and PacketLen is 40 + 14 = 54.
    farOffset[20 + 12] = 0xF0;  // TCP header claims 60 bytes of a 20-byte segment
    TBytes cutTcp = IPv4({}, Tcp(1000, 80, 0x18));
    cutTcp.resize(20 + 10);  // ports there, data offset not
    TBytes cutPorts = cutTcp;
    cutPorts.resize(20 + 3);
    // 20040 bytes claiming 65535: the decoder handles only the first 8004 bytes, giving DataLen
    // 8004 - 40 = 7964 and PacketLen 8018.
    TBytes huge = IPv4({.TotalLen = 65535}, Tcp(1000, 80, 0x10, TBytes(20000, 'h')));

    struct TCase {
        const char* Name;
        TBytes Data;
        TFrameVerdict Verdict;
        int PortDest;
        int DataLen;
        size_t BufLen;
        int PacketLen;
    } cases[] = {
        {"empty", {}, TFrameVerdict::Drop, 0, 0, 0, 0},
        {"19 bytes", TBytes(normal.begin(), normal.begin() + 19), TFrameVerdict::Drop, 0, 0, 0, 0},
        {"header only", TBytes(normal.begin(), normal.begin() + 20), TFrameVerdict::Deliver, 0, 0,
         0, 34},
        {"ihl below 20", ihl3, TFrameVerdict::Deliver, 0, 0, 0, 64},
        {"ihl beyond datagram", ihl15, TFrameVerdict::Deliver, 0, 0, 0, 64},
        {"total length below header", shortTotal, TFrameVerdict::Deliver, 80, -30, 0, 64},
        {"total length beyond bytes", longTotal, TFrameVerdict::Deliver, 80, 10, 10, 64},
        {"tcp data offset beyond segment", farOffset, TFrameVerdict::Deliver, 80, -40, 0, 54},
        {"tcp header cut before data offset", cutTcp, TFrameVerdict::Deliver, 80, 0, 0, 44},
        {"tcp header cut inside ports", cutPorts, TFrameVerdict::Deliver, 0, 0, 0, 37},
        {"beyond the receive buffer", huge, TFrameVerdict::Deliver, 80, 8004 - 40, 8004 - 40,
         8004 + 14},
    };
    // A datagram under 20 bytes is dropped with PacketLen 0; the other cases are delivered with
    // PacketLen taken from the bytes present, not from the header's total length.
    for (const auto& c : cases) {
        TFrameVerdict v;
        TPacketInfo i = DecodeIP(c.Data, HostRules(), &v);
        EXPECT_EQ(v, c.Verdict) << c.Name;
        EXPECT_EQ(i.PortDest, c.PortDest) << c.Name;
        EXPECT_EQ(i.DataLen, c.DataLen) << c.Name;
        EXPECT_EQ(i.DataBuf.size(), c.BufLen) << c.Name;
        EXPECT_EQ(i.PacketLen, c.PacketLen) << c.Name;
    }
}

TEST(RawSocketRule, ReusedRecordStartsZeroed) {
    TPacketInfo i;
    DecodeIPDatagram(IPv4({}, Tcp(1000, 80, 0x18, Bytes("payload"))), HostRules(), i);
    ASSERT_EQ(i.DataBuf, "payload");
    // Decoding into the same record must clear the earlier TCP fields. The ICMP message has no
    // payload but still has DataLen 8, because its header counts as data.
    DecodeIPDatagram(IPv4({.Proto = 1}, Icmp(0)), HostRules(), i);
    EXPECT_EQ(i.PortDest, 0);
    EXPECT_EQ(i.TcpFlags, 0);
    EXPECT_EQ(i.DataLen, 8);
    EXPECT_EQ(i.DataBuf.size(), 8u);
}

// The wire length is passed apart from the captured bytes and becomes PacketLen.
TPacketInfo DecodeEth(const TBytes& f, uint32_t wire, const TDecodeRules& r,
                      TFrameVerdict* verdict = nullptr) {
    TPacketInfo info;
    TFrameVerdict v = DecodeEthernetFrame(f, wire, r, info);
    if (verdict) *verdict = v;
    return info;
}

TDecodeRules AdapterRules() {
    TDecodeRules r;
    // SourceHardwareAddress marks a frame as sent when its Ethernet source equals AdapterMac;
    // InAddr stays unset.
    r.SentBy = TSentBy::SourceHardwareAddress;
    r.AdapterMac = cHostMac;
    return r;
}

TEST(EthernetRule, IPv4FrameDecodesLikeTheRawSocketPlusHardwareAddresses) {
    TBytes f = Ether(cHostMac, cPeerMac, 0x0800, IPv4({}, Tcp(51000, 80, 0x18, Bytes("abc"))));
    TFrameVerdict v;
    TPacketInfo i = DecodeEth(f, 1514, AdapterRules(), &v);
    EXPECT_EQ(v, TFrameVerdict::Deliver);
    EXPECT_EQ(i.PacketLen, 1514);  // the length on the wire
    EXPECT_EQ(i.EtherSrc, cPeerMac);
    EXPECT_EQ(i.EtherDest, cHostMac);
    EXPECT_EQ(i.EtherProto, 0x0800);
    EXPECT_FALSE(i.SendFlag);
    EXPECT_EQ(i.PortDest, 80);
    EXPECT_EQ(i.DataBuf, "abc");

    TBytes back = Ether(cPeerMac, cHostMac, 0x0800, IPv4({}, Tcp(80, 51000, 0x10)));
    // The reverse frame comes from cHostMac and is marked sent by its hardware address alone.
    EXPECT_TRUE(DecodeEth(back, 54, AdapterRules()).SendFlag);
}

TEST(EthernetRule, SentFlagRules) {
    TBytes fromHost = Ether(cPeerMac, cHostMac, 0x0806, TBytes(28, 1));
    TBytes zeroSrc =
        Ether(cPeerMac, TMacAddr{}, 0x0800, IPv4({.Src = "198.51.100.1"}, Tcp(80, 1, 0x10)));
    // With a zero AdapterMac, a frame whose source MAC is also zero is not marked: the hardware
    // rule needs a known address.
    TDecodeRules unknownMac = AdapterRules();
    unknownMac.AdapterMac = {};
    EXPECT_TRUE(DecodeEth(fromHost, 42, AdapterRules()).SendFlag);
    EXPECT_FALSE(DecodeEth(zeroSrc, 54, unknownMac).SendFlag);  // unknown MAC marks nothing
    // Default rules compare IP addresses: zeroSrc's IPv4 source equals InAddr and is marked sent.
    TDecodeRules replay;
    replay.InAddr = Ip("198.51.100.1");
    EXPECT_TRUE(DecodeEth(zeroSrc, 54, replay).SendFlag);    // by source address
    EXPECT_FALSE(DecodeEth(fromHost, 42, replay).SendFlag);  // non-IP: no address to compare
}

TEST(EthernetRule, NonIPFrames) {
    TBytes arp =
        Ether(TMacAddr{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, cPeerMac, 0x0806, TBytes(28, 7));
    // 14 + 28 = 42 bytes captured; the wire length of 60 passed below becomes PacketLen and does
    // not change DataLen.
    ASSERT_EQ(arp.size(), 42u);
    TFrameVerdict v;
    TPacketInfo i = DecodeEth(arp, 60, AdapterRules(), &v);
    EXPECT_EQ(v, TFrameVerdict::Deliver);
    EXPECT_EQ(i.EtherProto, 0x0806);
    EXPECT_EQ(i.DataLen, 28);
    EXPECT_EQ(i.DataBuf, std::string(28, 7));
    EXPECT_EQ(i.AddrSrc, 0u);
    EXPECT_EQ(i.ProtoType, 0);

    TDecodeRules ignoreData = AdapterRules();
    ignoreData.IgnoreData = true;  // non-IP payloads are copied whatever IgnoreData says
    EXPECT_EQ(DecodeEth(arp, 42, ignoreData).DataBuf.size(), 28u);

    TDecodeRules ignoreNonIP = AdapterRules();
    ignoreNonIP.IgnoreNonIP = true;
    DecodeEth(arp, 42, ignoreNonIP, &v);
    EXPECT_EQ(v, TFrameVerdict::Drop);

    TBytes bare = Ether(cPeerMac, cHostMac, 0x86DD, {});
    DecodeEth(bare, 14, AdapterRules(), &v);
    EXPECT_EQ(v, TFrameVerdict::Count);  // counted, not delivered
}

TEST(EthernetRule, MalformedFramesTable) {
    // A 1514-byte frame, 14 + 20 + 20 + 1460, with a matching total length of 1500.
    TBytes tcp = Ether(cHostMac, cPeerMac, 0x0800,
                       IPv4({.TotalLen = 1500}, Tcp(51000, 80, 0x10, TBytes(1460, 'A'))));
    // The datagram is 40 bytes, so its total length ends 54 bytes into the frame and the 6 padding
    // bytes must not become payload.
    TBytes padded = Ether(cHostMac, cPeerMac, 0x0800, IPv4({}, Tcp(51000, 80, 0x02)));
    padded.resize(60, 0xEE);  // Ethernet padding after a 40-byte datagram
    struct TCase {
        const char* Name;
        TBytes Frame;
        uint32_t Wire;
        TFrameVerdict Verdict;
        int DataLen;
        size_t BufLen;
    } cases[] = {
        {"zero wire length", tcp, 0, TFrameVerdict::Drop, 0, 0},
        {"empty capture", {}, 60, TFrameVerdict::Drop, 0, 0},
        {"13 bytes", TBytes(tcp.begin(), tcp.begin() + 13), 60, TFrameVerdict::Drop, 0, 0},
        {"ip header cut", TBytes(tcp.begin(), tcp.begin() + 33), 1514, TFrameVerdict::Drop, 0, 0},
        {"total length beyond capture", TBytes(tcp.begin(), tcp.begin() + 100), 1514,
         TFrameVerdict::Deliver, 46, 46},
        {"snap length 68", TBytes(tcp.begin(), tcp.begin() + 68), 1514, TFrameVerdict::Deliver, 14,
         14},
        {"padding is no payload", padded, 60, TFrameVerdict::Deliver, 0, 0},
        {"wire length above int32", TBytes(tcp.begin(), tcp.begin() + 60), 0xFFFFFFFFu,
         TFrameVerdict::Deliver, 6, 6},
    };
    for (const auto& c : cases) {
        TFrameVerdict v;
        TPacketInfo i = DecodeEth(c.Frame, c.Wire, AdapterRules(), &v);
        EXPECT_EQ(v, c.Verdict) << c.Name;
        EXPECT_EQ(i.DataLen, c.DataLen) << c.Name;
        EXPECT_EQ(i.DataBuf.size(), c.BufLen) << c.Name;
        // Only delivered records are checked; a wire length of 0xFFFFFFFF must still give a
        // positive PacketLen.
        if (c.Verdict != TFrameVerdict::Drop) {
            EXPECT_GT(i.PacketLen, 0) << c.Name;
        }
    }
}

TEST(EthernetRule, IgnoreDataComputesTheLengthWithoutCopy) {
    TDecodeRules r = AdapterRules();
    r.IgnoreData = true;
    // A 68-byte frame with 14 payload bytes: DataLen is 68 - 54 = 14, while nothing is copied.
    TBytes f = Ether(cHostMac, cPeerMac, 0x0800, IPv4({}, Tcp(51000, 80, 0x18, TBytes(14, 'x'))));
    TPacketInfo i = DecodeEth(f, 68, r);
    EXPECT_EQ(i.DataLen, 14);
    EXPECT_TRUE(i.DataBuf.empty());
}

}  // namespace
}  // namespace quarvel
