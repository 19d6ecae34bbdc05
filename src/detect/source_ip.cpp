/*
 * Builds remote-address entries and keeps each entry's distinct destination ports in a fixed
 * inline list, with comma-joined text for log lines and detection texts.
 */
#include "detect/source_ip.h"

#include "common/log.h"
#include "common/text.h"

namespace quarvel {

TSourceIP::TSourceIP(std::string ip) : IP(std::move(ip)) {
    // The source table overwrites these times with its own clock and lifetime when it creates an
    // entry.
    FirstAccess = LastAccess = Now();
    InvaliDate = FirstAccess + std::chrono::seconds(60);
    if (LogEnabled()) LogText("SourceIP " + IP + " added");
}

bool TPortList::Add(uint16_t port) {
    // A linear scan over at most 31 ports. A known port returns false before the full-list test,
    // so a repeat and an overflow both leave the list unchanged.
    for (size_t i = 0; i < FCount; ++i)
        if (FPorts[i] == port) return false;
    if (FCount >= cMaxPorts) return false;
    FPorts[FCount++] = port;
    return true;
}

std::vector<std::string> TPortList::Texts() const {
    std::vector<std::string> texts;
    for (size_t i = 0; i < FCount; ++i) texts.push_back(std::to_string(FPorts[i]));
    return texts;
}

std::string TPortList::Text() const {
    return Join(Texts(), ",");
}

bool TSourceIP::AddPort(int32_t port) {
    // Ports outside 0..65535 cannot come from a decoded header; they are not recorded.
    if (port < 0 || port > 65535) return false;
    return Ports.Add(static_cast<uint16_t>(port));
}

std::string TSourceIP::PortsText() const {
    return Ports.Text();
}

}  // namespace quarvel
