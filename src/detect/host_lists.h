#pragma once
// The lists that decide which remote addresses are ignored or trusted, which host names the
// whitelist resolves, and which user-agent fragments mark bad bots.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/dm_main.h"

namespace quarvel {

class TDM_Config {
public:
    explicit TDM_Config(TDM_Main& dm) : FDM(dm) {}

    bool GetWhitelist(bool flUpdate = false);
    void LoadIPLists();
    bool LoadBadBots();
    bool IPIgnore(std::string_view ip) const;
    bool IPSecure(std::string_view ip) const;

    std::vector<std::string> KnownHostIPList() const;
    std::vector<std::string> KnownHostnameList() const;
    std::vector<std::string> IgnoreIPList() const;
    std::vector<std::string> SecureIPList() const;
    // Lower-case fragments; the list is replaced whole, never edited in place.
    std::shared_ptr<const std::vector<std::string>> BadBotList() const;

    // Guards the whitelist-derived lists.
    mutable std::recursive_mutex CS_DM_Config;

private:
    TDM_Main& FDM;
    std::vector<std::string> FKnownHostIPList, FKnownHostnameList, FIgnoreIPList, FSecureIPList;
    mutable std::mutex FBotMutex;
    std::shared_ptr<const std::vector<std::string>> FBadBotList =
        std::make_shared<const std::vector<std::string>>();
};

}  // namespace quarvel
