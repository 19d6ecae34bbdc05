#pragma once

#include <string_view>
#include <vector>

namespace quarvel {

struct TBotSeedRow {
    int Id;
    int Enabled;
    std::string_view UserAgent;
};

// The rows BOTLIST_GLOBAL is seeded with when it is found empty.
const std::vector<TBotSeedRow>& BotlistSeedRows();

}  // namespace quarvel
