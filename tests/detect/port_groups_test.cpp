/*
 * Tests loading and lookup of the port groups kept in the VURODIDU table by TDM_Ports. EnsureTable
 * creates, fills or repairs the table, LoadVuroDidu reads its rows into a new group set, and
 * Groups and GetPortLimits read the current set. Each set starts with eight disabled placeholder
 * groups, one per role, and binds a role to its loaded row only when that row is valid. A reload
 * replaces the whole set, so a reader holding an earlier set keeps a complete and unchanged copy.
 */
#include "detect/port_groups.h"

#include <atomic>
#include <thread>

#include "store/store_fixture.h"

namespace quarvel {
namespace {

using testing::StoreFixture;

class PortGroupsTest : public StoreFixture {
  protected:
    // Created after StoreFixture::SetUp, because it needs the fixture's database.
    std::unique_ptr<TDM_Ports> ports;
    void SetUp() override {
        StoreFixture::SetUp();
        ports = std::make_unique<TDM_Ports>(*dm);
    }
    // Inserts one group row; the identifier is also used as the category, and the description is
    // the identifier plus " group".
    void AddRow(const std::string& identifier, const std::string& portList, int enabled = 1,
                int countLimit = 5, const std::string& span = "180", int duration = 180) {
        Db().Exec(
            "INSERT INTO VURODIDU (ENABLED, IDENTIFIER, CATEGORY, DESCRIPTION, PORTS, "
            "COUNT_LIMIT, SPAN, BLOCK_DURATION) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            enabled, identifier, identifier, identifier + " group", portList, countLimit, span,
            duration);
    }
    // The state of a role that no valid row bound: disabled, with no port list, limit 5, span and
    // duration 0, and matching no port.
    void ExpectPlaceholder(const std::shared_ptr<const TPort>& p) {
        EXPECT_FALSE(p->Enabled);
        EXPECT_FALSE(p->Numbers.has_value());
        EXPECT_EQ(p->CountLimit, 5);
        EXPECT_EQ(p->Span, 0);
        EXPECT_EQ(p->BlockDuration, 0);
        EXPECT_FALSE(p->IsIt(80));
    }
};

// A new table gets eight default rows with Default at id 1; lookups ignore case ("mysql"), and
// unknown or empty categories fall back to Default.
TEST_F(PortGroupsTest, NewTableGetsTheEightDefaultGroupsWithDefaultFirst) {
    ASSERT_TRUE(ports->EnsureTable());
    EXPECT_EQ(Count("SELECT count(*) FROM VURODIDU"), 8);
    EXPECT_EQ(Count("SELECT ID_VURODIDU FROM VURODIDU WHERE IDENTIFIER = 'Default'"), 1);
    ports->LoadVuroDidu();

    struct {
        const char* category;
        const char* identifier;
        int countLimit, span, duration;
    } cases[] = {
        {"MySQL", "MySQL", 5, 180, 180}, {"mysql", "MySQL", 5, 180, 180},
        {"Mail", "Mail", 100, 180, 180}, {"SMTP", "SMTP", 100, 180, 180},
        {"RDP", "RDP", 5, 180, 180},     {"HTTPS", "HTTPS", 5, 180, 180},
        {"TCP", "Default", 5, 180, 180}, {"UI", "Default", 5, 180, 180},
        {"", "Default", 5, 180, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        auto p = ports->GetPortLimits(c.category);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Identifier, c.identifier);
        EXPECT_TRUE(p->Enabled);
        EXPECT_EQ(p->CountLimit, c.countLimit);
        EXPECT_EQ(p->Span, c.span);
        EXPECT_EQ(p->BlockDuration, c.duration);
    }
    auto mail = ports->Groups()->Mail;
    EXPECT_EQ(*mail->Numbers, (std::vector<std::string>{"110", "143", "993", "995"}));
    EXPECT_EQ(mail->Description, "E-Mail POP3/IMAP Protocols");
}

// Repair deletes the row with id 0, restores row 1 to the Default values, keeps the RDP row, and
// adds no defaults because the table is not empty, leaving 2 rows.
TEST_F(PortGroupsTest, RepairDeletesRowZeroAndRestoresDefaultWithoutAddingRows) {
    Db().Exec(
        "INSERT INTO VURODIDU (ID_VURODIDU, ENABLED, IDENTIFIER, DESCRIPTION, PORTS) "
        "VALUES (0, 1, 'Zero', 'x', '1'), (1, 0, 'Broken', 'changed', '99'), "
        "(5, 1, 'RDP', 'mine', '3390')");
    ASSERT_TRUE(ports->EnsureTable());
    EXPECT_EQ(Count("SELECT count(*) FROM VURODIDU"), 2);
    TStatement st(Db(),
                  "SELECT ENABLED, IDENTIFIER, CATEGORY, DESCRIPTION, PORTS FROM VURODIDU "
                  "WHERE ID_VURODIDU = 1");
    ASSERT_TRUE(st.Step());
    EXPECT_EQ(st.Int(0), 1);
    EXPECT_EQ(st.Text(1), "Default");
    EXPECT_EQ(st.Text(2), "Default");
    EXPECT_EQ(st.Text(3), "Default settings");
    EXPECT_EQ(st.Text(4), "");
}

// An emptied table and a dropped table are both refilled with the eight defaults, and Default gets
// id 1 in both cases.
TEST_F(PortGroupsTest, MissingOrEmptiedTableIsRecreatedWithDefaultAtIdOne) {
    // An emptied table keeps its id sequence; the DEFAULT row must still be id 1.
    ASSERT_TRUE(ports->EnsureTable());
    Db().Exec("DELETE FROM VURODIDU");
    ASSERT_TRUE(ports->EnsureTable());
    EXPECT_EQ(Count("SELECT ID_VURODIDU FROM VURODIDU WHERE IDENTIFIER = 'Default'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM VURODIDU"), 8);

    Db().ExecScript("DROP TABLE VURODIDU");
    ASSERT_TRUE(ports->EnsureTable());
    EXPECT_EQ(Count("SELECT count(*) FROM VURODIDU"), 8);
    EXPECT_EQ(Count("SELECT ID_VURODIDU FROM VURODIDU WHERE IDENTIFIER = 'Default'"), 1);
}

// IsIt on a packet matches when either the source or the destination port is in the group; IsIt on
// a number checks that number only.
TEST_F(PortGroupsTest, IsItTestsSourcePortThenDestPortOfAPacket) {
    ASSERT_TRUE(ports->EnsureTable());
    ports->LoadVuroDidu();
    auto rdp = ports->Groups()->RDP;
    TCapturedPacket p;
    p.SourcePort = 3389;
    p.DestPort = 51000;
    EXPECT_TRUE(rdp->IsIt(p));
    EXPECT_FALSE(rdp->IsIt(51000));
    p.SourcePort = 51000;
    p.DestPort = 3389;
    EXPECT_TRUE(rdp->IsIt(p));
    p.DestPort = 3390;
    EXPECT_FALSE(rdp->IsIt(p));
}

// The port list is split at commas and blanks into text entries, and a port matches only an equal
// plain entry: "8000-8080" is no range and "021" never equals 21.
TEST_F(PortGroupsTest, PortListsSplitAtCommasAndBlanksAndMatchOnlyPlainNumbers) {
    AddRow("HTTP", "80, 8080");
    AddRow("HTTPS", "8000-8080");
    AddRow("FTP", "021 21");
    AddRow("SMTP", "25", /*enabled=*/0);
    AddRow("Mail", "110", /*enabled=*/7);  // any non-zero value switches a group on
    ports->LoadVuroDidu();
    auto set = ports->Groups();
    EXPECT_EQ(*set->HTTP->Numbers, (std::vector<std::string>{"80", "8080"}));
    EXPECT_TRUE(set->HTTP->IsIt(8080));
    EXPECT_EQ(*set->HTTPS->Numbers, (std::vector<std::string>{"8000-8080"}));
    EXPECT_FALSE(set->HTTPS->IsIt(8000));
    EXPECT_FALSE(set->HTTPS->IsIt(8080));
    EXPECT_TRUE(set->FTP->IsIt(21));
    EXPECT_EQ(set->FTP->Numbers->size(), 2u);  // "021" stays an entry but never matches
    EXPECT_FALSE(set->SMTP->IsIt(25));         // disabled
    EXPECT_TRUE(set->Mail->IsIt(110));
}

// The cut counts characters, not bytes: 17 two-byte letters become 16 letters (32 bytes).
TEST_F(PortGroupsTest, IdentifierIsCutToSixteenCharacters) {
    AddRow("ABCDEFGHIJKLMNOPQRST", "1");
    AddRow("ÄÖÜäöüßÄÖÜäöüßÄÖÜ", "2");  // 17 two-byte characters
    ports->LoadVuroDidu();
    auto list = ports->Groups()->List;
    // The list holds the eight placeholders first, then one entry per loaded row.
    ASSERT_EQ(list.size(), 10u);  // eight placeholders, then the rows
    EXPECT_EQ(list[8]->Identifier, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(list[9]->Identifier, "ÄÖÜäöüßÄÖÜäöüßÄÖ");
}

// With only a Default row, every other role stays on its placeholder.
TEST_F(PortGroupsTest, MissingRolesStayOnDisabledPlaceholders) {
    AddRow("Default", "", 1, 7, "60", 90);
    ports->LoadVuroDidu();
    auto set = ports->Groups();
    EXPECT_EQ(set->Default->CountLimit, 7);
    for (const auto& p :
         {set->RDP, set->HTTP, set->HTTPS, set->Mail, set->SMTP, set->FTP, set->MYSQL}) {
        ASSERT_TRUE(p);
        ExpectPlaceholder(p);
    }
    // A category whose group is missing gets the placeholder, not DEFAULT.
    EXPECT_EQ(ports->GetPortLimits("FTP"), set->FTP);
}

// HTTP's row is skipped because SPAN is not a number; the later "rdp" row replaces RDP, and the
// list holds 8 placeholders plus RDP, rdp and Gopher, which is 11.
TEST_F(PortGroupsTest, BadRowsAreSkippedAndALaterRowOfTheSameNameWins) {
    AddRow("HTTP", "80", 1, 5, "3 minutes", 180);  // SPAN not a number: skipped
    AddRow("RDP", "3389", 1, 5, "180", 180);
    AddRow("rdp", "3390", 1, 9, "60", 30);  // same role, later row
    AddRow("Gopher", "70");                 // names no role
    ports->LoadVuroDidu();
    auto set = ports->Groups();
    ExpectPlaceholder(set->HTTP);
    EXPECT_EQ(set->RDP->Identifier, "rdp");
    EXPECT_EQ(set->RDP->CountLimit, 9);
    EXPECT_TRUE(set->RDP->IsIt(3390));
    EXPECT_EQ(set->List.size(), 11u);
    // Gopher names no role, so its category falls back to Default.
    EXPECT_EQ(ports->GetPortLimits("Gopher"), set->Default);
}

// After the table is dropped, the failing query leaves a fresh set of only the eight placeholders,
// replacing the earlier loaded set.
TEST_F(PortGroupsTest, FailingQueryLeavesThePlaceholders) {
    ASSERT_TRUE(ports->EnsureTable());
    ports->LoadVuroDidu();
    Db().ExecScript("DROP TABLE VURODIDU");
    ports->LoadVuroDidu();
    auto set = ports->Groups();
    EXPECT_EQ(set->List.size(), 8u);
    ExpectPlaceholder(set->Default);
}

// The set taken before the update still matches port 80 after the reload, because the reload
// creates a new set instead of changing the old one.
TEST_F(PortGroupsTest, ReloadSwapsAWholeSetWhileReadersKeepTheirs) {
    ASSERT_TRUE(ports->EnsureTable());
    ports->LoadVuroDidu();
    auto before = ports->Groups();
    Db().Exec("UPDATE VURODIDU SET PORTS = '8080' WHERE IDENTIFIER = 'HTTP'");
    ports->LoadVuroDidu();
    EXPECT_TRUE(before->HTTP->IsIt(80));  // the old set is untouched and still alive
    EXPECT_TRUE(ports->Groups()->HTTP->IsIt(8080));
    EXPECT_FALSE(ports->Groups()->HTTP->IsIt(80));

    // Readers during reloads always see one complete set: every role bound to a loaded row.
    std::atomic<bool> stop{false};
    std::atomic<int> incomplete{0};
    std::thread reader([&] {
        while (!stop) {
            auto set = ports->Groups();
            // A complete set has 16 entries, eight placeholders and eight default rows, with Mail
            // and MySQL bound to their rows.
            if (set->List.size() != 16 || set->Mail->Identifier != "Mail" ||
                ports->GetPortLimits("MYSQL")->Identifier != "MySQL")
                ++incomplete;
        }
    });
    // Two hundred reloads run while the reader thread checks each set it receives.
    for (int i = 0; i < 200; ++i) ports->LoadVuroDidu();
    stop = true;
    reader.join();
    EXPECT_EQ(incomplete, 0);
}

}  // namespace
}  // namespace quarvel
