#include "capture/service_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/config.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

class ServiceNames : public ::testing::Test {
  protected:
    void SetUp() override {
        // No process id in the name: a death test's child process must find the same folder.
        FDir = fs::temp_directory_path() /
               (std::string("quarvel_ports_") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(FDir);
        FSavedDirData = DirData;
        DirData = FDir.string();
    }
    void TearDown() override {
        DirData = FSavedDirData;
        fs::remove_all(FDir);
        LoadServiceNames();  // back to "no file" for the next test
    }
    void WritePorts(const std::string& text) {
        std::ofstream(FDir / "ports.txt", std::ios::binary) << text;
    }

    fs::path FDir;
    std::string FSavedDirData;
};

TEST_F(ServiceNames, WithoutFileTheBuiltInRowsAnswer) {
    LoadServiceNames();
    EXPECT_EQ(ServiceNamesSize(), 0);
    EXPECT_EQ(GetServiceName(80, 51000), "HTTP");  // from the source port
    EXPECT_EQ(GetServiceName(51000, 443), "HTTPS");
    EXPECT_EQ(GetServiceName(0, 0), "LOOPBACK");
    EXPECT_EQ(GetServiceName(51000, 52000), "");
    // The first row that matches either port wins, whichever side it is on.
    EXPECT_EQ(GetServiceName(25, 22), "SSH");
    EXPECT_EQ(GetServiceName(22, 25), "SSH");
    EXPECT_EQ(GetServiceName(5900, 70000), "VNC");
    std::string lower = "stale";
    GetServiceNameLower(137, 137, lower);
    EXPECT_EQ(lower, "netbios-name");
    GetServiceNameLower(66, 51000, lower);
    EXPECT_EQ(lower, "sql*net");
    GetServiceNameLower(51000, 52000, lower);
    EXPECT_EQ(lower, "");
}

TEST_F(ServiceNames, FileNamesComeFirstAndFollowTheLineRules) {
    WritePorts(
        "# comment 1234/tcp\r\n"
        "abc\n"
        "http-alt 8080/tcp\r\n"
        "WebCache 8080/tcp   # a later line overwrites an earlier one\n"
        "tabbed\t8081/tcp\n"
        " leading 8082/tcp\n"
        "noslash 8083\n"
        "slashfirst/x 8084\n"
        "spaced   8085   /udp\n"
        "minus -5/tcp\n"
        "zero 0/tcp\n"
        "big 10000/tcp\n"
        "top 9999/tcp\n"
        "myssh 22/tcp\n");
    LoadServiceNames();
    ASSERT_EQ(ServiceNamesSize(), 10000);
    EXPECT_EQ(GetServiceName(51000, 8080), "WebCache");
    std::string lower;
    GetServiceNameLower(51000, 8080, lower);
    EXPECT_EQ(lower, "webcache");
    EXPECT_EQ(GetServiceName(8080, 51000), "WebCache");  // from the source port
    EXPECT_EQ(GetServiceName(8080, 8085), "spaced");     // destination first
    EXPECT_EQ(GetServiceName(51000, 9999), "top");
    EXPECT_EQ(GetServiceName(22, 80), "myssh");
    EXPECT_EQ(GetServiceName(51000, 22), "myssh");  // the file overrides the built-in row
    EXPECT_EQ(GetServiceName(80, 22), "myssh");
    for (int port : {8081, 8082, 8083, 8084, 10000})
        EXPECT_EQ(GetServiceName(51000, port), "") << port;
    // Without a file name both built-in rows are consulted.
    EXPECT_EQ(GetServiceName(80, 51000), "HTTP");
}

TEST_F(ServiceNames, EmptyFileAndCommentOnlyFile) {
    WritePorts("");
    LoadServiceNames();
    EXPECT_EQ(ServiceNamesSize(), 0);
    WritePorts("# only a comment\n");
    LoadServiceNames();
    EXPECT_EQ(ServiceNamesSize(), 10000);
    EXPECT_EQ(GetServiceName(51000, 443), "HTTPS");
}

TEST_F(ServiceNames, UnreadableFileCountsAsEmpty) {
    fs::create_directories(FDir / "ports.txt");  // exists, but a folder cannot be read as lines
    LoadServiceNames();
    EXPECT_EQ(ServiceNamesSize(), 0);
    EXPECT_EQ(GetServiceName(51000, 443), "HTTPS");
}

TEST_F(ServiceNames, FirstLookupLoadsTheTable) {
    WritePorts("lazy 7777/tcp\n");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, where the table has never been loaded.
    EXPECT_EXIT(
        {
            bool ok = ServiceNamesSize() == -1;
            ok = ok && GetServiceName(1, 7777) == "lazy";
            ok = ok && ServiceNamesSize() == 10000;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quarvel
