// The commands the nftables backend builds and its reading of nft's answers, without nft.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/firewall_nftables.h"

namespace quarvel::nft {
namespace {

using nlohmann::json;

// The temporary-block rule name that several tests below reuse.
const std::string cTemp = "_Quarvel Blocked IPs (Temp)";

TEST(NftNames, SetNamesAreIdentifiersThatKeepDistinctRulesApart) {
    // SetNameFor must give the same identifier for the same name on every call, starting with the
    // expected prefix.
    std::string temp = SetNameFor(cTemp);
    EXPECT_TRUE(temp.starts_with("qv_Quarvel_Blocked_IPs_Temp_")) << temp;
    EXPECT_EQ(temp, SetNameFor(cTemp));
    // These names differ only in parentheses, spaces or underscores, or contain quotes and
    // semicolons, or run to 300 characters; each must still get its own set name.
    const std::string names[] = {"_Quarvel Global IP Blacklist (1)",
                                 "_Quarvel Global IP Blacklist (11)",
                                 "_Quarvel Global IP Blacklist 1",
                                 "_Quarvel Global IP Blacklist_1",
                                 "x\"; flush ruleset",
                                 "((()))",
                                 std::string(300, 'A')};
    std::set<std::string> seen;
    for (const std::string& n : names) {
        std::string set = SetNameFor(n);
        SCOPED_TRACE(set);
        // insert reports false for a set name already seen, so any collision fails here.
        EXPECT_TRUE(seen.insert(set).second);
        // Each set name has at most 64 characters, all letters, digits or underscores.
        EXPECT_LE(set.size(), 64u);
        for (char c : set) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    }
}

TEST(NftNames, CommentCarriesNameMaskAndSwitch) {
    TFirewallRuleInfo info{"a:b (Temp) 2", 5, false};
    // The comment holds the prefix, the profile mask, on or off, and then the name, which may
    // itself contain colons and still comes back whole.
    EXPECT_EQ(RuleComment(info), "quarvel:5:off:a:b (Temp) 2");
    auto back = ParseRuleComment(RuleComment(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Name, info.Name);
    EXPECT_EQ(back->Profiles, 5);
    EXPECT_FALSE(back->Enabled);
    // Refused: empty text or missing parts, an empty name, a mask that is not a plain non-negative
    // number, an eleven-digit mask, an unknown switch word, and another prefix.
    for (const char* foreign :
         {"", "quarvel", "quarvel:7:on:", "quarvel:x:on:n", "quarvel:-1:on:n", "quarvel: 7:on:n",
          "quarvel:7:maybe:n", "quarvel:99999999999:on:n", "other:7:on:n"}) {
        SCOPED_TRACE(foreign);
        EXPECT_FALSE(ParseRuleComment(foreign));
    }
}

// The state has our table with its hooked chain, one rule with the given handle that points at its
// own set, and an unrelated set besides.
TNftState StateWith(const std::string& name, uint64_t handle) {
    TNftState s;
    s.TableExists = s.ChainHooked = true;
    s.Rules.push_back({{name, cProfilesAll, true}, handle, SetNameFor(name)});
    s.Sets = {SetNameFor(name), "unrelated"};
    return s;
}

TEST(NftCommands, ReplaceDeletesRuleThenSetThenCreatesBothFromCanonicalAddresses) {
    TFirewallRule rule{cTemp,
                       "desc",
                       cProfilePublic,
                       true,
                       {"10.0.0.7", "10.0.0.0/24", "10.0.0.7", "192.168.1.9/16", "8.8.8.8"}};
    // Called with the current state, the names to remove, the rule to add and the current
    // profiles.
    json batch = json::parse(BuildChange(StateWith(cTemp, 42), {cTemp}, &rule, cProfilesAll));
    const json& cmds = batch["nftables"];
    // Seven commands in this order: ensure the table, ensure the chain, delete the old rule by
    // handle 42, delete its set, create the set empty, add the elements, add the rule.
    ASSERT_EQ(cmds.size(), 7u);
    EXPECT_EQ(cmds[0]["add"]["table"]["name"], "quarvel");
    EXPECT_EQ(cmds[1]["add"]["chain"]["hook"], "input");
    EXPECT_EQ(cmds[2]["delete"]["rule"]["handle"], 42);
    EXPECT_EQ(cmds[3]["delete"]["set"]["name"], SetNameFor(cTemp));
    EXPECT_EQ(cmds[4]["create"]["set"]["name"], SetNameFor(cTemp));
    EXPECT_FALSE(cmds[4]["create"]["set"].contains("elem"));
    const json& set = cmds[5]["add"]["set"];
    EXPECT_EQ(set["name"], SetNameFor(cTemp));
    EXPECT_EQ(set["flags"], json::array({"interval"}));
    EXPECT_EQ(set["elem"], json::parse(R"(["8.8.8.8", {"prefix": {"addr": "10.0.0.0", "len": 24}},
                                           {"prefix": {"addr": "192.168.0.0", "len": 16}}])"));
    const json& r = cmds[6]["add"]["rule"];
    // The comment carries cProfilePublic's mask, 4, so that a later listing can restore the rule's
    // info.
    EXPECT_EQ(r["comment"], "quarvel:4:on:" + cTemp);
    EXPECT_EQ(r["expr"][0]["match"]["right"], "@" + SetNameFor(cTemp));
    EXPECT_TRUE(r["expr"][1].contains("drop"));
}

TEST(NftCommands, RuleOutsideTheCurrentProfilesOrDisabledGetsNoVerdict) {
    TFirewallRule rule{"r", "r", cProfileDomain, true, {"1.2.3.4"}};
    // Three cases: a profile outside the current ones, an empty mask, and a disabled rule.
    for (auto [profiles, enabled, current] :
         {std::tuple{cProfileDomain, true, cProfilePublic}, std::tuple{0, true, cProfilesAll},
          std::tuple{cProfilesAll, false, cProfilesAll}}) {
        rule.Profiles = profiles;
        rule.Enabled = enabled;
        // With an empty state and nothing to remove, the last command is the added rule.
        json cmds = json::parse(BuildChange({}, {}, &rule, current))["nftables"];
        // Only the set match remains in the expression; there is no drop.
        EXPECT_EQ(cmds.back()["add"]["rule"]["expr"].size(), 1u) << cmds.back();
    }
}

TEST(NftCommands, NothingIsBuiltFromABadRule) {
    TFirewallRule rule{"r", "r", cProfilesAll, true, {"1.2.3.4", "1.2.3.4 } ; flush ruleset"}};
    // A bad address, or an empty address list, throws before any text is built.
    EXPECT_THROW(BuildChange({}, {}, &rule, cProfilesAll), std::invalid_argument);
    rule.RemoteAddresses.clear();
    EXPECT_THROW(BuildChange({}, {}, &rule, cProfilesAll), std::invalid_argument);
    // Removing a name that is not present, with nothing to add, yields an empty string rather than
    // an empty batch.
    EXPECT_EQ(BuildChange({}, {"absent"}, nullptr, cProfilesAll), "");
}

TEST(NftCommands, RemovingSeveralNamesKeepsOtherRulesAndSets) {
    TNftState s = StateWith("a (1)", 5);
    s.Rules.push_back({{"a (2)", 7, true}, 6, SetNameFor("a (2)")});
    s.Sets.push_back(SetNameFor("a (2)"));
    // "a (3)" is not in the state and produces no command. With nothing to add, no table or chain
    // command is emitted. Both rule deletions come before the set deletions, and the unrelated set
    // is kept.
    json cmds = json::parse(BuildChange(s, {"a (1)", "a (2)", "a (3)"}, nullptr, 7))["nftables"];
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0]["delete"]["rule"]["handle"], 5);
    EXPECT_EQ(cmds[1]["delete"]["rule"]["handle"], 6);
    EXPECT_EQ(cmds[2]["delete"]["set"]["name"], SetNameFor("a (1)"));
    EXPECT_EQ(cmds[3]["delete"]["set"]["name"], SetNameFor("a (2)"));
}

TEST(NftListing, ReadsOnlyOurTableAndOurCommentedRules) {
    const char* listing = R"js({"nftables": [
      {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
      {"table": {"family": "inet", "name": "filter", "handle": 1}},
      {"chain": {"family": "inet", "table": "filter", "name": "input", "handle": 1,
                 "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "handle": 2,
                "comment": "quarvel:7:on:impostor", "expr": []}},
      {"table": {"family": "inet", "name": "quarvel", "handle": 2}},
      {"set": {"family": "inet", "name": "qv_x", "table": "quarvel", "type": "ipv4_addr",
               "handle": 3, "flags": ["interval"]}},
      {"chain": {"family": "inet", "table": "quarvel", "name": "input", "handle": 1,
                 "type": "filter", "hook": "input", "prio": -10, "policy": "accept"}},
      {"rule": {"family": "inet", "table": "quarvel", "chain": "input", "handle": 4,
                "comment": "quarvel:2:on:_Quarvel Global IP Blacklist (1)",
                "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip",
                          "field": "saddr"}}, "right": "@qv_x"}}, {"drop": null}]}},
      {"rule": {"family": "inet", "table": "quarvel", "chain": "input", "handle": 5,
                "expr": [{"accept": null}]}}]})js";
    // The rule in table filter carries a comment in our format but is ignored because it is not in
    // table quarvel. The uncommented rule in our table is ignored too, and sets are taken only
    // from our table.
    TNftState s = ParseRuleset(listing);
    EXPECT_TRUE(s.TableExists);
    // The input-hooked chain in table quarvel makes ChainHooked true.
    EXPECT_TRUE(s.ChainHooked);
    ASSERT_EQ(s.Rules.size(), 1u);
    EXPECT_EQ(s.Rules[0].Info.Name, "_Quarvel Global IP Blacklist (1)");
    EXPECT_EQ(s.Rules[0].Info.Profiles, 2);
    EXPECT_EQ(s.Rules[0].Handle, 4u);
    // SetName is read from the rule's match against "@qv_x".
    EXPECT_EQ(s.Rules[0].SetName, "qv_x");
    EXPECT_EQ(s.Sets, std::vector<std::string>{"qv_x"});

    // A listing with only metainfo has neither our table nor our chain.
    TNftState empty = ParseRuleset(R"({"nftables": [{"metainfo": {}}]})");
    EXPECT_FALSE(empty.TableExists);
    EXPECT_FALSE(empty.ChainHooked);
    // Text that is not JSON, such as an error message from nft, throws EFirewallError.
    EXPECT_THROW(ParseRuleset("Error: Operation not permitted"), EFirewallError);
}

TEST(NftListing, SetElementsComeBackAsText) {
    auto elements = ParseSetElements(R"({"nftables": [{"metainfo": {}}, {"set": {
        "family": "inet", "name": "qv_x", "table": "quarvel",
        "elem": ["1.2.3.4", {"prefix": {"addr": "10.0.0.0", "len": 8}},
                 {"range": ["5.5.5.5", "5.5.5.9"]}, {"elem": {"val": "6.6.6.6"}}]}}]})");
    // Each element form comes back as one text: a prefix as addr/len, a range as first-last, and a
    // wrapped elem as its value.
    EXPECT_EQ(elements,
              (std::vector<std::string>{"1.2.3.4", "10.0.0.0/8", "5.5.5.5-5.5.5.9", "6.6.6.6"}));
}

}  // namespace
}  // namespace quarvel::nft
