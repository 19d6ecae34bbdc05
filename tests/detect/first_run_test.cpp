/*
 * Tests picking the default-route interface from text laid out like the Linux kernel route table,
 * and writing a first-run settings file from that route. ParseDefaultRouteInterface takes the
 * whole table text, header included. WriteFirstRunSettings writes adapter and address only when
 * there is a route and no settings file yet, returning whether it wrote.
 */
#include "detect/first_run_settings.h"

#include <gtest/gtest.h>

#include "common/ini_file.h"
#include "support/temp_dir.h"

namespace quarvel {
namespace {

using testing::TTempDir;

// A default route has destination 00000000 and flags 0003 in these cases. Among several, the
// lowest metric wins: enp3s0 at 100 beats wlan0 at 600. Flags 0002 lack the up bit, 000200C0 is a
// network route, and "zz" cannot be parsed, so none of them counts.
TEST(DefaultRoute, LowestMetricUpDefaultRouteWins) {
    const std::string head =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct {
        std::string rows;
        std::optional<std::string> iface;
    } cases[] = {
        {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "eth0"},
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "enp3s0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "enp3s0"},
        // A route that is down, a network route and garbage: no default route.
        {"eth1\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
         "bad line\n"
         "eth2\tzz\t0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(ParseDefaultRouteInterface(head + c.rows), c.iface);
    }
}

TEST(FirstRunSettings, WrittenOnlyWhenNoSettingsExist) {
    TTempDir dir;
    const std::string path = dir / "new/Quarvel.cfg";
    // Without a route it returns false and no file appears.
    EXPECT_FALSE(WriteFirstRunSettings(path, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(path));

    // The written file also turns the capture switch UseWinPCap on.
    ASSERT_TRUE(WriteFirstRunSettings(path, TDefaultRoute{"eth0", "192.0.2.2"}));
    TIniFile ini(path);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString("Network", "Adapter", ""), "eth0");
    EXPECT_EQ(ini.ReadString("Network", "IP", ""), "192.0.2.2");
    EXPECT_TRUE(ini.ReadBool("Network", "UseWinPCap", false));

    // An existing file, even one the administrator wrote by hand, is never touched.
    dir.Write("new/Quarvel.cfg", "[Network]\nAdapter=lo\n");
    // An existing file makes it return false and leaves the content exactly as written.
    EXPECT_FALSE(WriteFirstRunSettings(path, TDefaultRoute{"eth0", "192.0.2.2"}));
    EXPECT_EQ(TTempDir::Read(path), "[Network]\nAdapter=lo\n");
}

}  // namespace
}  // namespace quarvel
