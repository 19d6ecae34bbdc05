#pragma once
// The one clock of the process. Everything that needs "now" asks here, so tests and capture
// replay can move time by hand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

using TDateTime = std::chrono::system_clock::time_point;
using std::chrono::seconds;
using std::chrono::milliseconds;

class TClock {
public:
    virtual ~TClock() = default;
    virtual TDateTime Now() const = 0;
};

class TSystemClock final : public TClock {
public:
    TDateTime Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until told otherwise; used by tests and by capture replay.
class TManualClock final : public TClock {
public:
    explicit TManualClock(TDateTime start = {});
    TDateTime Now() const override;
    void Set(TDateTime t);
    void Advance(std::chrono::microseconds d);

private:
    std::atomic<int64_t> FMicros;
};

// Replaces the process clock; nullptr restores the system clock.
void SetClock(std::shared_ptr<TClock> clock);
TDateTime Now();

// Local-time text forms used in the database, the settings and the logs.
std::string FormatDateTime(TDateTime t);  // "YYYY-MM-DD HH:MM:SS"
std::string FormatDate(TDateTime t);      // "YYYY-MM-DD"
std::string FormatTime(TDateTime t);      // "HH:MM:SS"
// Accepts "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM" and "YYYY-MM-DD" as local time.
std::optional<TDateTime> ParseDateTime(std::string_view text);
// Builds a local date-time; fields as in struct tm but with real month (1-12) and year.
TDateTime MakeLocal(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
TDateTime LocalMidnight(TDateTime t);  // start of t's local day
TDateTime AddDays(TDateTime t, int days);  // calendar days in local time (DST-aware)

}  // namespace quarvel
