// Replay of the generated detection fixtures through the whole engine: settings and database of
// a data folder, the sniffer over libpcap's file reader, the in-memory firewall.

#include "detect/replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "store/dm_main.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::TTempDir;

std::string Generated(const std::string& name) {
    return std::string(QUARVEL_DETECT_FIXTURES) + "/" + name;
}

class ReplayTest : public ::testing::Test {
  protected:
    TTempDir home;

    void Load(const std::string& extra = {}) {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        testing::LoadSettingsInto(home.Path(),
                                  "[System]\nDebug=1\n[IDS]\nDetectPortscan=1\n" + extra);
    }
    void TearDown() override {
        CloseLogFile();
        SetLogEnabled(false);
        Config = TConfig{};
        ConfigIDS = TConfigIDS{};
    }
    // Rows of the replayed database, opened afresh.
    std::vector<std::string> Rows(const std::string& sql) {
        TDM_Main dm;
        EXPECT_TRUE(dm.Init());
        std::vector<std::string> rows;
        TStatement st(dm.Connection(), sql);
        while (st.Step()) {
            std::string row;
            for (int c = 0; c < st.ColumnCount(); ++c) row += (c ? "|" : "") + st.Text(c);
            rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(ReplayTest, AttacksAreRecordedAsOnTheWireWithThePacketsTimes) {
    Load();
    const auto localIPs = GetLocalIPs();
    const auto before = std::chrono::system_clock::now();
    TReplaySummary s = ReplayCapture(Generated("detect_attacks.pcap"), "192.0.2.1");
    EXPECT_EQ(s.Error, "");
    EXPECT_EQ(s.Packets, 107);
    // Two of three remote-desktop requests count (2-second rule in packet time); the second
    // client's 60 ports are split by 70 s of packet time, so its entry expired in between.
    EXPECT_EQ(s.Detections, (std::map<std::string, int64_t>{{"FTP", 6}, {"RDP", 2}, {"TCP", 1}}));
    EXPECT_EQ(s.Blocks, (std::map<std::string, int64_t>{{"FTP", 1}, {"HTTP", 1}}));

    // Stored times are the packets' (local) times.
    EXPECT_EQ(Rows("SELECT PACKETTIME, SOURCEIP, DESTIP, DESTPORT FROM DETECTIONS WHERE "
                   "THREATCATEGORY = 'FTP' ORDER BY ID_DETECTION LIMIT 1"),
              std::vector<std::string>{"2026-01-05 10:00:01|203.0.113.20|192.0.2.1|21"});
    EXPECT_EQ(Rows("SELECT IP, BLOCKDATE_START, BLOCKDATE_END, DETAIL FROM BLOCKED_IP ORDER BY "
                   "ID_BLOCKED_IP"),
              (std::vector<std::string>{
                  "198.51.100.10|2026-01-05 10:00:00|2026-01-05 10:03:00|HTTP - PHF \"Phonebook\" "
                  "listing exploit",
                  "203.0.113.20|2026-01-05 10:00:06|2026-01-05 10:03:06|FTP - Failed login"}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM EVENTS WHERE EVENTTYPE = 'BlockIP' AND EVENTDATE < "
                   "'2026-01-06'"),
              std::vector<std::string>{"2"});

    // The process clock and the home addresses are the system's again.
    EXPECT_GE(Now(), before);
    EXPECT_EQ(GetLocalIPs(), localIPs);

    std::ostringstream out;
    PrintReplaySummary(s, "f.pcap", out);
    EXPECT_EQ(out.str(),
              "Replayed f.pcap\nPackets: 107\nDetections: 9\n  FTP: 6\n  RDP: 2\n  TCP: 1\n"
              "Blocks: 2\n  FTP: 1\n  HTTP: 1\n");
}

TEST_F(ReplayTest, SecondReplayCountsOnlyItsOwnRecords) {
    Load();
    ReplayCapture(Generated("detect_web.pcapng"), "192.0.2.1");
    TReplaySummary s = ReplayCapture(Generated("detect_web.pcapng"), "192.0.2.1");
    EXPECT_EQ(s.Packets, 2);
    EXPECT_TRUE(s.Detections.empty());
    EXPECT_EQ(s.Blocks, (std::map<std::string, int64_t>{{"HTTP", 1}}));
    EXPECT_EQ(Rows("SELECT DISTINCT DETAIL FROM BLOCKED_IP"),
              std::vector<std::string>{"HTTP - Vulnerability Scan - ZmEu Scanner"});
}

TEST_F(ReplayTest, DetectOnlyRecordsDetectionsButNoBlocks) {
    Load("DetectOnly=1\n");
    TReplaySummary s = ReplayCapture(Generated("detect_attacks.pcap"), "192.0.2.1");
    EXPECT_EQ(s.Detections.at("FTP"), 6);
    EXPECT_TRUE(s.Blocks.empty());
    EXPECT_TRUE(Rows("SELECT IP FROM BLOCKED_IP").empty());
}

TEST_F(ReplayTest, TheHostAddressDecidesWhatTheServerSent) {
    Load();
    // With another host address the 530 replies are no server replies: no FTP detections.
    TReplaySummary s = ReplayCapture(Generated("detect_attacks.pcap"), "192.0.2.99");
    EXPECT_EQ(s.Detections.count("FTP"), 0u);
    EXPECT_EQ(s.Detections.at("RDP"), 2);
}

TEST_F(ReplayTest, UnreadableAndTruncatedFilesFailWithAClearMessage) {
    Load();
    std::ostringstream out, err;
    EXPECT_EQ(RunReplay(home / "missing.pcap", "192.0.2.1", out, err), cExitReplayFailed);
    EXPECT_NE(err.str().find("cannot replay " + home / "missing.pcap"), std::string::npos);
    EXPECT_EQ(out.str(), "");

    // A file cut inside its last record: what was read is recorded and reported, and the
    // exit code says the file was not read to its end.
    std::string bytes = TTempDir::Read(Generated("detect_attacks.pcap"));
    const std::string cut = home.Write("cut.pcap", bytes.substr(0, bytes.size() - 10));
    std::ostringstream out2, err2;
    EXPECT_EQ(RunReplay(cut, "192.0.2.1", out2, err2), cExitReplayFailed);
    EXPECT_NE(out2.str().find("Packets: 106"), std::string::npos);
    EXPECT_NE(err2.str().find("could not be read to its end"), std::string::npos);

    const std::string junk = home.Write("junk.pcap", "this is no capture file");
    std::ostringstream out3, err3;
    EXPECT_EQ(RunReplay(junk, "192.0.2.1", out3, err3), cExitReplayFailed);
    EXPECT_NE(err3.str().find("cannot replay"), std::string::npos);
}

TEST(DetectFixtures, CommittedCopiesMatchTheGenerator) {
    for (const char* name : {"detect_attacks.pcap", "detect_web.pcapng"}) {
        const std::string committed =
            TTempDir::Read(std::string(QUARVEL_SOURCE_FIXTURES) + "/" + name);
        EXPECT_FALSE(committed.empty()) << name;
        EXPECT_EQ(committed, TTempDir::Read(Generated(name))) << name;
    }
}

}  // namespace
}  // namespace quarvel
