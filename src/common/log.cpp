/*
 * Writes timestamped trace lines into a single open file, guarded by gLogMutex. The inline
 * functions in the header check gEnabled, then call Write or WriteSplit, which build the body and
 * write it. Nothing reaches the file unless file output is on and a file is open. OpenLogFile
 * closes any earlier file before creating the next one. LiveLog hands its text to the sink set by
 * SetLiveLogSink and also traces it.
 */
#include "common/log.h"

#include <cstdio>
#include <mutex>

#include "common/clock.h"

namespace quarvel {
namespace logdetail {
// The header's inline writers read this with relaxed ordering before doing any string work.
std::atomic<bool> gEnabled{false};
}  // namespace logdetail

namespace {

// One lock for composing and writing a line, so lines from different threads never interleave.
std::mutex gLogMutex;
std::FILE* gFile = nullptr;
std::string gFilePath;
std::string gPrefix = "Velk_";
std::atomic<bool> gFileOutput{true};

// The sink has its own mutex, kept apart from the file lock.
std::mutex gSinkMutex;
std::function<void(const std::string&)> gSink;

// The caller must hold gLogMutex. Bodies containing "INSERT INTO" are dropped, and each written
// line ends in CRLF.
void WriteLineLocked(const std::string& body) {
    if (!gFileOutput.load() || gFile == nullptr) return;
    if (body.find("INSERT INTO") != std::string::npos) return;
    std::string line = FormatTime(Now());
    line += ": ";
    line += body;
    line += "\r\n";
    // A failed write is swallowed: the trace must never stop the caller.
    std::fwrite(line.data(), 1, line.size(), gFile);
    std::fflush(gFile);
}

}  // namespace

// ("Db","Open","ok") gives "Db - Open - ok", ("","T","x") gives "T - x", and ("","","x") gives
// "x". ("Db","","") gives "".
std::string ComposeLogLine(std::string_view object, std::string_view title,
                           std::string_view text) {
    std::string prefix;
    if (!object.empty() && !title.empty()) {
        prefix.append(object).append(" - ").append(title);
    } else if (!object.empty()) {
        prefix.assign(object);
    } else {
        prefix.assign(title);
    }
    if (!prefix.empty() && !text.empty()) return prefix + " - " + std::string(text);
    // A title with empty text yields an empty body.
    return std::string(text);
}

namespace logdetail {

void Write(std::string_view object, std::string_view title, std::string_view text) {
    std::lock_guard lock(gLogMutex);
    WriteLineLocked(ComposeLogLine(object, title, text));
}

void WriteSplit(std::string_view object, std::string_view text) {
    // Splits at the first " - ": "Load - 5 rows" becomes title "Load" and text "5 rows".
    size_t pos = text.find(" - ");
    if (pos == std::string_view::npos) {
        Write(object, {}, text);
    } else {
        Write(object, text.substr(0, pos), text.substr(pos + 3));
    }
}

}  // namespace logdetail

void LiveLog(std::string_view text) {
    // The sink is copied under the lock and called after the lock is released. A sink that calls
    // SetLiveLogSink therefore does not block on gSinkMutex.
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(gSinkMutex);
        sink = gSink;
    }
    if (sink) sink("LiveLog:" + std::string(text));
    // The trace copy appears only while tracing is enabled.
    WriteDebug({}, "LiveLog", text);
}

void SetLiveLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard lock(gSinkMutex);
    gSink = std::move(sink);
}

void SetLogEnabled(bool on) { logdetail::gEnabled.store(on); }
bool LogEnabled() { return logdetail::gEnabled.load(); }
void SetLogFileOutput(bool on) { gFileOutput.store(on); }
bool LogFileOutput() { return gFileOutput.load(); }

void SetLogFilePrefix(std::string prefix) {
    std::lock_guard lock(gLogMutex);
    gPrefix = std::move(prefix);
}

std::string LogFileStamp() {
    std::string s = FormatDateTime(Now());
    for (char& c : s)
        if (c == ' ' || c == ':') c = '_';
    return s;
}

bool OpenLogFile(const std::string& dir, const std::string& settingsPath) {
    std::string stamp = LogFileStamp();
    {
        std::lock_guard lock(gLogMutex);
        // Any earlier file is closed first. fopen with "wb" truncates a file that already has this
        // name.
        if (gFile) std::fclose(gFile);
        gFile = nullptr;
        gFilePath = dir + "/" + gPrefix + stamp + ".log";
        gFile = std::fopen(gFilePath.c_str(), "wb");
        if (gFile) {
            std::string first = "using " + settingsPath + "\r\n";
            std::fwrite(first.data(), 1, first.size(), gFile);
            std::fflush(gFile);
            return true;
        }
        gFilePath.clear();
        gFileOutput.store(false);
    }
    // Called after the block ends, because Write takes gLogMutex itself and the mutex is not
    // recursive.
    LogText("failed to create LogFile " + stamp);
    return false;
}

bool LogFileOpen() {
    std::lock_guard lock(gLogMutex);
    return gFile != nullptr;
}

std::string LogFilePath() {
    std::lock_guard lock(gLogMutex);
    return gFilePath;
}

void CloseLogFile() {
    std::lock_guard lock(gLogMutex);
    // gFilePath and the file-output switch are left unchanged.
    if (gFile) std::fclose(gFile);
    gFile = nullptr;
}

}  // namespace quarvel
