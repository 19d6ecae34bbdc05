#pragma once
// What the service remembers about one active remote address.
//
// The memory of one entry is bounded however long the address stays active: the port list
// stops at the length the port-scan check needs, only the latest request texts are kept, and
// the request-text signatures are remembered as the set of rows some request text has matched
// (signatures hold no line breaks, so a row occurs in the joined texts exactly when it occurs
// in one of them).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "detect/inline_text.h"

namespace quarvel {

// Distinct destination ports in first-seen order, kept inline (one cache line, no allocation).
class TPortList {
  public:
    // The port-scan check fires at more than 30 distinct ports; later ports add nothing.
    static constexpr size_t cMaxPorts = 31;

    size_t size() const { return FCount; }
    bool empty() const { return FCount == 0; }
    uint16_t operator[](size_t i) const { return FPorts[i]; }
    // Appends the port when it is new and the list is not full; true when appended.
    bool Add(uint16_t port);
    // The ports as decimal texts.
    std::vector<std::string> Texts() const;
    // The ports joined by commas.
    std::string Text() const;

  private:
    std::array<uint16_t, cMaxPorts> FPorts{};
    uint8_t FCount = 0;
};

struct TSourceIP {
    static constexpr size_t cMaxPorts = TPortList::cMaxPorts;
    // Request texts are kept for diagnosis only (detection remembers matched rows instead): the
    // latest two, each cut to its first characters, so 100,000 active sources stay affordable.
    static constexpr size_t cMaxRequestTexts = 2;
    static constexpr size_t cMaxRequestTextLength = 128;
    // The user-agent rule reads at most this many characters.
    static constexpr size_t cMaxUserAgentLength = 255;

    explicit TSourceIP(std::string ip);

    // What every packet of the source reads or writes comes first.
    std::string IP;
    TDateTime LastAccess{};
    TDateTime InvaliDate{};
    TPortList Ports;  // distinct destination ports, first seen first
    bool Blocked = false;
    bool SmellyBotscan = false;
    bool SmellyPortscan = false;
    bool SmellyExploit = false;
    // Bit n set: request-text signature row n has occurred in a request text of this entry.
    uint32_t MatchedRequestRows = 0;
    int32_t Connects_RDP = 0;
    int32_t Connects_FTP = 0;
    int32_t Connects_Mail = 0;
    int32_t Connects_SMTP = 0;
    int32_t Connects_MYSQL = 0;
    TDateTime FirstAccess{};
    // The user agent of the latest GET that named one; taken from the lower-cased payload.
    TInlineText<cMaxUserAgentLength> UserAgent;
    // The latest request texts with their times (URLs.Time(i)), oldest first.
    TTextTail<cMaxRequestTexts, cMaxRequestTextLength> URLs;
    TDateTime UnblockDate{};
    TDateTime LastConnect_RDP{};
    TDateTime LastConnect_FTP{};
    TDateTime LastConnect_Mail{};
    TDateTime LastConnecT_SMTP{};
    TDateTime LastConnect_MYSQL{};

    // Appends the port when it is new and the list is not full; true when appended.
    bool AddPort(int32_t port);
    // What the bad-bot check matches: the user agent in lower case, which it already is.
    std::string_view UserAgentLower() const { return UserAgent.view(); }
    // The ports joined by commas.
    std::string PortsText() const;
};

}  // namespace quarvel
