/*
 * Checks how IPv4 address blocks are read, written back and normalized, and which firewall rule
 * names and rules are refused. Each address text either parses and formats to one canonical text
 * or is refused by both ParseIPv4Block and IsValidIPv4Block. Normalized chains parsing,
 * NormalizeBlocks and formatting, so that whole lists can be compared as text. The rule checks
 * signal a refusal with std::invalid_argument.
 */
#include "platform/firewall_address.h"

#include <gtest/gtest.h>

#include "platform/firewall.h"

namespace quarvel {
namespace {

TEST(IPv4BlockRule, AcceptsOnlyDottedQuadsWithOptionalPrefix) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: rejected
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.0/24", "10.0.0.0/24"},
        {"10.0.0.5/24", "10.0.0.0/24"},  // host bits cleared: the same hosts
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"1.2.3.4/32", "1.2.3.4"},
        {"010.001.2.3", "10.1.2.3"},  // leading zeros are decimal, never octal
        {"1.2.3.4/032", "1.2.3.4"},
        {"10.0.0.0/33", nullptr},
        {"10.0.0", nullptr},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4/", nullptr},
        {"1.2.3.4/x", nullptr},
        {"1.2.3.4/24x", nullptr},
        {"1.2.3.4/-1", nullptr},
        {"1.2.3.4/99999999999999999999", nullptr},
        {"0001.2.3.4", nullptr},
        {"1..2.3", nullptr},
        {" 1.2.3.4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"+1.2.3.4", nullptr},
        {"0x1.2.3.4", nullptr},
        {"1.2.3.4,5.6.7.8", nullptr},
        {"1.2.3.4\n", nullptr},
        {"", nullptr},
        {"::1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto block = ParseIPv4Block(c.text);
        // The yes/no check and the parser must agree on every text in the table.
        EXPECT_EQ(IsValidIPv4Block(c.text), c.canonical != nullptr);
        if (c.canonical) {
            ASSERT_TRUE(block);
            EXPECT_EQ(FormatIPv4Block(*block), c.canonical);
        } else {
            EXPECT_FALSE(block);
        }
    }
}

std::vector<std::string> Normalized(const std::vector<std::string>& texts) {
    std::vector<TIPv4Block> blocks;
    // The optional is dereferenced without a check, so callers may pass only texts that parse.
    for (const auto& t : texts) blocks.push_back(*ParseIPv4Block(t));
    std::vector<std::string> out;
    for (const auto& b : NormalizeBlocks(blocks)) out.push_back(FormatIPv4Block(b));
    return out;
}

TEST(IPv4BlockRule, NormalizingDropsDuplicatesAndNestedBlocksButKeepsNeighbours) {
    EXPECT_EQ(Normalized({"10.0.0.9", "10.0.0.0/24", "10.0.0.9", "9.9.9.9", "10.0.1.0/24",
                          "10.0.0.128/25", "10.0.0.0/24"}),
              (std::vector<std::string>{"9.9.9.9", "10.0.0.0/24", "10.0.1.0/24"}));
    // /0 covers every address, so it is the only block left.
    EXPECT_EQ(Normalized({"1.2.3.4", "0.0.0.0/0", "200.1.1.1"}),
              (std::vector<std::string>{"0.0.0.0/0"}));
    // Adjacent single hosts are not merged into a block; they are only sorted.
    EXPECT_EQ(Normalized({"1.2.3.5", "1.2.3.4"}), (std::vector<std::string>{"1.2.3.4", "1.2.3.5"}));
    EXPECT_TRUE(Normalized({}).empty());
}

TEST(FirewallRuleCheck, RefusesNamesThatCouldEscapeOrBreakAQuotedText) {
    const std::string hostile[] = {
        "",
        "x\" drop; flush ruleset; \"",
        "back\\slash",
        "semi;colon",
        "it's",
        "tick`s",
        "line\nbreak",
        "tab\there",
        "nul" + std::string(1, '\0') + "byte",
        "Blocked \xC3\xA4",  // outside ASCII
        std::string(cMaxRuleNameLength + 1, 'a'),
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_THROW(CheckRuleName(name), std::invalid_argument);
        // The fields are in this order: name, description, profile mask, enabled, addresses. The
        // text under test goes into the description.
        TFirewallRule rule{"ok", name, cProfilesAll, true, {"1.2.3.4"}};
        // Only non-empty texts are also checked as a description.
        if (!name.empty()) {
            EXPECT_THROW(CheckRule(rule), std::invalid_argument);  // as description
        }
    }
    // Spaces, parentheses, common punctuation and exactly cMaxRuleNameLength characters must all
    // pass.
    for (const std::string& name :
         std::vector<std::string>{"_Quarvel Blocked IPs (Temp)", "_Quarvel Global IP Blacklist (3)",
                                  "a:b/c-d.e,f[g]{h}#$@!", std::string(cMaxRuleNameLength, 'z')}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CheckRuleName(name));
    }
}

TEST(FirewallRuleCheck, NamesTheFirstBadAddressWithoutEchoingControlBytes) {
    TFirewallRule rule{"r", "r", cProfilesAll, true, {"1.2.3.4", "1.2.3.4\n; flush ruleset"}};
    try {
        CheckRule(rule);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        std::string what = e.what();
        // The message quotes the first bad address, with its newline shown as the escape \x0A and
        // the rest of the text as written.
        EXPECT_NE(what.find("invalid address \"1.2.3.4\\x0A; flush ruleset\""), std::string::npos)
            << what;
    }
    rule.RemoteAddresses = {"1.2.3.4"};
    // A profile mask of -1 is refused even though every address is valid.
    rule.Profiles = -1;
    EXPECT_THROW(CheckRule(rule), std::invalid_argument);
}

}  // namespace
}  // namespace quarvel
