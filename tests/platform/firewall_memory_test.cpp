/*
 * Exercises TMemoryFirewall, which holds rules in memory and records each change call in
 * Operations. It is built with the current profile mask and enabled state. AddRule refuses a name
 * that already exists, ReplaceRule swaps a rule by name or removes it when given no addresses, and
 * both refuse invalid rules with std::invalid_argument. SetReachable(false) makes the calls throw
 * EFirewallError until it is switched back, and the stored rules stay as they were.
 */
#include "platform/firewall_memory.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

const std::string cTemp = "_Quarvel Blocked IPs (Temp)";
const std::string cPiece1 = "_Quarvel Global IP Blacklist (1)";

TFirewallRule Rule(const std::string& name, std::vector<std::string> addresses,
                   int32_t profiles = cProfilesAll) {
    // The helper uses the name as the description too and creates the rule enabled.
    return {name, name, profiles, true, std::move(addresses)};
}

TEST(MemoryFirewall, KeepsRulesAsGivenAndReplacesRemovesByName) {
    TMemoryFirewall fw(cProfileDomain | cProfilePublic, false);
    EXPECT_EQ(fw.CurrentProfiles(), cProfileDomain | cProfilePublic);
    EXPECT_FALSE(fw.IsEnabled());

    // Repeated addresses are stored as given, not normalized.
    fw.AddRule(Rule(cPiece1, {"1.1.1.1", "1.1.1.1", "10.0.0.0/8"}, cProfilePrivate));
    EXPECT_TRUE(fw.IsEnabled());  // as with nftables, a rule brings its table along
    fw.ReplaceRule(Rule(cTemp, {"2.2.2.2"}));
    fw.ReplaceRule(Rule(cTemp, {"3.3.3.3", "4.4.4.4"}));

    auto list = fw.ListRules();
    ASSERT_EQ(list.size(), 2u);
    // Rules are listed in the order they were first added: cPiece1 comes before cTemp, although
    // cTemp sorts first by name.
    EXPECT_EQ(list[0].Name, cPiece1);
    EXPECT_EQ(list[0].Profiles, cProfilePrivate);
    EXPECT_EQ(list[1].Name, cTemp);
    EXPECT_EQ(fw.GetRule(cPiece1)->RemoteAddresses,
              (std::vector<std::string>{"1.1.1.1", "1.1.1.1", "10.0.0.0/8"}));
    EXPECT_EQ(fw.GetRule(cTemp)->RemoteAddresses, (std::vector<std::string>{"3.3.3.3", "4.4.4.4"}));

    fw.ReplaceRule(Rule(cTemp, {}));  // an empty list only removes
    EXPECT_FALSE(fw.GetRule(cTemp));
    // Removing an absent name does not throw, yet it is still recorded.
    fw.RemoveRule("not there");
    fw.RemoveRules({cPiece1});
    EXPECT_TRUE(fw.ListRules().empty());
    // Each call is recorded by kind and name, including the replace with no addresses and the
    // removal of an absent name.
    EXPECT_EQ(fw.Operations(), (std::vector<std::string>{"add " + cPiece1, "replace " + cTemp,
                                                         "replace " + cTemp, "replace " + cTemp,
                                                         "remove not there", "remove " + cPiece1}));
}

TEST(MemoryFirewall, RefusesWhatTheRealFirewallRefuses) {
    TMemoryFirewall fw;
    fw.AddRule(Rule(cTemp, {"1.1.1.1"}));
    EXPECT_THROW(fw.AddRule(Rule(cTemp, {"2.2.2.2"})), EFirewallError);
    EXPECT_THROW(fw.AddRule(Rule("empty", {})), std::invalid_argument);
    EXPECT_THROW(fw.ReplaceRule(Rule(cTemp, {"1.1.1.1", "10.0.0"})), std::invalid_argument);
    EXPECT_THROW(fw.ReplaceRule(Rule("bad\"name", {"1.1.1.1"})), std::invalid_argument);
    // Failed calls neither change the stored rule nor appear in Operations.
    EXPECT_EQ(fw.GetRule(cTemp)->RemoteAddresses, std::vector<std::string>{"1.1.1.1"});
    EXPECT_EQ(fw.Operations(), std::vector<std::string>{"add " + cTemp});
}

TEST(MemoryFirewall, UnreachableFailsEveryCallAndChangesNothing) {
    TMemoryFirewall fw;
    fw.ReplaceRule(Rule(cTemp, {"1.1.1.1"}));
    fw.SetReachable(false);
    EXPECT_THROW(fw.ReplaceRule(Rule(cTemp, {"2.2.2.2"})), EFirewallError);
    EXPECT_THROW(fw.RemoveRule(cTemp), EFirewallError);
    EXPECT_THROW(fw.ListRules(), EFirewallError);
    EXPECT_THROW(fw.IsEnabled(), EFirewallError);
    EXPECT_THROW(fw.Enable(), EFirewallError);
    fw.SetReachable(true);
    // Once the firewall is reachable again, the rule from before the failures is unchanged.
    EXPECT_EQ(fw.GetRule(cTemp)->RemoteAddresses, std::vector<std::string>{"1.1.1.1"});
}

}  // namespace
}  // namespace quarvel
