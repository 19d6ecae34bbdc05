/*
 * Opens the service's SQLite store, building the file first when it is missing, and seeds
 * BOTLIST_GLOBAL when that table is empty. Init must run first. It decides between going on
 * without a connection (MYSQL), ending the process when the file cannot be created or opened, and
 * returning false on any other exception. The single FConn connection is then shared by a
 * long-lived transaction and by the daily cleanup. PrepareTransaction opens that transaction and
 * MainCommit or Close commits it. While it is open, TTransaction objects on FConn join it instead
 * of committing on their own. The cleanup deletes rows older than one day from EVENTS and
 * DETECTIONS under CS_DM_Main.
 */
#include "store/dm_main.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "store/botlist_seed.h"
#include "store/schema.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
constexpr const char* cObj = "TDM_Main";

// Elapsed time since start in milliseconds, formatted with two decimals for the timing log lines.
std::string Ms(std::chrono::steady_clock::time_point start) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", ms);
    return buf;
}

// Reuses one prepared statement for every seed row and opens no transaction of its own. Both
// callers wrap it in one, so the rows go in all together or not at all.
void InsertSeed(TSqliteConnection& db) {
    TStatement st(db,
                  "INSERT INTO BOTLIST_GLOBAL (ID_BOTLIST_GLOBAL, ENABLED, USERAGENT) "
                  "VALUES (?, ?, ?)");
    for (const auto& row : BotlistSeedRows()) {
        st.Reset();
        st.BindAll(static_cast<int64_t>(row.Id), static_cast<int64_t>(row.Enabled),
                   row.UserAgent);
        st.Exec();
    }
}

}  // namespace

// std::exit runs static destructors but not those of objects on the stack.
void FatalExit(int code) { std::exit(code); }

TDM_Main::TDM_Main() { LogObj(cObj, "DataModuleCreate"); }

TDM_Main::~TDM_Main() { FConn.Close(); }

bool TDM_Main::Init() {
    try {
        LogObj(cObj, "Init with ConfigDB=" + ConfigDB.DBType);
        // This branch returns true with FConn still closed. Later work on FConn then throws "No
        // Database Connection", which the cleanup catches and logs.
        if (ConfigDB.DBType == "MYSQL") {
            // The MySQL engine is not part of this build; the service goes on without a
            // database, as it does when the server cannot be reached.
            LogTitle("UniDAC", "Connecting MySQL Database failed");
        } else {
            std::error_code ec;
            // Every DBType other than MYSQL comes here, but CreateDatabase only builds a file for
            // exactly SQLITE. Any other value with a missing file ends the process.
            if (!fs::exists(ConfigDB.Database, ec)) {
                if (!CreateDatabase()) {
                    LogObj(cObj, "CreateDatabase failed");
                    FatalExit(cExitDbCreate);
                }
            }
            if (!InitConnection()) {
                LogTitle("UniDAC", "Connecting to SQLite Database " + ConfigDB.Database + " failed");
                LogText("Connecting to SQLite Database " + ConfigDB.Database + " failed");
                FatalExit(cExitDbOpen);
            }
        }
        LogObj(cObj, std::string("UniSQLMonitor.Active = ") + (Config.DebugSQL ? "1" : "0"));
        // Applied after the connection is open, because SetTrace does nothing on a closed handle.
        FConn.SetTrace(Config.DebugSQL);
        return true;
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
        return false;
    }
}

bool TDM_Main::CreateDatabase() {
    if (ConfigDB.DBType != "SQLITE") return false;
    const std::string path = ConfigDB.Database;
    // Built under a temporary name and renamed when complete, so a failure never leaves a
    // half-created database that the next start would take for a good one.
    const std::string tmp = path + ".creating";
    try {
        std::error_code ec;
        fs::path parent = fs::path(path).parent_path();
        // Errors here are ignored; a missing folder surfaces as a failure of Open below.
        if (!parent.empty()) fs::create_directories(parent, ec);
        // Clears a leftover from an earlier attempt that died, so it is never reopened as a base.
        fs::remove(tmp, ec);
        TSqliteConnection db;
        db.Open(tmp, true);
        try {
            // auto_vacuum only takes effect when set before any table exists, so it runs ahead of
            // the schema. Its failure is logged but does not stop the build.
            db.ExecScript("PRAGMA auto_vacuum = FULL; PRAGMA user_version = 1;");
        } catch (const std::exception& e) {
            LogObj(cObj, "CreateDatabase - SQLite PRAGMA failed : " + path + "\r\n" + e.what());
        }
        // The schema and the seed rows are committed together.
        TTransaction tx(db);
        db.ExecScript(cSchemaScript);
        InsertSeed(db);
        tx.Commit();
        // The handle is released before the file is renamed into place; rename replaces any file
        // already at path.
        db.Close();
        fs::rename(tmp, path);
        return true;
    } catch (const std::exception& e) {
        LogObj(cObj, "CreateDatabase failed " + path + "\r\n\r\n" + e.what());
        std::error_code ec;
        fs::remove(tmp, ec);
        return false;
    }
}

bool TDM_Main::InitConnection() {
    if (FConn.IsOpen()) {
        LogObj(cObj, "WARNING - CONNECTION IS CONNECTED IN IDE!");
        FConn.Close();
    }
    const std::string path = ConfigDB.Database;
    try {
        // create = false, so a file that vanished since Init checked for it fails here instead of
        // becoming an empty database.
        FConn.Open(path, false);
        // Opening is lazy; reading the schema proves the file is a database we can write.
        FConn.QueryInt("SELECT count(*) FROM sqlite_master");
        // An open read-only connection would only fail at its first write, so a read-only file is
        // refused now.
        if (sqlite3_db_readonly(FConn.Handle(), "main") == 1)
            throw TDbError(SQLITE_READONLY, "database file is read-only");
        LogObj(cObj, "Connected to :0 " + path);
    } catch (const std::exception& e) {
        LogObj(cObj, "FATAL ERROR: Connection to :0" + path + " failed: " + e.what());
        FConn.Close();
        return false;
    }
    try {
        // WAL with synchronous NORMAL keeps rollbacks possible and the file sound after a
        // crash; turning the journal off would allow neither.
        FConn.ExecScript("PRAGMA auto_vacuum = FULL; PRAGMA journal_mode = WAL; "
                         "PRAGMA synchronous = NORMAL;");
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("Initializing SQLite Database Error : ") + e.what());
    }
    try {
        // A failed seed is only logged; the connection is still reported as good.
        SeedBotlist();
    } catch (const std::exception& e) {
        LogObj(cObj, e.what());
    }
    return true;
}

void TDM_Main::SeedBotlist() {
    // The seed runs only when the table has no rows at all. A table with any row, including one
    // added later, is left alone.
    auto count = FConn.QueryInt("SELECT COUNT() AS CNT FROM BOTLIST_GLOBAL").value_or(0);
    if (count != 0) return;
    LogObj(cObj, "Importing Botlist");
    TTransaction tx(FConn);
    InsertSeed(FConn);
    tx.Commit();
    count = FConn.QueryInt("SELECT COUNT() AS CNT FROM BOTLIST_GLOBAL").value_or(0);
    LogObj(cObj, std::to_string(count) + " entries imported");
}

// Commits whatever transaction is open on FConn, including one begun by PrepareTransaction. When
// the commit fails it tries a rollback and ignores that rollback's errors.
void TDM_Main::MainCommit(bool flRePrepare) {
    LogObj(cObj, "MainCommit");
    if (FConn.IsOpen() && FConn.InTransaction()) {
        LogObj(cObj, "TDM_Main.MainCommit start");
        auto start = std::chrono::steady_clock::now();
        try {
            FConn.ExecScript("COMMIT");
        } catch (const std::exception&) {
            LogObj(cObj, "Transaction failed!");
            try {
                FConn.ExecScript("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
        LogObj(cObj, "MainCommit finished in " + Ms(start) + " ms");
    }
    // With flRePrepare the connection is put back inside a transaction at once, so work between
    // calls collects until the next MainCommit.
    if (flRePrepare) PrepareTransaction();
}

void TDM_Main::PrepareTransaction() {
    if (FConn.IsOpen() && !FConn.InTransaction()) {
        LogTitle("TDM_Main.PrepareTransaction", "StartTransaction");
        // A plain BEGIN is deferred: the write lock is taken only at the first write.
        FConn.ExecScript("BEGIN");
    }
}

void TDM_Main::Close() {
    LogObj(cObj, "TDM_Main.Close");
    // An open transaction is committed before the handle is closed; a failed commit is logged and
    // the close goes ahead.
    if (FConn.IsOpen() && FConn.InTransaction()) {
        LogObj(cObj, "MainTransaction.Commit");
        try {
            FConn.ExecScript("COMMIT");
        } catch (const std::exception& e) {
            LogObj(cObj, std::string("MainTransaction.Commit failed: ") + e.what());
        }
    }
    FConn.Close();
    MainCommit(false);
    LogObj(cObj, "TDM_Main.Close ok");
}

void TDM_Main::CleanupDB() {
    LogObj(cObj, "Starting Cleanup DB");
    // LastCleanup is written before the deletions run, so it is set even when they fail.
    WriteConfigValue("Database", "LastCleanup", FormatDateTime(Now()));
    CleanUpEvents();
    CleanupDetections();
    LogObj(cObj, "Cleanup done");
}

void TDM_Main::CleanUpEvents() {
    LogObj(cObj, "CleanUp Events");
    DeleteOlderThanOneDay("EVENTS", "EventDate", "CleanUp Events ", "CleanUp Events failed: ",
                          "CleanUpEvents: ", "Cleanup Events finished (");
}

void TDM_Main::CleanupDetections() {
    DeleteOlderThanOneDay("DETECTIONS", "PacketTime", "CleanUp Detections ", "CleanUp failed: ",
                          "CleanUp: ", "CleanUp finished (");
}

void TDM_Main::DeleteOlderThanOneDay(const char* table, const char* column,
                                     const char* startLine, const char* failText,
                                     const char* outerFailText, const char* doneText) {
    // The module lock is taken before the TTransaction below, matching the lock order given in
    // database.h.
    std::lock_guard lock(CS_DM_Main);
    try {
        // The cutoff is now minus one day. A run at noon removes rows stamped before noon of the
        // previous day.
        const std::string cutoff = FormatDateTime(AddDays(Now(), -1));
        LogObj(cObj, startLine + cutoff);
        auto start = std::chrono::steady_clock::now();
        int64_t affected = 0;
        try {
            TTransaction tx(FConn);
            // Table and column names come from the two fixed callers; only the cutoff is bound. If
            // PrepareTransaction's transaction is open, tx joins it, and the deletion is written
            // only by a later MainCommit.
            affected = FConn.Exec(std::string("DELETE FROM ") + table + " WHERE " + column +
                                      " < ?",
                                  cutoff);
            tx.Commit();
        } catch (const std::exception& e) {
            // After a failed delete the finish line reports 0 datasets.
            affected = 0;
            LogObj(cObj, failText + std::string(e.what()));
        }
        LogObj(cObj, doneText + std::to_string(affected) + " datasets in " + Ms(start) + " ms)");
    } catch (const std::exception& e) {
        // Catches failures outside the delete itself, such as building the cutoff text.
        LogObj(cObj, outerFailText + std::string(e.what()));
    }
}

}  // namespace quarvel
