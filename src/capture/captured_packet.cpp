#include "capture/captured_packet.h"

#include <exception>

#include "capture/frame_decoder.h"
#include "capture/packet_names.h"
#include "capture/service_names.h"
#include "common/log.h"
#include "common/text.h"

namespace quarvel {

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
        p.SourceIP = IPToStr(info.AddrSrc);
        p.FromServer = info.SendFlag;
        p.SourcePort = info.PortSrc;
        p.DestIP = IPToStr(info.AddrDest);
        p.DestPort = info.PortDest;
        p.Turned = false;
        p.Flags = GetTcpFlagsText(static_cast<uint8_t>(info.TcpFlags & 0xFF));
        p.Protocol = GetIPProtoName(info.ProtoType);
        p.PacketLen = info.PacketLen;
        p.DataRawLen = info.DataLen;
        if (info.DataLen > 0) {
            p.DataRaw = info.DataBuf;
            p.DataRawLower = info.DataBuf;
            LowerAsciiInPlace(p.DataRawLower);
            p.DataRawAsBytes = info.DataBuf;
        }
    } catch (const std::exception& e) {
        WriteDebug("TCapturedPacket", "BuildCapturedPacket", e.what());
    }
    try {
        if (info.EtherProto == cEtherTypeIPv4) {
            if (info.ProtoType == 1)
                p.Service = GetICMPTypeName(info.IcmpType);
            else
                p.Service = GetServiceNameLower(info.PortSrc, info.PortDest);
        } else {
            p.SourceIP = MacToStr(info.EtherSrc);
            p.DestIP = MacToStr(info.EtherDest);
            p.Protocol = GetEtherProtoName(info.EtherProto);
        }
    } catch (const std::exception& e) {
        WriteDebug("TCapturedPacket", "BuildCapturedPacket", e.what());
    }
}

TCapturedPacket BuildCapturedPacket(const TPacketInfo& info) {
    TCapturedPacket p;
    BuildCapturedPacket(info, p);
    return p;
}

}  // namespace quarvel
