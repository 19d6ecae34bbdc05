/*
 * Answers two questions about the host's interfaces: which interface index holds a given IPv4
 * address, found by walking getifaddrs and resolving the match with if_nametoindex, and what an
 * interface's six-byte hardware address is, read by ioctl on a short-lived datagram socket.
 */
#include "platform/net_interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quarvel {
namespace {

uint32_t FromInAddr(const in_addr& a) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace

std::optional<int> InterfaceIndexForAddress(uint32_t addr) {
    if (addr == 0) return 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<int> index;
    // Stops at the first match; a name if_nametoindex cannot resolve leaves index empty and the
    // walk goes on.
    for (ifaddrs* i = list; i != nullptr && !index; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (FromInAddr(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr) != addr)
            continue;
        unsigned n = ::if_nametoindex(i->ifa_name);
        if (n != 0) index = static_cast<int>(n);
    }
    ::freeifaddrs(list);
    return index;
}

bool InterfaceHardwareAddress(const std::string& name, std::array<uint8_t, 6>& mac) {
    mac.fill(0);
    ifreq req{};
    // ifr_name needs room for the terminating zero that the zeroed req supplies, so a name filling
    // the whole buffer is refused.
    if (name.empty() || name.size() >= sizeof req.ifr_name) return false;
    std::memcpy(req.ifr_name, name.data(), name.size());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::ioctl(fd, SIOCGIFHWADDR, &req) == 0;
    ::close(fd);
    // mac was zeroed first, so it reads all zero on every failure path.
    if (ok) std::memcpy(mac.data(), req.ifr_hwaddr.sa_data, mac.size());
    return ok;
}

}  // namespace quarvel
