#pragma once
// Constant name tables and the small text conversions of packet fields: addresses, protocol,
// ICMP-type and TCP-flag names, header lengths and the packet time text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "capture/packet.h"
#include "common/clock.h"

namespace quarvel {

struct TEtherProto {
    uint16_t iType;
    std::string_view iName;
};

struct TIPProto {
    uint8_t iType;
    std::string_view iName;
};

struct TWellKnownSvc {
    int32_t port;
    std::string_view svc;
};

extern const std::span<const TEtherProto> EtherProtoTable;
extern const std::span<const TIPProto> IPProtoTable;
// The well-known services in their lookup order (first match wins).
extern const std::span<const TWellKnownSvc> WellKnownSvcTable;

// "%d.%d.%d.%d"; the first octet is the lowest byte of the network-order value.
std::string IPToStr(uint32_t addr);
// Same text written into out, reusing its buffer.
void IPToStrTo(uint32_t addr, std::string& out);
// Lenient dotted-quad parsing ("192.168.001.010" is accepted); false leaves addr 0.
bool StrToIP(std::string_view text, uint32_t& addr);
// Six lower-case two-digit hex groups joined by dashes.
std::string MacToStr(const TMacAddr& mac);

// Table name, else four upper-case hex digits.
std::string GetEtherProtoName(uint16_t type);
// Table name, else the decimal number.
std::string_view GetIPProtoName(uint8_t proto);
// Table name, else "UNKNOWN".
std::string_view GetICMPTypeName(uint8_t type);
// Letters F S R P A U E C for the set bits of the TCP flag byte, in that order.
std::string GetTcpFlagsText(uint8_t flags);
// Same text written into out, reusing its buffer.
void GetTcpFlagsTextTo(uint8_t flags, std::string& out);

// Local time as "hh:nn:ss:zzz".
std::string FormatPacketTime(TDateTime t);
// Same text written into out (12 characters), for callers that reuse a buffer.
void FormatPacketTimeTo(TDateTime t, std::string& out);

// (first byte & 0x0F) * 4 of an IPv4 header; 0 when the byte is not there.
int GetIPHeaderLen(std::span<const uint8_t> ipHeader);
// (byte 12 >> 4) * 4 of a TCP header; 0 when the byte is not there.
int GetTCPHeaderLen(std::span<const uint8_t> tcpHeader);

}  // namespace quarvel
