#pragma once
// The port-group guard: protected services as named groups of ports with their thresholds,
// loaded from the VURODIDU table.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/packet.h"
#include "store/dm_main.h"

namespace quarvel {

struct TPort {
    std::string Identifier;
    std::string Description;
    std::optional<std::vector<std::string>> Numbers;  // absent for placeholder groups
    bool Enabled = false;
    int32_t CountLimit = 5;
    int32_t Span = 0;
    int32_t BlockDuration = 0;

    bool IsIt(int32_t port) const;
    // Source port tested first, then destination port.
    bool IsIt(const TCapturedPacket& packet) const;
};

// One complete, immutable set of groups with its eight role bindings. A reload builds a new set
// and swaps it in one step; readers keep the set they hold alive.
struct TPortGroupSet {
    std::vector<std::shared_ptr<const TPort>> List;
    std::shared_ptr<const TPort> Default, RDP, HTTP, HTTPS, Mail, SMTP, FTP, MYSQL;
};

class TDM_Ports {
public:
    explicit TDM_Ports(TDM_Main& dm);

    // Creates the table if missing, repairs it and writes the default rows when it is empty
    // (what the console's module does at creation). False, and logged, when the database fails.
    bool EnsureTable();
    void LoadVuroDidu();
    // The current set; never null.
    std::shared_ptr<const TPortGroupSet> Groups() const;
    // Group for a threat category (role names without regard to case), DEFAULT otherwise.
    std::shared_ptr<const TPort> GetPortLimits(std::string_view category) const;

private:
    TDM_Main& FDM;
    mutable std::mutex FSwapMutex;
    std::shared_ptr<const TPortGroupSet> FGroups;
};

}  // namespace quarvel
