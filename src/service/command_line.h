#pragma once
// The command line of quarvelsvc. The console and older scripts use the Windows-style switches
// "/install /silent" and "/uninstall /silent"; they are read as their "--" forms.

#include <optional>
#include <string>
#include <vector>

namespace quarvel {

struct TCommandLine {
    bool Foreground = false;
    bool Install = false;
    bool Uninstall = false;
    bool Silent = false;
    std::string Home;  // --home DIR; empty when not given
    std::string Replay;  // --replay FILE; empty when not given
    std::string HostIP;  // --host-ip ADDR (replay only); empty: the settings' capture address
};

// "/install", "/uninstall" and "/silent" (any case) become "--install", "--uninstall" and
// "--silent"; the value of --home is never touched.
std::vector<std::string> MapWindowsSwitches(std::vector<std::string> args);
// Parses the arguments after the program name. On --help or an error the message has been
// printed and the result is empty, with the exit code to end with in exitCode.
std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, int& exitCode);
// The data folder to use: --home, else QUARVEL_HOME, else empty (the default folder); made
// absolute, since the daemon changes its working folder to "/".
std::string ResolveHome(const TCommandLine& cmd);

}  // namespace quarvel
