#pragma once
// Replay of a capture file through the detection engine: the settings and database of the data
// folder, the same checks and records as the live daemon, an in-memory firewall instead of the
// host's, and a clock that follows the packets' time stamps.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

namespace quarvel {

// Exit code of a replay whose capture file could not be read.
inline constexpr int cExitReplayFailed = 8;

struct TReplaySummary {
    int64_t Packets = 0;                        // frames read from the file
    std::map<std::string, int64_t> Detections;  // by threat category
    std::map<std::string, int64_t> Blocks;      // by threat category
    std::string Error;                          // empty when the whole file was read
};

// Runs the file through a sniffer with the loaded settings (LoadFullConfig done by the caller)
// and the database they name. hostIp (empty: CaptureIP) is this host's address: packets from it
// count as sent by the host and it is the only home address. The process clock follows the
// packets and is restored afterwards. Packets is -1 when the file cannot be opened at all.
TReplaySummary ReplayCapture(const std::string& file, const std::string& hostIp);

// Prints the summary text: packets, then detections and blocks by threat category.
void PrintReplaySummary(const TReplaySummary& summary, const std::string& file, std::ostream& out);

// The --replay mode of quarvelsvc after the settings module was initialised (InitConfigModule):
// loads the settings, replays, prints the summary to out or the failure to err. Returns 0, or
// cExitReplayFailed when the file cannot be read.
int RunReplay(const std::string& file, const std::string& hostIp, std::ostream& out,
              std::ostream& err);

}  // namespace quarvel
