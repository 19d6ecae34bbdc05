/*
 * Checks the command-line parser. Windows-style slash switches are matched without regard to case
 * and mapped to their long forms before parsing, while the value after --home passes through
 * unmapped. Bad input yields no command, a nonzero exit code and a message on stderr. ResolveHome
 * takes the home directory from the option or else from QUARVEL_HOME and makes it absolute.
 */
#include "service/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace quarvel {
namespace {

TEST(CommandLine, WindowsSwitchesAreReadAsTheirLongForms) {
    struct Case {
        std::vector<std::string> args;
        bool install, uninstall, silent;
    } cases[] = {
        {{"/install", "/silent"}, true, false, true},
        {{"/INSTALL", "/Silent"}, true, false, true},
        {{"/uninstall", "/silent"}, false, true, true},
        {{"--install"}, true, false, false},
        {{"--uninstall", "--silent"}, false, true, true},
    };
    for (const auto& c : cases) {
        int code = -1;
        auto cmd = ParseCommandLine(c.args, code);
        ASSERT_TRUE(cmd.has_value()) << c.args[0];
        EXPECT_EQ(cmd->Install, c.install) << c.args[0];
        EXPECT_EQ(cmd->Uninstall, c.uninstall) << c.args[0];
        EXPECT_EQ(cmd->Silent, c.silent) << c.args[0];
        EXPECT_FALSE(cmd->Foreground);
    }
}

TEST(CommandLine, HomeValueIsNeverTakenForASwitch) {
    // /silent becomes --silent, but /install stays as it is, because it follows --home and is that
    // option's value.
    EXPECT_EQ(MapWindowsSwitches({"--home", "/install", "/silent"}),
              (std::vector<std::string>{"--home", "/install", "--silent"}));
    int code = -1;
    auto cmd = ParseCommandLine({"--foreground", "--home", "/install"}, code);
    ASSERT_TRUE(cmd.has_value());
    EXPECT_TRUE(cmd->Foreground);
    EXPECT_FALSE(cmd->Install);
    EXPECT_EQ(cmd->Home, "/install");
}

TEST(CommandLine, BadCommandLinesEndWithAnError) {
    // Conflicting switches, an unknown long option, --home with no value and an unknown slash
    // switch must each fail.
    for (std::vector<std::string> args : {std::vector<std::string>{"--install", "--uninstall"},
                                          {"--bogus"},
                                          {"--home"},
                                          {"/unknown"}}) {
        int code = 0;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ParseCommandLine(args, code).has_value()) << args[0];
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(code, 0) << args[0];
        EXPECT_FALSE(err.empty()) << args[0];
    }
}

TEST(CommandLine, HomeComesFromTheOptionThenTheEnvironmentAndIsAbsolute) {
    const char* saved = std::getenv("QUARVEL_HOME");
    std::string savedValue = saved ? saved : "";
    const std::string cwd = std::filesystem::current_path().string();

    ::setenv("QUARVEL_HOME", "/srv/envhome/", 1);
    TCommandLine cmd;
    // The trailing slash of the variable is dropped from the result.
    EXPECT_EQ(ResolveHome(cmd), "/srv/envhome");
    cmd.Home = "data/./x";
    // The option wins over the variable, and a relative value is made absolute against the working
    // directory with its "." segment removed.
    EXPECT_EQ(ResolveHome(cmd), cwd + "/data/x");
    ::unsetenv("QUARVEL_HOME");
    cmd.Home.clear();
    // With neither an option nor a variable, the result is empty rather than some default.
    EXPECT_EQ(ResolveHome(cmd), "");

    if (saved) ::setenv("QUARVEL_HOME", savedValue.c_str(), 1);
}

}  // namespace
}  // namespace quarvel
