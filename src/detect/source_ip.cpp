#include "detect/source_ip.h"

#include <charconv>

#include "common/log.h"
#include "common/text.h"

namespace quarvel {

TSourceIP::TSourceIP(std::string ip) : IP(std::move(ip)) {
    FirstAccess = LastAccess = Now();
    InvaliDate = FirstAccess + std::chrono::seconds(60);
    if (LogEnabled()) LogText("SourceIP " + IP + " added");
}

bool TSourceIP::AddPort(int32_t port) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, port);
    std::string_view text(buf, static_cast<size_t>(end - buf));
    for (const auto& p : Ports)
        if (p == text) return false;
    if (Ports.size() >= cMaxPorts) return false;
    Ports.emplace_back(text);
    return true;
}

void TSourceIP::AddRequestText(std::string text, TDateTime when) {
    if (URLs.size() >= cMaxRequestTexts) {
        URLs.erase(URLs.begin());
        URLsTime.erase(URLsTime.begin());
    }
    URLs.push_back(std::move(text));
    URLsTime.push_back(when);
}

std::string TSourceIP::PortsText() const { return Join(Ports, ","); }

}  // namespace quarvel
