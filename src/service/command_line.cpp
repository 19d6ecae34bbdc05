/*
 * Turns the daemon's argument list into a TCommandLine and later picks its data folder.
 * MapWindowsSwitches first rewrites the slash switches, then ParseCommandLine declares the options
 * with CLI11 and parses the rewritten list. ResolveHome is applied afterwards to the parsed
 * result, with the environment as fallback.
 */
#include "service/command_line.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <filesystem>

#include "common/text.h"

namespace quarvel {

std::vector<std::string> MapWindowsSwitches(std::vector<std::string> args) {
    bool homeValue = false;
    for (auto& a : args) {
        // The argument after --home is its value and is passed over unchanged, so "--home
        // /install" keeps "/install" as a folder.
        if (homeValue) {
            homeValue = false;
            continue;
        }
        if (a == "--home") {
            homeValue = true;
            continue;
        }
        for (const char* word : {"install", "uninstall", "silent"}) {
            // "/SILENT" becomes "--silent"; a lone "/" is left alone because of the size check.
            if (a.size() > 1 && a[0] == '/' && IEquals(std::string_view(a).substr(1), word))
                a = std::string("--") + word;
        }
    }
    return args;
}

std::optional<TCommandLine> ParseCommandLine(const std::vector<std::string>& args, int& exitCode) {
    TCommandLine cmd;
    CLI::App app{"Quarvel Service: host-based intrusion detection and prevention daemon",
                 "quarvelsvc"};
    app.add_flag("--foreground", cmd.Foreground,
                 "Run in the terminal until SIGINT or SIGTERM, progress on standard output");
    app.add_option("--home", cmd.Home,
                   "Data folder instead of /var/lib/quarvel (also QUARVEL_HOME)")
        ->type_name("DIR");
    auto* install = app.add_flag("--install", cmd.Install,
                                 "Write and enable the systemd unit VelkSvc.service (/install)");
    auto* uninstall = app.add_flag("--uninstall", cmd.Uninstall,
                                   "Disable and remove the systemd unit (/uninstall)");
    // Giving both switches makes CLI11 raise a ParseError, which ends up as the exit code below.
    install->excludes(uninstall);
    app.add_flag("--silent", cmd.Silent, "No messages for --install/--uninstall (/silent)");
    auto* replay = app.add_option("--replay", cmd.Replay,
                                  "Run the detection over a pcap/pcapng file with the settings and "
                                  "database of the data folder, without touching the firewall; "
                                  "print a summary and exit")
                       ->type_name("FILE");
    replay->excludes(install)->excludes(uninstall);
    // --host-ip without --replay is a parse error.
    app.add_option("--host-ip", cmd.HostIP,
                   "With --replay: this host's address in the capture (default: Network/IP)")
        ->type_name("ADDR")
        ->needs(replay);

    // CLI11 takes a vector in reverse order, last argument first.
    std::vector<std::string> reversed = MapWindowsSwitches(args);
    std::reverse(reversed.begin(), reversed.end());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or error text and returns the matching code: success for
        // --help, non-zero for a real error.
        exitCode = app.exit(e);
        return std::nullopt;
    }
    return cmd;
}

std::string ResolveHome(const TCommandLine& cmd) {
    std::string home = cmd.Home;
    if (home.empty()) {
        const char* env = std::getenv("QUARVEL_HOME");
        if (env) home = env;
    }
    // Neither source given: the empty result selects the default folder, and the path code below
    // is skipped.
    if (home.empty()) return home;
    // Example: with working folder /root, "data//x/" becomes "/root/data/x/", then the loop strips
    // it to "/root/data/x"; a bare "/" is kept.
    std::string abs = std::filesystem::absolute(home).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    return abs;
}

}  // namespace quarvel
