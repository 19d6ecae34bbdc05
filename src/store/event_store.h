#pragma once
// The event store: one EVENTS row for everything noteworthy, and the previous-day counters of
// the daily report. The action module builds on it and shares its lock.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "capture/packet.h"
#include "store/dm_main.h"

namespace quarvel {

class TEventStore {
public:
    explicit TEventStore(TDM_Main& dm) : FDM(dm) {}
    virtual ~TEventStore() = default;

    // ID_REF is the caller's reference number (the file sensor's row id, else -1); not stored.
    void StoreEvent(std::string_view EventCategory, std::string_view EventType,
                    std::string_view IPorPort, std::string_view EventText, std::string_view Data,
                    int32_t ID_REF);
    void StoreEvent(std::string_view EventCategory, std::string_view EventType,
                    std::string_view IPorPort, std::string_view EventText,
                    std::string_view Data) {
        StoreEvent(EventCategory, EventType, IPorPort, EventText, Data, -1);
    }
    void StoreEvent(std::string_view EventCategory, std::string_view EventType,
                    std::string_view IPorPort, std::string_view EventText,
                    const TCapturedPacket& Captured) {
        StoreEvent(EventCategory, EventType, IPorPort, EventText, Captured.DataRawAsBytesStr, -1);
    }
    void StoreFailure(std::string_view Category, std::string_view Text, std::string_view Detail) {
        StoreEvent(Category, "Failure", "", Text, Detail);
    }
    void StoreError(std::string_view Category, std::string_view Text, std::string_view Detail) {
        StoreEvent(Category, "Error", "", Text, Detail);
    }

    // Previous local day, midnight to midnight. Errors reach the caller.
    int32_t GetDailyBlockCountLast();
    int32_t GetDailyDetectionsLast();
    int32_t GetDailyFilesCountLast();
    int32_t GetCountBlacklisted();

    // Serialises event storing and the detection operations of the action module.
    std::recursive_mutex CS_DM_Action;

protected:
    TDM_Main& FDM;

private:
    int32_t CountEventsYesterday(std::string_view category, std::string_view type);
};

}  // namespace quarvel
