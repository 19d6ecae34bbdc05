#pragma once
// The database module: owns the process's one connection, creates and seeds a new SQLite file,
// and runs the retention clean-up.

#include <mutex>
#include <string>

#include "store/database.h"

namespace quarvel {

class TDM_Main {
public:
    TDM_Main();
    ~TDM_Main();

    // Opens the database named by the settings. A SQLite file that cannot be created ends the
    // process with exit code 3, one that cannot be opened with exit code 2.
    bool Init();
    // Creates a new SQLite file with schema and seed; the file appears only when complete.
    bool CreateDatabase();
    bool InitConnection();
    void Close();
    void MainCommit(bool flRePrepare);
    void PrepareTransaction();

    void CleanupDB();
    void CleanUpEvents();
    void CleanupDetections();
    void CleanUpTraffic() {}

    bool Connected() const { return FConn.IsOpen(); }
    TSqliteConnection& Connection() { return FConn; }

    // Serialises the clean-up operations.
    std::recursive_mutex CS_DM_Main;

private:
    TSqliteConnection FConn;
    void SeedBotlist();
    void DeleteOlderThanOneDay(const char* table, const char* column, const char* startLine,
                               const char* failText, const char* outerFailText,
                               const char* doneText);
};

// Ends the process with the given exit code after the log has been written.
[[noreturn]] void FatalExit(int code);

}  // namespace quarvel
