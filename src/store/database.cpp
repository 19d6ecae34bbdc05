/*
 * Wraps the sqlite3 C API so that every failure becomes a TDbError exception carrying sqlite's
 * code and message. TStatement owns one prepared statement: it binds parameters, steps through
 * rows and reads columns by index or by name. TSqliteConnection owns the single process-wide
 * handle and raises errors for all three types through Fail, which logs before it throws.
 * TTransaction holds the connection's recursive mutex for its whole life. It begins a transaction
 * only when none is open, so nested ones share the outer transaction.
 */
#include "store/database.h"

#include "common/log.h"
#include "common/text.h"

namespace quarvel {

// ---- TStatement ----

TStatement::TStatement(TSqliteConnection& db, std::string_view sql) : FDb(&db) {
    // Refuses a closed connection with SQLITE_MISUSE before any sqlite call is made.
    if (!db.IsOpen()) throw TDbError(SQLITE_MISUSE, "No Database Connection");
    // Only the first statement in sql is compiled; the tail pointer is not requested, so any text
    // after it is ignored.
    int rc = sqlite3_prepare_v2(db.Handle(), sql.data(), static_cast<int>(sql.size()), &FStmt,
                                nullptr);
    if (rc != SQLITE_OK) db.Fail(rc, sql);
}

TStatement::~TStatement() {
    if (FStmt) sqlite3_finalize(FStmt);
}

// The moved-from object loses its statement pointer, so its destructor skips sqlite3_finalize on
// the statement now owned here.
TStatement::TStatement(TStatement&& other) noexcept : FDb(other.FDb), FStmt(other.FStmt) {
    other.FStmt = nullptr;
}

TStatement& TStatement::Bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes sqlite copy the text, so the viewed string only has to live until
    // Bind returns.
    int rc = sqlite3_bind_text(FStmt, index, value.data(), static_cast<int>(value.size()),
                               SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) FDb->Fail(rc, "bind");
    return *this;
}

TStatement& TStatement::Bind(int index, int64_t value) {
    int rc = sqlite3_bind_int64(FStmt, index, value);
    if (rc != SQLITE_OK) FDb->Fail(rc, "bind");
    return *this;
}

TStatement& TStatement::BindNull(int index) {
    int rc = sqlite3_bind_null(FStmt, index);
    if (rc != SQLITE_OK) FDb->Fail(rc, "bind");
    return *this;
}

// Any code other than ROW or DONE goes to Fail, which always throws. Examples are busy after the
// timeout and a constraint violation. A false return therefore always means the statement
// finished.
bool TStatement::Step() {
    int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    FDb->Fail(rc, sqlite3_sql(FStmt) ? sqlite3_sql(FStmt) : "step");
}

int64_t TStatement::Exec() {
    while (Step()) {
    }
    return sqlite3_changes64(FDb->Handle());
}

// clear_bindings turns every parameter back into NULL, so each reuse must bind all parameters
// again.
void TStatement::Reset() {
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
}

int TStatement::ColumnCount() const { return sqlite3_column_count(FStmt); }

std::string TStatement::ColumnName(int col) const {
    const char* n = sqlite3_column_name(FStmt, col);
    return n ? n : "";
}

// Linear scan over the result columns; with duplicate names the first match wins.
int TStatement::ColumnIndex(std::string_view name) const {
    for (int i = 0, n = ColumnCount(); i < n; ++i)
        if (IEquals(ColumnName(i), name)) return i;
    return -1;
}

bool TStatement::IsNull(int col) const { return sqlite3_column_type(FStmt, col) == SQLITE_NULL; }

std::string TStatement::Text(int col) const {
    const unsigned char* t = sqlite3_column_text(FStmt, col);
    // A SQL NULL comes back as an empty string, the same as ''; callers that must tell them apart
    // use IsNull.
    if (!t) return {};
    // The length is read after the text conversion, so it matches the converted bytes and keeps
    // embedded zero bytes.
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<size_t>(sqlite3_column_bytes(FStmt, col)));
}

int64_t TStatement::Int(int col) const { return sqlite3_column_int64(FStmt, col); }

std::string TStatement::Text(std::string_view name) const {
    int i = ColumnIndex(name);
    if (i < 0) throw TDbError(SQLITE_ERROR, "no column " + std::string(name));
    return Text(i);
}

int64_t TStatement::Int(std::string_view name) const {
    int i = ColumnIndex(name);
    if (i < 0) throw TDbError(SQLITE_ERROR, "no column " + std::string(name));
    return Int(i);
}

// ---- TSqliteConnection ----

TSqliteConnection::~TSqliteConnection() { Close(); }

void TSqliteConnection::Open(const std::string& path, bool create) {
    // Closing first lets a second Open replace the earlier handle instead of leaking it.
    Close();
    // Serialized mode: the one connection of the process is shared by its threads.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // sqlite may hand back a handle even on failure; its message is read before that handle is
        // closed.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (db) sqlite3_close_v2(db);
        throw TDbError(rc, msg);
    }
    FDb = db;
    FPath = path;
    // With extended codes on, TDbError::Code carries sqlite's extended result codes rather than
    // only the primary ones.
    sqlite3_extended_result_codes(FDb, 1);
    // Concurrent writers (service and console) wait up to 3 s for each other's locks.
    sqlite3_busy_timeout(FDb, 3000);
}

void TSqliteConnection::Close() {
    if (FDb) {
        sqlite3_close_v2(FDb);
        FDb = nullptr;
    }
}

void TSqliteConnection::ExecScript(std::string_view sql) {
    if (!FDb) throw TDbError(SQLITE_MISUSE, "No Database Connection");
    // Copied because sqlite3_exec needs a zero-terminated string, which a string_view does not
    // promise.
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(FDb, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw TDbError(rc, msg);
    }
}

int64_t TSqliteConnection::LastInsertRowId() const { return sqlite3_last_insert_rowid(FDb); }

// Autocommit is off whenever any BEGIN is open on this connection, including the plain BEGIN of
// TDM_Main::PrepareTransaction.
bool TSqliteConnection::InTransaction() const { return FDb && !sqlite3_get_autocommit(FDb); }

void TSqliteConnection::Fail(int rc, std::string_view what) const {
    std::string msg = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc);
    // The message is the connection's last error, not the failing SQL text.
    LogText("UniConnection Error " + std::to_string(rc) + " " + msg);
    (void)what;
    throw TDbError(rc, msg);
}

void TSqliteConnection::SetTrace(bool on) {
    if (!FDb) return;
    if (!on) {
        sqlite3_trace_v2(FDb, 0, nullptr, nullptr);
        return;
    }
    // The callback logs sqlite3_sql, the text with its ? placeholders, so bound values never
    // appear in the trace.
    sqlite3_trace_v2(
        FDb, SQLITE_TRACE_STMT,
        [](unsigned, void*, void* p, void*) -> int {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
            if (sql) LogTitle("TUniConnection", sql);
            return 0;
        },
        nullptr);
}

// ---- TTransaction ----

TTransaction::TTransaction(TSqliteConnection& db) : FDb(db), FLock(db.TransactionMutex()) {
    // The mutex is taken in the initializer before this check, so writers on other threads wait
    // here. BEGIN IMMEDIATE takes the database write lock at once, so a busy file fails here after
    // the busy timeout. Inside an open transaction FOwner stays false and this object joins it.
    if (!db.InTransaction()) {
        db.ExecScript("BEGIN IMMEDIATE");
        FOwner = true;
    }
}

TTransaction::~TTransaction() {
    // Leaving scope without Commit, for example during exception unwinding, undoes the work.
    if (!FDone) Rollback();
}

void TTransaction::Commit() {
    // A joined transaction only marks itself done here; the outer owner decides when the work is
    // written.
    if (FOwner) {
        try {
            FDb.ExecScript("COMMIT");
        } catch (...) {
            // Rollback sets FDone, so the destructor does not try again before the error is
            // rethrown.
            Rollback();
            throw;
        }
    }
    FDone = true;
}

void TTransaction::Rollback() {
    FDone = true;
    // Checked because sqlite may already have rolled back by itself after some errors. A non-owner
    // leaves the outer transaction open.
    if (FOwner && FDb.InTransaction()) {
        try {
            FDb.ExecScript("ROLLBACK");
        } catch (const std::exception&) {
            // Nothing more can be done; the connection has already dropped the transaction.
        }
    }
}

}  // namespace quarvel
