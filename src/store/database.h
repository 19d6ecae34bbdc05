#pragma once
// A small RAII layer over the sqlite3 C API: one connection, prepared statements with bound
// parameters, and transactions that serialise writers of the shared connection.
//
// Outside input (addresses, user agents, host names, paths) reaches SQL only through Bind.

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarvel {

class TDbError : public std::runtime_error {
public:
    TDbError(int code, const std::string& msg) : std::runtime_error(msg), FCode(code) {}
    int Code() const { return FCode; }

private:
    int FCode;
};

class TSqliteConnection;

class TStatement {
public:
    TStatement(TSqliteConnection& db, std::string_view sql);
    ~TStatement();
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;
    TStatement(TStatement&& other) noexcept;

    // Parameters are numbered from 1, as in SQL "?".
    TStatement& Bind(int index, std::string_view value);
    TStatement& Bind(int index, const char* value) { return Bind(index, std::string_view(value)); }
    TStatement& Bind(int index, const std::string& value) {
        return Bind(index, std::string_view(value));
    }
    TStatement& Bind(int index, int64_t value);
    TStatement& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
    TStatement& BindNull(int index);
    template <typename... A>
    TStatement& BindAll(A&&... args) {
        int i = 0;
        (Bind(++i, std::forward<A>(args)), ...);
        return *this;
    }

    // Advances to the next row; false when done.
    bool Step();
    // Runs to completion and returns the number of rows changed.
    int64_t Exec();
    void Reset();

    int ColumnCount() const;
    std::string ColumnName(int col) const;
    // Index of a column by name, without regard to case; -1 when absent.
    int ColumnIndex(std::string_view name) const;
    bool IsNull(int col) const;
    std::string Text(int col) const;
    int64_t Int(int col) const;
    std::string Text(std::string_view name) const;
    int64_t Int(std::string_view name) const;

private:
    TSqliteConnection* FDb;
    sqlite3_stmt* FStmt = nullptr;
};

class TSqliteConnection {
public:
    TSqliteConnection() = default;
    ~TSqliteConnection();
    TSqliteConnection(const TSqliteConnection&) = delete;
    TSqliteConnection& operator=(const TSqliteConnection&) = delete;

    // Opens an existing file read-write (create = false) or creates it. Throws TDbError.
    void Open(const std::string& path, bool create);
    void Close();
    bool IsOpen() const { return FDb != nullptr; }
    const std::string& Path() const { return FPath; }

    // Runs one or more statements without parameters (schema scripts, pragmas).
    void ExecScript(std::string_view sql);
    // Runs one statement with bound parameters; returns the rows changed.
    template <typename... A>
    int64_t Exec(std::string_view sql, A&&... args) {
        TStatement st(*this, sql);
        st.BindAll(std::forward<A>(args)...);
        return st.Exec();
    }
    // First column of the first row as an integer; nullopt when there is no row.
    template <typename... A>
    std::optional<int64_t> QueryInt(std::string_view sql, A&&... args) {
        TStatement st(*this, sql);
        st.BindAll(std::forward<A>(args)...);
        if (!st.Step() || st.IsNull(0)) return std::nullopt;
        return st.Int(0);
    }
    int64_t LastInsertRowId() const;
    // Logs every statement with the title "TUniConnection" while on.
    void SetTrace(bool on);

    sqlite3* Handle() const { return FDb; }
    // Held for the length of a write transaction; re-entrant for the thread that holds it.
    std::recursive_mutex& TransactionMutex() { return FTxMutex; }
    bool InTransaction() const;
    [[noreturn]] void Fail(int rc, std::string_view what) const;

private:
    sqlite3* FDb = nullptr;
    std::string FPath;
    std::recursive_mutex FTxMutex;
};

// A write transaction on the shared connection. Writers from other threads wait for it; a
// transaction opened inside another on the same thread joins the outer one. Rolled back unless
// committed. Never take a module lock while holding one (lock order: module locks first).
class TTransaction {
public:
    explicit TTransaction(TSqliteConnection& db);
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;
    void Commit();
    void Rollback();

private:
    TSqliteConnection& FDb;
    std::unique_lock<std::recursive_mutex> FLock;
    bool FOwner = false;
    bool FDone = false;
};

}  // namespace quarvel
