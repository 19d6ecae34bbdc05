#pragma once
// The diagnostic log: a developer trace, one line per event, optionally into a file that is
// created afresh at each settings load; and LiveLog, the short progress line that also goes to
// every connected console.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace quarvel {

namespace logdetail {
extern std::atomic<bool> gEnabled;
void Write(std::string_view object, std::string_view title, std::string_view text);
void WriteSplit(std::string_view object, std::string_view text);
}  // namespace logdetail

// Core writer: "object - title - text" with the parts that are present.
inline void WriteDebug(std::string_view object, std::string_view title, std::string_view text) {
    // Off by default; returning before any string work keeps hot paths cheap.
    if (!logdetail::gEnabled.load(std::memory_order_relaxed)) return;
    logdetail::Write(object, title, text);
}
// Object and text; a " - " in the text separates title from text.
inline void LogObj(std::string_view object, std::string_view text) {
    if (!logdetail::gEnabled.load(std::memory_order_relaxed)) return;
    logdetail::WriteSplit(object, text);
}
inline void LogTitle(std::string_view title, std::string_view text) {
    WriteDebug({}, title, text);
}
inline void LogText(std::string_view text) { LogObj({}, text); }

// Broadcasts "LiveLog:" + text to the consoles (once a sink is installed) and traces it.
void LiveLog(std::string_view text);
// The control channel installs its broadcaster here; an empty function removes it.
void SetLiveLogSink(std::function<void(const std::string&)> sink);

// Switches copied from the settings at each load.
void SetLogEnabled(bool on);
bool LogEnabled();
void SetLogFileOutput(bool on);
bool LogFileOutput();
// "Velk_" for the service (default), "UI_" for the console.
void SetLogFilePrefix(std::string prefix);
// Creates "<prefix><date-time>.log" in dir with the first line "using <settingsPath>".
// On failure file output is switched off and false returned.
bool OpenLogFile(const std::string& dir, const std::string& settingsPath);
bool LogFileOpen();
std::string LogFilePath();
void CloseLogFile();
// Date-time part of a log file name: "2026-03-03_14_05_09".
std::string LogFileStamp();

// Body of a trace line from its parts.
std::string ComposeLogLine(std::string_view object, std::string_view title,
                           std::string_view text);

}  // namespace quarvel
