/*
 * Checks how TFirewallRules turns the enabled rows of the global and custom blacklist tables into
 * numbered block rules on the in-memory firewall, and how it removes them again. Each test fills
 * the tables through the fixture's database, calls one activation, deactivation or start/stop
 * method, then reads the result back by rule name. Pieces walks base (1), base (2) and so on, and
 * RuleNames lists every rule in firewall order. The live log lines and the firewall's reachable
 * switch let the tests see the messages and the failure handling.
 */
#include "response/firewall_rules.h"

#include <algorithm>

#include "response_fixture.h"

namespace quarvel {
namespace {

using Strings = std::vector<std::string>;
using testing::ResponseFixture;

// Active profiles of the host: private only, so rules of other profiles can be told apart.
class FirewallRulesTest : public ResponseFixture {
  protected:
    // The fixture builds its in-memory firewall from this value in SetUp, so here a rule whose
    // profile mask has no private bit is out of force.
    int32_t CurrentProfiles() const override { return cProfilePrivate; }

    const std::string& Auto() { return Config.FirewallEntryBlacklistAuto; }
    const std::string& Custom() { return Config.FirewallEntryBlacklistCustom; }

    void AddGlobal(const std::string& ip, int enabled = 1) {
        Db().Exec("INSERT INTO BLACKLIST_IP_GLOBAL (IP, ENABLED) VALUES (?, ?)", ip, enabled);
    }
    void AddCustom(const std::string& ip, int enabled = 1) {
        Db().Exec("INSERT INTO BLACKLIST_IP_CUSTOM (IP, ENABLED) VALUES (?, ?)", ip, enabled);
    }
    // n addresses of 15 characters each ("100.100.A.B"), 16 with their comma.
    void AddGlobalFixedWidth(int n) {
        TTransaction tx(Db());
        for (int i = 0; i < n; ++i) AddGlobal(FixedWidth(i));
        tx.Commit();
    }
    static std::string FixedWidth(int i) {
        return "100.100." + std::to_string(100 + i / 156) + "." + std::to_string(100 + i % 156);
    }
    Strings RuleNames() {
        Strings names;
        for (const auto& r : fw->Rules()) names.push_back(r.Name);
        return names;
    }
    // The pieces base (1), base (2), ... in order, as address lists.
    std::vector<Strings> Pieces(const std::string& base) {
        std::vector<Strings> pieces;
        // The walk stops at the first missing number, so a gap in the numbering would hide every
        // piece after it; the tests also rely on this to show that no extra piece follows the last
        // one.
        while (auto a = RuleAddresses(base + " (" + std::to_string(pieces.size() + 1) + ")"))
            pieces.push_back(*a);
        return pieces;
    }
    // Plants a rule directly on the firewall with a fixed address, so the deactivation tests can
    // check which names and profile masks the rule code removes without using the tables.
    void AddRule(const std::string& name, int32_t profiles) {
        TFirewallRule r;
        r.Name = name;
        r.Description = name;
        r.Profiles = profiles;
        r.RemoteAddresses = {"192.0.2.200"};
        fw->AddRule(r);
    }
};

size_t TextLength(const Strings& addresses) {
    size_t n = 0;
    for (const auto& a : addresses) n += a.size() + 1;  // each with its comma
    return n;
}

// The scope settings map to the bits domain 1, private 2 and public 4, and SetScope returns their
// sum; for example, domain with public gives 5 and all off gives 0.
TEST_F(FirewallRulesTest, ScopeSettingsMakeTheProfileMask) {
    struct {
        bool domain, priv, pub;
        int mask;
    } cases[] = {{true, true, true, 7},   {true, false, false, 1}, {false, true, false, 2},
                 {false, false, true, 4}, {true, false, true, 5},  {false, false, false, 0}};
    for (const auto& c : cases) {
        Config.FirewallScopeDomain = c.domain;
        Config.FirewallScopePrivate = c.priv;
        Config.FirewallScopePublic = c.pub;
        EXPECT_EQ(rules->SetScope(), c.mask);
    }
}

TEST_F(FirewallRulesTest, SetBlockRuleReplacesAndAnEmptyListOnlyRemoves) {
    Config.FirewallScopeDomain = false;
    // The second call must replace this rule by name rather than add a rule beside it, leaving one
    // rule that holds only 5.6.7.8.
    rules->Firewall_SetBlockRule("_Quarvel Test", "1.2.3.4,10.0.0.0/8");
    rules->Firewall_SetBlockRule("_Quarvel Test", "5.6.7.8");
    auto rule = fw->GetRule("_Quarvel Test");
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Description, "_Quarvel Test");
    // Domain is switched off above, so the mask comes from the private and public settings (2 | 4
    // = 6), as SetScope computes it.
    EXPECT_EQ(rule->Profiles, cProfilePrivate | cProfilePublic);
    EXPECT_TRUE(rule->Enabled);
    EXPECT_EQ(rule->RemoteAddresses, Strings{"5.6.7.8"});
    EXPECT_EQ(fw->Rules().size(), 1u);

    // An empty address list deletes the named rule and creates none in its place.
    rules->Firewall_SetBlockRule("_Quarvel Test", "");
    EXPECT_TRUE(fw->Rules().empty());
    // Firewall failures reach the caller of these two.
    fw->SetReachable(false);
    // Unlike the blacklist activation methods tested further down, these two let EFirewallError
    // through to the caller.
    EXPECT_THROW(rules->Firewall_SetBlockRule("_Quarvel Test", "1.2.3.4"), EFirewallError);
    EXPECT_THROW(rules->Firewall_RemoveRule("_Quarvel Test"), EFirewallError);
}

TEST_F(FirewallRulesTest, GlobalBlacklistIsPackedIntoPiecesOf13000Characters) {
    // Addresses of every length from 7 to 18 characters, in table order.
    Strings expected;
    {
        TTransaction tx(Db());
        for (int i = 0; i < 3000; ++i) {
            std::string ip = std::to_string(i % 7 == 0 ? 1 : 100 + i % 150) + "." +
                             std::to_string(i / 250) + "." + std::to_string(i % 250) + "." +
                             std::to_string(i % 3 == 0 ? 9 : 200);
            if (i % 11 == 0) ip = ip.substr(0, ip.rfind('.')) + ".0/24";
            AddGlobal(ip);
            expected.push_back(ip);
        }
        AddGlobal("1.1.1.1", 0);  // disabled
        AddGlobal("300.1.1.1");   // fails the address rule: skipped
        AddGlobal("1.2.3.4; flush ruleset");
        tx.Commit();
    }
    rules->Firewall_ActiveAutoBlacklist();

    auto pieces = Pieces(Auto());
    ASSERT_GE(pieces.size(), 3u);
    Strings placed;
    // Together the two checks pin down the packing: addresses are appended in order, and a piece
    // is closed right after the address that carries its text past 13000, never earlier or later.
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i + 1));
        const Strings& p = pieces[i];
        Strings withoutLast(p.begin(), p.end() - 1);
        EXPECT_LE(TextLength(withoutLast), 13000u);  // not closed before its last address
        if (i + 1 < pieces.size()) {
            EXPECT_GT(TextLength(p), 13000u);  // closed as soon as it passed the limit
        }
        placed.insert(placed.end(), p.begin(), p.end());
    }
    // Every enabled valid row once (the database may hand them over in index order).
    std::sort(placed.begin(), placed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(placed, expected);
    // There is one rule per piece and no rule under any other name, and each one is in force for
    // every profile with its own name as description.
    EXPECT_EQ(fw->Rules().size(), pieces.size());
    for (const auto& r : fw->Rules()) {
        EXPECT_EQ(r.Profiles, cProfilesAll);
        EXPECT_EQ(r.Description, r.Name);
    }
    EXPECT_TRUE(LiveHas("Blocked 3002 blacklisted IPs"));  // the enabled rows of the table
    // The count method reports how many auto pieces exist, not how many addresses they hold.
    EXPECT_EQ(rules->Firewall_GetCountAutoBlacklist(), static_cast<int>(pieces.size()));
}

TEST_F(FirewallRulesTest, PassingTheLimitAtTheLastRowAddsNoEmptyPiece) {
    AddGlobalFixedWidth(813);  // 813 x 16 = 13008: the piece closes exactly at the last row
    rules->Firewall_ActiveAutoBlacklist();
    EXPECT_EQ(RuleNames(), Strings{Auto() + " (1)"});
    EXPECT_EQ(Pieces(Auto())[0].size(), 813u);

    // One more 16-character row spills into a second piece that holds only this address.
    AddGlobal(FixedWidth(813));
    rules->Firewall_ActiveAutoBlacklist();
    auto pieces = Pieces(Auto());
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1], Strings{FixedWidth(813)});
}

TEST_F(FirewallRulesTest, EmptyBlacklistLeavesNoRuleAndCountsZero) {
    AddGlobal("1.1.1.1", 0);
    // A disabled row alone yields no addresses, so no rule is created, yet the message still
    // reports 0.
    rules->Firewall_ActiveAutoBlacklist();
    EXPECT_TRUE(fw->Rules().empty());
    EXPECT_TRUE(LiveHas("Blocked 0 blacklisted IPs"));

    // For the custom list, an empty table gives neither a rule nor any live line about custom IPs,
    // unlike the global list above.
    rules->Firewall_ActivateCustomBlacklist();
    EXPECT_TRUE(fw->Rules().empty());
    for (const auto& l : Live()) EXPECT_EQ(l.find("custom IPs"), std::string::npos);
}

TEST_F(FirewallRulesTest, ActivatingAgainReplacesThePiecesByName) {
    // 1700 rows of 16 characters make 27200 characters; each piece closes after 813 rows (13008),
    // giving 813, 813 and 74 addresses.
    AddGlobalFixedWidth(1700);  // three pieces
    rules->Firewall_ActiveAutoBlacklist();
    ASSERT_EQ(Pieces(Auto()).size(), 3u);
    // A second activation over unchanged rows must replace (1) to (3) by name instead of adding
    // duplicates.
    rules->Firewall_ActiveAutoBlacklist();
    EXPECT_EQ(Pieces(Auto()).size(), 3u);
    EXPECT_EQ(fw->Rules().size(), 3u);

    // If the IDs run from 1 to 1700, then 900 rows stay enabled, making 14400 characters and two
    // pieces of 813 and 87, so the surplus piece (3) must be removed rather than left behind.
    Db().Exec("UPDATE BLACKLIST_IP_GLOBAL SET ENABLED = 0 WHERE ID_BLACKLIST_IP > 900");
    rules->Firewall_ActiveAutoBlacklist();
    EXPECT_EQ(RuleNames(), (Strings{Auto() + " (1)", Auto() + " (2)"}));
}

TEST_F(FirewallRulesTest, DeactivationRemovesOnlyNumberedPiecesOfActiveProfiles) {
    const std::string temp = Config.FirewallEntryBlockTemp;
    AddRule(Auto() + " (1)", cProfilesAll);
    AddRule(Auto() + " (2)", cProfilePrivate);
    AddRule(Auto() + " (3)", cProfilePublic);  // profile not active: stays
    AddRule(Auto() + " (4)", 0);               // no profile at all: stays
    AddRule(Auto(), cProfilesAll);             // the base name itself: stays
    AddRule(temp, cProfilesAll);
    AddRule(Custom() + " (1)", cProfilesAll);
    AddRule("Somebody else (1)", cProfilesAll);

    // The count takes only (1) and (2): numbered auto pieces whose mask shares a bit with the
    // active private profile. Pieces (3) and (4) and the unnumbered base are not counted.
    EXPECT_EQ(rules->Firewall_GetCountAutoBlacklist(), 2);
    // Deactivation removes exactly the two counted pieces and leaves every other rule, including
    // the temporary-block rule and the custom piece, in its order.
    rules->Firewall_DeActivateAutoBlacklist();
    EXPECT_EQ(RuleNames(), (Strings{Auto() + " (3)", Auto() + " (4)", Auto(), temp,
                                    Custom() + " (1)", "Somebody else (1)"}));
    EXPECT_EQ(rules->Firewall_GetCountAutoBlacklist(), 0);

    rules->Firewall_DeactivateCustomBlacklist();
    EXPECT_EQ(RuleNames(),
              (Strings{Auto() + " (3)", Auto() + " (4)", Auto(), temp, "Somebody else (1)"}));

    // DeactivateAll also removes the temporary-block rule, while the out-of-profile rules, the
    // base name and the foreign rule survive.
    rules->DeactivateAll();
    EXPECT_EQ(RuleNames(),
              (Strings{Auto() + " (3)", Auto() + " (4)", Auto(), "Somebody else (1)"}));
}

TEST_F(FirewallRulesTest, CustomBlacklistHasItsOwnPiecesAndMessage) {
    AddCustom("198.51.100.1");
    AddCustom("198.51.100.0/24");
    AddCustom("198.51.100.2", 0);
    // The disabled row and the unparseable row are skipped, and this message counts only the two
    // placed addresses, whereas the global message counts every enabled row.
    AddCustom("not an address");
    rules->Firewall_ActivateCustomBlacklist();
    EXPECT_EQ(RuleNames(), Strings{Custom() + " (1)"});
    auto addresses = *RuleAddresses(Custom() + " (1)");
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (Strings{"198.51.100.0/24", "198.51.100.1"}));
    EXPECT_TRUE(LiveHas("Blocked 2 custom IPs"));
    // Custom pieces do not count as auto pieces.
    EXPECT_EQ(rules->Firewall_GetCountAutoBlacklist(), 0);
}

TEST_F(FirewallRulesTest, AddressesReachTheFirewallInCanonicalForm) {
    AddGlobal("010.001.002.003");  // must not be read as octal
    AddGlobal("10.1.2.3/16");
    rules->Firewall_ActiveAutoBlacklist();
    auto addresses = *RuleAddresses(Auto() + " (1)");
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (Strings{"10.1.0.0/16", "10.1.2.3"}));
}

TEST_F(FirewallRulesTest, BlacklistSwitchingFollowsTheCommands) {
    AddGlobal("203.0.113.1");
    AddCustom("198.51.100.1");
    rules->Firewall_ActivateCustomBlacklist();

    // Stopping clears the switch in memory and writes 0 to the IDS section of the settings; no
    // auto pieces exist yet, and the custom piece is left alone.
    rules->StopBlacklist();
    EXPECT_FALSE(ConfigIDS.BlackListIP);
    EXPECT_EQ(ReadConfigValue("IDS", "BlackListIP"), "0");
    EXPECT_EQ(RuleNames(), Strings{Custom() + " (1)"});  // the custom list stays in force
    EXPECT_TRUE(LiveHas("Blacklist stopped"));

    // Starting sets and stores the switch, then builds the auto pieces from the global table after
    // the existing custom piece.
    rules->StartBlacklist();
    EXPECT_TRUE(ConfigIDS.BlackListIP);
    EXPECT_EQ(ReadConfigValue("IDS", "BlackListIP"), "1");
    EXPECT_EQ(RuleNames(), (Strings{Custom() + " (1)", Auto() + " (1)"}));
    EXPECT_TRUE(LiveHas("Blacklist started"));

    // A restart re-creates both lists even with the switch off.
    ConfigIDS.BlackListIP = false;
    AddCustom("198.51.100.2");
    rules->RestartBlacklist();
    EXPECT_EQ(RuleNames(), (Strings{Custom() + " (1)", Auto() + " (1)"}));
    // The restart reads the custom table again, so the row added just before it shows up.
    EXPECT_EQ(RuleAddresses(Custom() + " (1)")->size(), 2u);
    EXPECT_TRUE(LiveHas("Blacklist restarted"));

    Db().Exec("DELETE FROM BLACKLIST_IP_CUSTOM");
    // With the custom table emptied, the custom restart drops the old custom piece and creates
    // none, while the auto piece stays.
    rules->RestartCustomBlacklist();
    EXPECT_EQ(RuleNames(), Strings{Auto() + " (1)"});
}

TEST_F(FirewallRulesTest, UnreachableFirewallIsLoggedAndNothingRaises) {
    AddGlobal("203.0.113.1");
    AddCustom("198.51.100.1");
    fw->SetReachable(false);
    // With the firewall unreachable, activation, deactivation and restart catch its errors, write
    // them to the log file and return normally, while the query methods report 0 and false.
    EXPECT_NO_THROW(rules->Firewall_ActiveAutoBlacklist());
    EXPECT_NO_THROW(rules->Firewall_ActivateCustomBlacklist());
    EXPECT_NO_THROW(rules->DeactivateAll());
    EXPECT_NO_THROW(rules->RestartCustomBlacklist());
    EXPECT_EQ(rules->Firewall_GetCountAutoBlacklist(), 0);
    EXPECT_FALSE(rules->Firewall_IsEnabled());
    EXPECT_FALSE(rules->Firewall_Enable());
    EXPECT_NE(LogContent().find("in-memory firewall: set unreachable"), std::string::npos);

    fw->SetReachable(true);
    EXPECT_TRUE(rules->Firewall_Enable());
    EXPECT_TRUE(rules->Firewall_IsEnabled());
    // A rule name the firewall refuses is logged like an unreachable firewall.
    Config.FirewallEntryBlacklistAuto = "_Quarvel \"Global\"";
    EXPECT_NO_THROW(rules->Firewall_ActiveAutoBlacklist());
    // The refused name leaves no rule behind.
    EXPECT_TRUE(fw->Rules().empty());
}

}  // namespace
}  // namespace quarvel
