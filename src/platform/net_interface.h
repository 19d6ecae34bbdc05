#pragma once
// Facts about the host's network interfaces that the capture monitors need.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quarvel {

// Index of the interface that holds the IPv4 address (network order, first octet in the lowest
// byte); 0 for the address 0.0.0.0 (every interface); nullopt when no interface holds it.
std::optional<int> InterfaceIndexForAddress(uint32_t addr);
// The interface's hardware address (SIOCGIFHWADDR); false when it cannot be read.
bool InterfaceHardwareAddress(const std::string& name, std::array<uint8_t, 6>& mac);

}  // namespace quarvel
