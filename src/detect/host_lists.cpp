/*
 * Loads the WHITELIST_IP and bot-list tables through FDM's connection into in-memory lists. The
 * whitelist lists sit behind the recursive CS_DM_Config. GetWhitelist holds it while calling
 * LoadIPLists, which locks it again. The bad-bot list is an immutable vector, replaced through a
 * shared pointer under FBotMutex. Address lookups are linear and ignore ASCII case.
 */
#include "detect/host_lists.h"

#include <algorithm>

#include "common/config.h"
#include "common/log.h"
#include "common/text.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TDM_Config";

// The whole entry must match, so neither prefixes nor masks are recognised.
bool ContainsIgnoreCase(const std::vector<std::string>& list, std::string_view ip) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& entry) { return IEquals(entry, ip); });
}

// Each entry is preceded by CRLF, so a logged list starts on its own line. An empty list gives "".
std::string OnePerLine(const std::vector<std::string>& list) {
    std::string text;
    for (const auto& entry : list) text += "\r\n" + entry;
    return text;
}

}  // namespace

// The two known-host lists are filled in step: entry i of the IP list pairs with entry i of the
// lower-cased hostname list. Rows with an empty HOSTNAME are skipped.
bool TDM_Config::GetWhitelist(bool /*flUpdate*/) {
    std::lock_guard lock(CS_DM_Config);
    FKnownHostIPList.clear();
    FKnownHostnameList.clear();
    TStatement st(FDM.Connection(),
                  "SELECT distinct HOSTNAME, IP from WHITELIST_IP where HOSTNAME <> '' AND "
                  "ENABLED = 1");
    while (st.Step()) {
        FKnownHostIPList.push_back(st.Text("IP"));
        FKnownHostnameList.push_back(ToLowerAscii(st.Text("HOSTNAME")));
    }
    LoadIPLists();
    LogObj(cObj, std::to_string(FKnownHostIPList.size()) + " known hosts loaded");
    return true;
}

void TDM_Config::LoadIPLists() {
    std::lock_guard lock(CS_DM_Config);
    FIgnoreIPList.clear();
    FSecureIPList.clear();
    // Only logs the host's addresses; they are not added to either list.
    for (const auto& ip : GetLocalIPs()) LogObj(cObj, "LocalIP: " + ip);
    TStatement st(FDM.Connection(), "SELECT * from WHITELIST_IP WHERE ENABLED = 1");
    while (st.Step()) {
        // A row may be in both lists.
        if (st.Int("IGNORE_TRAFFIC") == 1) FIgnoreIPList.push_back(st.Text("IP"));
        if (st.Int("TRUSTED") == 1) FSecureIPList.push_back(st.Text("IP"));
    }
    LogObj(cObj, "IgnoreIPList: " + OnePerLine(FIgnoreIPList));
    LogObj(cObj, "SecureIPList: " + OnePerLine(FSecureIPList));
}

bool TDM_Config::LoadBadBots() {
    LogObj(cObj, "Loading BadBotList");
    // Filled apart and swapped in whole: the bad-bot check never sees a half-filled list. A
    // failing query still installs the rows read before it, then reaches the caller.
    auto list = std::make_shared<std::vector<std::string>>();
    // Captures list by reference, so it installs whatever rows were read up to that point.
    auto install = [&] {
        std::lock_guard lock(FBotMutex);
        FBadBotList = list;
    };
    try {
        for (const char* sql : {"SELECT * FROM BOTLIST_GLOBAL WHERE ENABLED = 1",
                                "SELECT * FROM BOTLIST_CUSTOM WHERE ENABLED = 1"}) {
            TStatement st(FDM.Connection(), sql);
            while (st.Step()) list->push_back(ToLowerAscii(st.Text("USERAGENT")));
        }
    } catch (...) {
        install();
        throw;
    }
    install();
    LiveLog(std::to_string(list->size()) + " Badbot entries loaded");
    return true;
}

bool TDM_Config::IPIgnore(std::string_view ip) const {
    std::lock_guard lock(CS_DM_Config);
    return ContainsIgnoreCase(FIgnoreIPList, ip);
}

bool TDM_Config::IPSecure(std::string_view ip) const {
    std::lock_guard lock(CS_DM_Config);
    return ContainsIgnoreCase(FSecureIPList, ip);
}

// Each accessor returns a copy made under the lock, so callers can iterate without holding the
// lock.
std::vector<std::string> TDM_Config::KnownHostIPList() const {
    std::lock_guard lock(CS_DM_Config);
    return FKnownHostIPList;
}

std::vector<std::string> TDM_Config::KnownHostnameList() const {
    std::lock_guard lock(CS_DM_Config);
    return FKnownHostnameList;
}

std::vector<std::string> TDM_Config::IgnoreIPList() const {
    std::lock_guard lock(CS_DM_Config);
    return FIgnoreIPList;
}

std::vector<std::string> TDM_Config::SecureIPList() const {
    std::lock_guard lock(CS_DM_Config);
    return FSecureIPList;
}

std::shared_ptr<const std::vector<std::string>> TDM_Config::BadBotList() const {
    std::lock_guard lock(FBotMutex);
    // A caller keeps its snapshot alive even after a reload swaps in a new list.
    return FBadBotList;
}

}  // namespace quarvel
