#pragma once
// Pure decoding of captured bytes into TPacketInfo, with the monitors' filter rules. No I/O, no
// clock: the monitors, the tests and the fuzzer call these directly. Every read is bounded by
// the captured bytes, whatever the headers claim.

#include <cstdint>
#include <span>

#include "capture/find_list.h"
#include "capture/packet.h"

namespace quarvel {

inline constexpr uint16_t cEtherTypeIPv4 = 0x0800;
inline constexpr int cEtherHeaderLen = 14;
inline constexpr int cIPv4MinHeaderLen = 20;
// The raw-socket monitor's receive buffer; datagram bytes beyond it are not read.
inline constexpr int cRawSocketBufferSize = 8004;

// What a monitor does with a decoded packet.
enum class TFrameVerdict : uint8_t {
    Drop,     // malformed, ignored address, local traffic or unwanted non-IP: not counted
    Count,    // counted only (no handler, or a non-IP frame without payload)
    Deliver,  // counted and handed to OnPacketEvent
};

// How an Ethernet frame is found to be sent by this host.
enum class TSentBy : uint8_t {
    SourceAddress,          // IPv4 source equals InAddr (raw socket, replay of a file)
    SourceHardwareAddress,  // source hardware address equals AdapterMac (live adapter)
};

// The settings the decoders apply, taken from a monitor when it starts.
struct TDecodeRules {
    uint32_t InAddr = 0;      // the monitored address (network order)
    uint32_t InAddrMask = 0;  // local-network mask; 0 = none
    bool IgnoreLAN = false;
    bool IgnoreData = false;
    bool IgnoreNonIP = false;
    // A handler is set: decode ports, flags and payload (otherwise count only).
    bool DecodeTransport = true;
    const TFindList* IgnoreList = nullptr;
    TSentBy SentBy = TSentBy::SourceAddress;
    // The adapter's hardware address; a zero address (unknown) marks no frame as sent.
    TMacAddr AdapterMac{};
};

// Clears info as a zero-filled record, keeping the payload buffer's capacity for reuse.
void ResetPacketInfo(TPacketInfo& info);

// Raw-socket rule: one IPv4 datagram, IP header first, datagram.size() bytes received (at most
// cRawSocketBufferSize). PacketDT is left for the caller.
TFrameVerdict DecodeIPDatagram(std::span<const uint8_t> datagram, const TDecodeRules& rules,
                               TPacketInfo& info);

// Packet-driver rule: one Ethernet frame of which frame.size() bytes were captured and wireLen
// bytes were on the wire. PacketDT is left for the caller.
TFrameVerdict DecodeEthernetFrame(std::span<const uint8_t> frame, uint32_t wireLen,
                                  const TDecodeRules& rules, TPacketInfo& info);

}  // namespace quarvel
