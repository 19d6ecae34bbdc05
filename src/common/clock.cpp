/*
 * Provides the process-wide time source and the local-time text and calendar helpers. SetClock
 * swaps in any TClock, such as a TManualClock for tests or replay, under a mutex. Now checks an
 * atomic flag first, so the usual system-clock path takes no lock. TManualClock keeps microseconds
 * since the epoch in an atomic, so Set, Advance and Now may be called from different threads.
 * Formatting, parsing and day arithmetic all go through localtime_r and mktime, so they follow the
 * process's local time zone.
 */
#include "common/clock.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quarvel {
namespace {

std::mutex gClockMutex;
std::shared_ptr<TClock> gClock;  // null = system clock
// Mirrors whether gClock is non-null; written under gClockMutex but read without it.
std::atomic<bool> gClockSet{false};

std::tm ToLocalTm(TDateTime t) {
    // Flooring to whole seconds first makes a time with a sub-second part map to the second it
    // lies in.
    std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    return tm;
}

}  // namespace

TManualClock::TManualClock(TDateTime start)
    : FMicros(std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch())
                  .count()) {}

TDateTime TManualClock::Now() const {
    return TDateTime(std::chrono::duration_cast<TDateTime::duration>(
        std::chrono::microseconds(FMicros.load(std::memory_order_relaxed))));
}

void TManualClock::Set(TDateTime t) {
    FMicros.store(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count(),
        std::memory_order_relaxed);
}

void TManualClock::Advance(std::chrono::microseconds d) {
    FMicros.fetch_add(d.count(), std::memory_order_relaxed);
}

void SetClock(std::shared_ptr<TClock> clock) {
    std::lock_guard lock(gClockMutex);
    gClock = std::move(clock);
    // Stored with release after gClock is set, so a reader that sees true and then locks finds the
    // new clock.
    gClockSet.store(gClock != nullptr, std::memory_order_release);
}

TDateTime Now() {
    // The common case (no test clock) must not take a lock: every packet reads the time.
    if (!gClockSet.load(std::memory_order_acquire)) return std::chrono::system_clock::now();
    std::lock_guard lock(gClockMutex);
    // Checked again under the lock because SetClock(nullptr) may have run between the flag read
    // and the lock.
    return gClock ? gClock->Now() : std::chrono::system_clock::now();
}

std::string FormatDateTime(TDateTime t) {
    std::tm tm = ToLocalTm(t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string FormatDate(TDateTime t) { return FormatDateTime(t).substr(0, 10); }

std::string FormatTime(TDateTime t) { return FormatDateTime(t).substr(11); }

std::optional<TDateTime> ParseDateTime(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::string str(text);
    // n counts the fields converted: 3 for a date alone, 5 with hours and minutes, 6 for the full
    // form; fields not read stay 0.
    int n = std::sscanf(str.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
    if (n != 3 && n != 5 && n != 6) return std::nullopt;
    // Seconds up to 60 are let through; day 31 is accepted for any month and mktime rolls it
    // forward, so day 31 of a 30-day month becomes the 1st of the next.
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
        mi > 59 || s < 0 || s > 60)
        return std::nullopt;
    return MakeLocal(y, mo, d, h, mi, s);
}

TDateTime MakeLocal(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TDateTime LocalMidnight(TDateTime t) {
    std::tm tm = ToLocalTm(t);
    return MakeLocal(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

TDateTime AddDays(TDateTime t, int days) {
    std::tm tm = ToLocalTm(t);
    // The sub-second remainder lost to ToLocalTm is kept in frac and added back to the result.
    auto frac = t - std::chrono::system_clock::from_time_t(std::mktime(&tm));
    // mktime normalises an overflowing day, so adding 3 to the 30th of a 31-day month gives the
    // 2nd of the next; with tm_isdst at -1 the wall-clock time is kept across a DST change.
    tm.tm_mday += days;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + frac;
}

}  // namespace quarvel
