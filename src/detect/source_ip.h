#pragma once
// What the service remembers about one active remote address.

#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"

namespace quarvel {

struct TSourceIP {
    explicit TSourceIP(std::string ip);

    std::string IP;
    std::string UserAgent;
    std::string UserAgentLower;
    std::vector<std::string> Ports;
    std::vector<std::string> URLs;
    std::vector<std::string> URLsTime;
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
};

}  // namespace quarvel
