#include "capture/frame_decoder.h"

#include <algorithm>
#include <limits>

#include "capture/packet_names.h"

namespace quarvel {
namespace {

constexpr uint8_t cProtoICMP = 1;
constexpr uint8_t cProtoTCP = 6;
constexpr uint8_t cProtoUDP = 17;
constexpr int cUdpHeaderLen = 8;

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Network-order value with the first octet in the lowest byte, independent of host endianness.
inline uint32_t NetAddr(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int32_t ClampLen(uint64_t n) {
    return static_cast<int32_t>(std::min<uint64_t>(n, std::numeric_limits<int32_t>::max()));
}

// Reads addresses and protocol of an IPv4 header (at least cIPv4MinHeaderLen bytes).
void ReadIPv4Header(std::span<const uint8_t> ip, TPacketInfo& info) {
    info.AddrSrc = NetAddr(ip.data() + 12);
    info.AddrDest = NetAddr(ip.data() + 16);
    info.ProtoType = ip[9];
}

bool IsIgnored(const TPacketInfo& info, const TDecodeRules& rules) {
    if (rules.IgnoreList && !rules.IgnoreList->Empty() &&
        (rules.IgnoreList->Contains(info.AddrSrc, CompareAddr) ||
         rules.IgnoreList->Contains(info.AddrDest, CompareAddr)))
        return true;
    if (rules.InAddrMask != 0 && rules.IgnoreLAN &&
        ((rules.InAddrMask & info.AddrSrc) == (rules.InAddrMask & info.AddrDest) ||
         info.AddrDest == 0))
        return true;
    return false;
}

// Ports, flags, ICMP type and payload of an IPv4 datagram. ip holds the captured bytes;
// limit is the end of the datagram's data as both rules bound it (at most ip.size()).
void DecodeTransport(std::span<const uint8_t> ip, int limit, const TDecodeRules& rules,
                     TPacketInfo& info) {
    const int len = ClampLen(ip.size());
    const int hl = GetIPHeaderLen(ip);
    // A header length below the minimum is a malformed header (the IP stack discards it): what
    // follows it cannot be trusted as a transport header, so only addresses and protocol count.
    if (hl < cIPv4MinHeaderLen) return;
    int offset;
    switch (info.ProtoType) {
        case cProtoICMP:
            if (hl < len) info.IcmpType = ip[hl];
            offset = hl;
            break;
        case cProtoTCP:
            if (hl + 4 <= len) {
                info.PortSrc = Be16(ip.data() + hl);
                info.PortDest = Be16(ip.data() + hl + 2);
            }
            // Without the data-offset byte the payload start is unknown: no payload.
            if (hl + 13 > len) return;
            if (hl + 14 <= len) info.TcpFlags = Be16(ip.data() + hl + 12);
            offset = hl + GetTCPHeaderLen(ip.subspan(static_cast<size_t>(hl)));
            break;
        case cProtoUDP:
            if (hl + 4 <= len) {
                info.PortSrc = Be16(ip.data() + hl);
                info.PortDest = Be16(ip.data() + hl + 2);
            }
            offset = hl + cUdpHeaderLen;
            break;
        default:
            return;
    }
    info.DataLen = limit - offset;
    // limit never exceeds the captured bytes, so a positive DataLen lies inside them.
    if (info.DataLen > 0 && !rules.IgnoreData)
        info.DataBuf.assign(reinterpret_cast<const char*>(ip.data() + offset),
                            static_cast<size_t>(info.DataLen));
}

}  // namespace

// ResetPacketInfo names every field; a field added to TPacketInfo must be added there too.
static_assert(sizeof(TPacketInfo) == 88 || sizeof(void*) != 8, "reset the new TPacketInfo field");

void ResetPacketInfo(TPacketInfo& info) {
    // Field by field, so the payload buffer keeps its capacity for the next packet.
    info.PacketLen = 0;
    info.EtherProto = 0;
    info.EtherSrc = {};
    info.EtherDest = {};
    info.AddrSrc = 0;
    info.AddrDest = 0;
    info.PortSrc = 0;
    info.PortDest = 0;
    info.ProtoType = 0;
    info.TcpFlags = 0;
    info.SendFlag = false;
    info.IcmpType = 0;
    info.DataLen = 0;
    info.DataBuf.clear();
    info.PacketDT = {};
}

TFrameVerdict DecodeIPDatagram(std::span<const uint8_t> datagram, const TDecodeRules& rules,
                               TPacketInfo& info) {
    ResetPacketInfo(info);
    if (datagram.size() > static_cast<size_t>(cRawSocketBufferSize))
        datagram = datagram.first(cRawSocketBufferSize);
    // Too short to hold the addresses: malformed, neither counted nor delivered.
    if (datagram.size() < static_cast<size_t>(cIPv4MinHeaderLen)) return TFrameVerdict::Drop;
    const int n = static_cast<int>(datagram.size());
    info.PacketLen = n + cEtherHeaderLen;
    info.EtherProto = cEtherTypeIPv4;
    ReadIPv4Header(datagram, info);
    info.SendFlag = info.AddrSrc == rules.InAddr;
    if (IsIgnored(info, rules)) return TFrameVerdict::Drop;
    if (!rules.DecodeTransport) return TFrameVerdict::Count;
    // The total length is trusted only up to the bytes actually received.
    DecodeTransport(datagram, std::min<int>(Be16(datagram.data() + 2), n), rules, info);
    return TFrameVerdict::Deliver;
}

TFrameVerdict DecodeEthernetFrame(std::span<const uint8_t> frame, uint32_t wireLen,
                                  const TDecodeRules& rules, TPacketInfo& info) {
    ResetPacketInfo(info);
    info.PacketLen = ClampLen(wireLen);
    if (info.PacketLen <= 0) return TFrameVerdict::Drop;
    // A capture shorter than the Ethernet header has no type or addresses: malformed.
    if (frame.size() < static_cast<size_t>(cEtherHeaderLen)) return TFrameVerdict::Drop;
    const uint8_t* f = frame.data();
    info.EtherProto = Be16(f + 12);
    std::copy(f + 6, f + 12, info.EtherSrc.begin());
    std::copy(f, f + 6, info.EtherDest.begin());
    if (rules.SentBy == TSentBy::SourceHardwareAddress)
        info.SendFlag = rules.AdapterMac != TMacAddr{} && info.EtherSrc == rules.AdapterMac;
    const int payloadLen = ClampLen(frame.size() - cEtherHeaderLen);

    if (info.EtherProto == cEtherTypeIPv4) {
        std::span<const uint8_t> ip = frame.subspan(cEtherHeaderLen);
        if (ip.size() < static_cast<size_t>(cIPv4MinHeaderLen)) return TFrameVerdict::Drop;
        ReadIPv4Header(ip, info);
        if (rules.SentBy == TSentBy::SourceAddress) info.SendFlag = info.AddrSrc == rules.InAddr;
        if (IsIgnored(info, rules)) return TFrameVerdict::Drop;
        if (!rules.DecodeTransport) return TFrameVerdict::Count;
        DecodeTransport(ip, std::min<int>(Be16(ip.data() + 2), payloadLen), rules, info);
        return TFrameVerdict::Deliver;
    }

    if (rules.IgnoreNonIP) return TFrameVerdict::Drop;
    if (!rules.DecodeTransport) return TFrameVerdict::Count;
    info.DataLen = payloadLen;
    if (info.DataLen <= 0) return TFrameVerdict::Count;
    info.DataBuf.assign(reinterpret_cast<const char*>(f + cEtherHeaderLen),
                        static_cast<size_t>(info.DataLen));
    return TFrameVerdict::Deliver;
}

}  // namespace quarvel
