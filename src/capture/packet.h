#pragma once
// The two packet records: TPacketInfo, the header-level record a capture monitor delivers, and
// TCapturedPacket, the decoded packet every check and the blocker receive by value.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"

namespace quarvel {

using TMacAddr = std::array<uint8_t, 6>;

struct TPacketInfo {
    int32_t PacketLen = 0;
    uint16_t EtherProto = 0;
    TMacAddr EtherSrc{};
    TMacAddr EtherDest{};
    uint32_t AddrSrc = 0;   // network byte order: first octet in the lowest byte
    uint32_t AddrDest = 0;  // network byte order
    int32_t PortSrc = 0;
    int32_t PortDest = 0;
    uint8_t ProtoType = 0;
    uint16_t TcpFlags = 0;
    bool SendFlag = false;
    uint8_t IcmpType = 0;
    int32_t DataLen = 0;
    std::string DataBuf;
    TDateTime PacketDT{};
};

class TMonitor;
// Called once per accepted packet, on the monitor's receive thread.
using TPacketEvent = std::function<void(TMonitor& sender, const TPacketInfo& info)>;

struct TCapturedPacket {
    int32_t ID_TRAFFIC = 0;
    int32_t PacketType = 0;
    std::string Time;
    std::string Protocol;
    std::string Flags;
    int32_t PacketLen = 0;
    std::string SourceIP;
    int32_t SourcePort = 0;
    std::string DestIP;
    int32_t DestPort = 0;
    bool FromServer = false;
    bool Turned = false;
    std::string Service;
    std::string DataCleaned;
    int32_t DataRawLen = 0;
    std::string DataRaw;
    std::string DataRawLower;
    std::string DataRawAsBytes;
    std::string DataRawAsBytesStr;
};

}  // namespace quarvel
