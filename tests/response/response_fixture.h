#pragma once
// The action module on a real SQLite file in a temporary home, over the in-memory firewall,
// with the default port groups, a fixed home address, a settable clock and the live lines
// collected.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "detect/port_groups.h"
#include "platform/firewall_memory.h"
#include "response/dm_action.h"
#include "response/firewall_rules.h"
#include "store/store_fixture.h"

namespace quarvel::testing {

inline constexpr const char* cHomeIP = "192.0.2.10";

class ResponseFixture : public StoreFixture {
  protected:
    std::unique_ptr<TMemoryFirewall> fw;
    std::unique_ptr<TFirewallRules> rules;
    std::unique_ptr<TDM_Ports> ports;
    std::unique_ptr<TDM_Action> action;

    void SetUp() override {
        StoreFixture::SetUp();
        SetLocalIPs({cHomeIP});
        fw = std::make_unique<TMemoryFirewall>(CurrentProfiles());
        rules = std::make_unique<TFirewallRules>(*dm, *fw);
        ports = std::make_unique<TDM_Ports>(*dm);
        ASSERT_TRUE(ports->EnsureTable());
        ports->LoadVuroDidu();
        action = std::make_unique<TDM_Action>(*dm, *ports, *rules);
        SetLiveLogSink([this](const std::string& line) {
            std::lock_guard lock(FLiveMutex);
            FLive.push_back(line);
        });
    }
    void TearDown() override {
        SetLiveLogSink({});
        action.reset();
        StoreFixture::TearDown();
    }
    virtual int32_t CurrentProfiles() const { return cProfilesAll; }

    std::vector<std::string> Live() {
        std::lock_guard lock(FLiveMutex);
        return FLive;
    }
    bool LiveHas(const std::string& text) {
        for (const auto& l : Live())
            if (l == "LiveLog:" + text) return true;
        return false;
    }
    // Addresses of a rule as the firewall holds them; nullopt when there is no such rule.
    std::optional<std::vector<std::string>> RuleAddresses(const std::string& name) {
        auto r = fw->GetRule(name);
        if (!r) return std::nullopt;
        return r->RemoteAddresses;
    }
    std::optional<std::vector<std::string>> TempRule() {
        return RuleAddresses(Config.FirewallEntryBlockTemp);
    }
    static TCapturedPacket Packet(const std::string& from, int fromPort = 40000,
                                  const std::string& to = cHomeIP, int toPort = 3389) {
        TCapturedPacket p;
        p.SourceIP = from;
        p.SourcePort = fromPort;
        p.DestIP = to;
        p.DestPort = toPort;
        p.DataRawAsBytesStr = "data of " + from;
        return p;
    }

  private:
    std::mutex FLiveMutex;
    std::vector<std::string> FLive;
};

}  // namespace quarvel::testing
