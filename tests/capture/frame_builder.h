/*
 * Test helpers that assemble Ethernet frames, IPv4 headers and TCP, UDP and ICMP segments as byte
 * vectors, each layer wrapping the one built inside it, as in Ether(..., IPv4(spec, Tcp(...))).
 * Multi-byte header fields are written big-endian, while addresses are parsed with StrToIP and
 * written byte by byte starting with the low byte of the parsed value. Checksums stay zero. The
 * spec fields and parameters let tests build inconsistent headers on purpose.
 */
#pragma once
// Builds Ethernet frames and IPv4 datagrams byte by byte for the decoder tests.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "capture/packet_names.h"

namespace quarvel::testing {

using TBytes = std::vector<uint8_t>;

inline uint32_t Ip(std::string_view text) {
    uint32_t a = 0;
    StrToIP(text, a);
    return a;
}

inline void PutBe16(TBytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline TBytes Bytes(std::string_view s) {
    return TBytes(s.begin(), s.end());
}

struct TIpSpec {
    std::string Src = "192.0.2.10";
    std::string Dst = "198.51.100.1";
    uint8_t Proto = 6;
    int Ihl = 5;                         // header length in 32-bit words
    std::optional<uint16_t> TotalLen{};  // default: the real length
};

inline TBytes IPv4(const TIpSpec& s, const TBytes& transport) {
    // The buffer is at least 20 bytes even when Ihl is lower, but byte 0 still carries the given
    // Ihl, so a header can claim fewer than 20 bytes; byte 0 keeps only the low 4 bits of Ihl,
    // while the buffer size uses the full value.
    const int hl = std::max(s.Ihl, 5) * 4;
    TBytes b(static_cast<size_t>(hl), 0);
    b[0] = static_cast<uint8_t>(0x40 | (s.Ihl & 0x0F));
    // By default the total length is the header plus the transport bytes; TotalLen overrides it so
    // a datagram can claim to be shorter or longer than its bytes.
    PutBe16(b, 2, s.TotalLen.value_or(static_cast<uint16_t>(hl + transport.size())));
    b[8] = 64;
    b[9] = s.Proto;
    uint32_t src = Ip(s.Src), dst = Ip(s.Dst);
    for (int i = 0; i < 4; ++i) {
        b[12 + i] = static_cast<uint8_t>(src >> (8 * i));
        b[16 + i] = static_cast<uint8_t>(dst >> (8 * i));
    }
    b.insert(b.end(), transport.begin(), transport.end());
    return b;
}

inline TBytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags, const TBytes& payload = {},
                  int dataOffsetWords = 5) {
    TBytes b(20, 0);
    PutBe16(b, 0, sport);
    PutBe16(b, 2, dport);
    // The data offset goes in the high nibble of byte 12 and the flags in byte 13. Offsets above 5
    // add zero option bytes, capped at 15 words (60 bytes); a smaller offset is written as given
    // while the full 20-byte header stays.
    b[12] = static_cast<uint8_t>(dataOffsetWords << 4);
    b[13] = flags;
    if (dataOffsetWords > 5) b.resize(static_cast<size_t>(std::min(dataOffsetWords, 15) * 4), 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline TBytes Udp(uint16_t sport, uint16_t dport, const TBytes& payload) {
    TBytes b(8, 0);
    PutBe16(b, 0, sport);
    PutBe16(b, 2, dport);
    // The UDP length counts the 8-byte header as well as the payload.
    PutBe16(b, 4, static_cast<uint16_t>(8 + payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline TBytes Icmp(uint8_t type, const TBytes& payload = {}) {
    // An 8-byte header with the type in byte 0 and a zero checksum; the payload follows it
    // directly.
    TBytes b{type, 0, 0, 0, 0, 1, 0, 1};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline const TMacAddr cHostMac{0x02, 0, 0, 0, 0, 0x01};
inline const TMacAddr cPeerMac{0x02, 0, 0, 0, 0, 0x02};

inline TBytes Ether(const TMacAddr& dst, const TMacAddr& src, uint16_t type,
                    const TBytes& payload) {
    // Destination, then source, then the type big-endian: 14 bytes before the payload.
    TBytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    b.push_back(static_cast<uint8_t>(type >> 8));
    b.push_back(static_cast<uint8_t>(type));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

}  // namespace quarvel::testing
