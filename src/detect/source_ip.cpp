#include "detect/source_ip.h"

#include "common/log.h"

namespace quarvel {

TSourceIP::TSourceIP(std::string ip) : IP(std::move(ip)) {
    FirstAccess = LastAccess = Now();
    InvaliDate = FirstAccess + std::chrono::seconds(60);
    LogText("SourceIP " + IP + " added");
}

}  // namespace quarvel
