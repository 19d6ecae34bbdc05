#pragma once
// What the service remembers about one active remote address.
//
// The memory of one entry is bounded however long the address stays active: the port list
// stops at the length the port-scan check needs, only the latest request texts are kept, and
// the request-text signatures are remembered as the set of rows some request text has matched
// (signatures hold no line breaks, so a row occurs in the joined texts exactly when it occurs
// in one of them).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace quarvel {

struct TSourceIP {
    // The port-scan check fires at more than 30 distinct ports; later ports add nothing.
    static constexpr size_t cMaxPorts = 31;
    // Request texts kept for display and diagnosis; detection does not need older ones.
    static constexpr size_t cMaxRequestTexts = 8;

    explicit TSourceIP(std::string ip);

    std::string IP;
    std::string UserAgent;
    std::string UserAgentLower;
    std::vector<std::string> Ports;  // distinct destination ports, first seen first
    std::vector<std::string> URLs;   // the latest request texts, oldest first
    std::vector<TDateTime> URLsTime;  // time of each URLs entry
    // Bit n set: request-text signature row n has occurred in a request text of this entry.
    uint32_t MatchedRequestRows = 0;
    TDateTime FirstAccess{};
    TDateTime LastAccess{};
    TDateTime InvaliDate{};
    bool Blocked = false;
    TDateTime UnblockDate{};
    bool SmellyBotscan = false;
    bool SmellyPortscan = false;
    bool SmellyExploit = false;
    int32_t Connects_RDP = 0;
    TDateTime LastConnect_RDP{};
    int32_t Connects_FTP = 0;
    TDateTime LastConnect_FTP{};
    int32_t Connects_Mail = 0;
    TDateTime LastConnect_Mail{};
    int32_t Connects_SMTP = 0;
    TDateTime LastConnecT_SMTP{};
    int32_t Connects_MYSQL = 0;
    TDateTime LastConnect_MYSQL{};

    // Appends the port when it is new and the list is not full; true when appended.
    bool AddPort(int32_t port);
    // Appends a request text with its time, dropping the oldest beyond cMaxRequestTexts.
    void AddRequestText(std::string text, TDateTime when);
    // The ports joined by commas.
    std::string PortsText() const;
};

}  // namespace quarvel
