#pragma once
// The interface that carries the host's default IPv4 route, and its address: what a server
// reachable from the internet is watched on when nobody has chosen an interface yet.

#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

struct TDefaultRoute {
    std::string Interface;
    std::string Address;  // the interface's first IPv4 address, dotted quad
};

// The interface of the up default route (destination and mask 0) with the lowest metric in the
// text of /proc/net/route; nullopt when there is none. Malformed lines are skipped.
std::optional<std::string> ParseDefaultRouteInterface(std::string_view procNetRoute);
// The default-route interface of this host's network namespace and its address; nullopt when
// there is no default route or the interface has no IPv4 address.
std::optional<TDefaultRoute> FindDefaultRoute();

}  // namespace quarvel
