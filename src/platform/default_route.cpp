/*
 * Finds the interface of the host's IPv4 default route and that interface's address.
 * ParseDefaultRouteInterface works on text alone, so it can be fed any string; FindDefaultRoute
 * reads /proc/net/route into memory, passes it through the parser, then walks the getifaddrs list
 * for an IPv4 address on the chosen interface.
 */
#include "platform/default_route.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

namespace quarvel {

namespace {
// RTF_UP of the route flags.
constexpr unsigned cRouteUp = 0x0001;
}  // namespace

std::optional<std::string> ParseDefaultRouteInterface(std::string_view text) {
    std::istringstream in{std::string(text)};
    std::string line;
    // The first line holds column titles and is dropped, so empty or title-only text yields
    // nullopt.
    std::getline(in, line);  // column titles
    std::optional<std::string> best;
    unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        // Lines with fewer than eight fields are skipped; any fields past the mask are ignored.
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        try {
            // Destination and mask are hexadecimal, and only 0/0 counts as a default route;
            // non-hex text makes stoul throw, and the catch below skips the line.
            if (std::stoul(dest, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0) continue;
            if (!(std::stoul(flags, nullptr, 16) & cRouteUp)) continue;
            const unsigned long m = std::stoul(metric);
            // Strict less-than keeps the first of equal metrics: eth0 at 100 followed by wlan0 at
            // 100 leaves eth0.
            if (!best || m < bestMetric) {
                best = iface;
                bestMetric = m;
            }
        } catch (const std::exception&) {
            continue;
        }
    }
    return best;
}

std::optional<TDefaultRoute> FindDefaultRoute() {
    std::ifstream file("/proc/net/route");
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    auto iface = ParseDefaultRouteInterface(text.str());
    if (!iface) return std::nullopt;

    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<TDefaultRoute> result;
    // The loop ends at the first IPv4 address found on that interface.
    for (ifaddrs* a = list; a && !result; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || *iface != a->ifa_name) continue;
        char buf[INET_ADDRSTRLEN];
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf))
            result = TDefaultRoute{*iface, buf};
    }
    freeifaddrs(list);
    return result;
}

}  // namespace quarvel
