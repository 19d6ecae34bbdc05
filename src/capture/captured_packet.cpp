/*
 * Maps a decoded TPacketInfo onto the text and byte fields of a TCapturedPacket, reusing the
 * target record's buffers. Two guarded stages run in turn: the first fills time, IPv4 address
 * text, ports, flags, protocol name and payload copies; the second adds an ICMP or service name
 * for IPv4, or replaces the address and protocol text with hardware addresses and the Ethernet
 * type name.
 */
#include "capture/captured_packet.h"

#include <exception>

#include "capture/frame_decoder.h"
#include "capture/packet_names.h"
#include "capture/service_names.h"
#include "common/log.h"
#include "common/text.h"

namespace quarvel {

// The variable fields are cleared first, so a throw part-way through cannot leave a previous
// packet's payload or service text in a reused record.
void BuildCapturedPacket(const TPacketInfo& info, TCapturedPacket& p) {
    p.ID_TRAFFIC = 0;
    p.PacketType = 0;
    p.DataCleaned.clear();
    p.Service.clear();
    p.DataRaw.clear();
    p.DataRawLower.clear();
    p.DataRawAsBytes.clear();
    p.DataRawAsBytesStr.clear();
    try {
        FormatPacketTimeTo(info.PacketDT, p.Time);
        IPToStrTo(info.AddrSrc, p.SourceIP);
        p.FromServer = info.SendFlag;
        p.SourcePort = info.PortSrc;
        IPToStrTo(info.AddrDest, p.DestIP);
        p.DestPort = info.PortDest;
        p.Turned = false;
        // TcpFlags holds the 16 bits of data offset and flags, so only the low byte is named, e.g.
        // 0x5018 gives 0x18.
        GetTcpFlagsTextTo(static_cast<uint8_t>(info.TcpFlags & 0xFF), p.Flags);
        p.Protocol = GetIPProtoName(info.ProtoType);
        p.PacketLen = info.PacketLen;
        p.DataRawLen = info.DataLen;
        // If IgnoreData left DataBuf empty while DataLen is positive, the three copies come out
        // empty.
        if (info.DataLen > 0) {
            p.DataRaw = info.DataBuf;
            LowerAsciiTo(info.DataBuf, p.DataRawLower);
            p.DataRawAsBytes = info.DataBuf;
        }
    } catch (const std::exception& e) {
        WriteDebug("TCapturedPacket", "BuildCapturedPacket", e.what());
    }
    try {
        if (info.EtherProto == cEtherTypeIPv4) {
            // Protocol 1 is ICMP and is named by its type; other IPv4 protocols get the port-based
            // service name in lower case.
            if (info.ProtoType == 1)
                p.Service = GetICMPTypeName(info.IcmpType);
            else
                GetServiceNameLower(info.PortSrc, info.PortDest, p.Service);
        } else {
            // Non-IPv4 records have no IPv4 addresses, so the address fields show hardware
            // addresses instead.
            p.SourceIP = MacToStr(info.EtherSrc);
            p.DestIP = MacToStr(info.EtherDest);
            p.Protocol = GetEtherProtoName(info.EtherProto);
        }
    } catch (const std::exception& e) {
        WriteDebug("TCapturedPacket", "BuildCapturedPacket", e.what());
    }
}

// This overload suits callers with no record to reuse.
TCapturedPacket BuildCapturedPacket(const TPacketInfo& info) {
    TCapturedPacket p;
    BuildCapturedPacket(info, p);
    return p;
}

}  // namespace quarvel
