/*
 * Writes EVENTS rows and computes the previous-day counters of the daily report over the
 * connection owned by TDM_Main. StoreEvent holds CS_DM_Action, inserts one row inside a
 * transaction and logs failures instead of throwing. The counters take no lock and let query
 * errors reach the caller. Every day counter uses the half-open range from yesterday's local
 * midnight up to, but not including, today's, so a row stamped exactly at today's midnight counts
 * for today.
 */
#include "store/event_store.h"

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TDM_Action";

struct TDayRange {
    std::string start, end;
};

// Both bounds come from FormatDateTime, the same function StoreEvent uses for EVENTDATE, so the
// stored dates and the bounds share one text format.
TDayRange Yesterday() {
    TDateTime today = LocalMidnight(Now());
    return {FormatDateTime(AddDays(today, -1)), FormatDateTime(today)};
}

}  // namespace

void TEventStore::StoreEvent(std::string_view EventCategory, std::string_view EventType,
                             std::string_view IPorPort, std::string_view EventText,
                             std::string_view Data, int32_t /*ID_REF*/) {
    std::lock_guard lock(CS_DM_Action);
    try {
        LogObj(cObj, "Storing Event : " + std::string(EventCategory) + " - " +
                         std::string(EventType) + "(" + std::string(IPorPort) + ") : " +
                         std::string(EventText) + " [" + std::string(Data) + "]");
        auto& db = FDM.Connection();
        // The inner catch reports a failed insert under its own title; the outer catch only sees
        // exceptions raised before the insert, such as while building the log line.
        try {
            TTransaction tx(db);
            db.Exec("INSERT INTO EVENTS (EVENTTYPE, EVENTCATEGORY, EVENTDATE, EVENTTEXT, "
                    "IP_OR_PORT, EVENTDATA, REPORTED, NOTIFIED) VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
                    EventType, EventCategory, FormatDateTime(Now()), EventText, IPorPort, Data);
            tx.Commit();
        } catch (const std::exception& e) {
            LogTitle("StoreEvent.Post failed", e.what());
        }
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
    }
}

int32_t TEventStore::CountEventsYesterday(std::string_view category, std::string_view type) {
    auto r = Yesterday();
    // A query that yields no value counts as 0; exceptions are not caught here.
    return static_cast<int32_t>(
        FDM.Connection()
            .QueryInt("SELECT COUNT() AS CNT FROM EVENTS WHERE EventCategory = ? AND "
                      "EventType = ? AND EVENTDATE >= ? AND EVENTDATE < ?",
                      category, type, r.start, r.end)
            .value_or(0));
}

// The category and type must match, character for character, what the callers of StoreEvent pass.
int32_t TEventStore::GetDailyBlockCountLast() { return CountEventsYesterday("Velk", "BlockIP"); }

int32_t TEventStore::GetDailyFilesCountLast() {
    return CountEventsYesterday("FileSensor", "Alert");
}

int32_t TEventStore::GetDailyDetectionsLast() {
    auto r = Yesterday();
    return static_cast<int32_t>(
        FDM.Connection()
            .QueryInt("SELECT COUNT() AS CNT FROM DETECTIONS WHERE PacketTime >= ? AND "
                      "PacketTime < ?",
                      r.start, r.end)
            .value_or(0));
}

int32_t TEventStore::GetCountBlacklisted() {
    // With the IP blacklist switched off, neither table is queried and the count is 0.
    if (!ConfigIDS.BlackListIP) return 0;
    auto& db = FDM.Connection();
    // The two enabled counts are summed in 64 bits and only then narrowed to int32_t.
    int64_t n =
        db.QueryInt("select count(*) as NumRows from BLACKLIST_IP_GLOBAL WHERE ENABLED = 1")
            .value_or(0) +
        db.QueryInt("select count(*) as NumRows from BLACKLIST_IP_CUSTOM WHERE ENABLED = 1")
            .value_or(0);
    return static_cast<int32_t>(n);
}

}  // namespace quarvel
