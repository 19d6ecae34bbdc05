/*
 * Keeps the service port groups in the VURODIDU table and serves them to the detectors as an
 * immutable set. EnsureTable creates the table, repairs row 1 as the DEFAULT group and seeds the
 * default rows when the table is empty. LoadVuroDidu reads every row into a new set and swaps it
 * in under a mutex. Readers call Groups or GetPortLimits to take a shared snapshot that stays
 * valid across later reloads. Each role member points at the group whose identifier names it, or
 * at a disabled placeholder when no row does.
 */
#include "detect/port_groups.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/log.h"
#include "common/text.h"

namespace quarvel {
namespace {

constexpr const char* cObj = "TDM_Ports";
// Column width of VURODIDU.IDENTIFIER; the identifier is also a threat category.
constexpr size_t cIdentifierChars = 16;

struct TDefaultRow {
    const char *Identifier, *Category, *Description, *Ports;
    int CountLimit, Span, BlockDuration;
};

// The groups a new table starts with; DEFAULT first so that it gets id 1.
constexpr auto cDefaultRows = std::to_array<TDefaultRow>({
    {"Default", "Default", "Default settings", "", 5, 180, 180},
    {"RDP", "RDP", "Remote Desktop", "3389", 5, 180, 180},
    {"HTTP", "HTTP", "HTTP Protocol", "80", 5, 180, 180},
    {"HTTPS", "HTTPS", "HTTPS Protocol", "443", 5, 180, 180},
    {"Mail", "Mail", "E-Mail POP3/IMAP Protocols", "110,143,993,995", 100, 180, 180},
    {"SMTP", "SMTP", "E-Mail SMTP Protocols", "25,465,587", 100, 180, 180},
    {"FTP", "FTP", "File Transfer Protocol", "20,21", 5, 180, 180},
    {"MySQL", "MySQL", "MySQL Connection", "3306", 5, 180, 180},
});

// First n characters of UTF-8 text (never splits a character).
std::string CutChars(const std::string& s, size_t n) {
    // The cut is made at the lead byte of character n+1: for "äbc" and n = 2, 'c' is the third
    // lead byte, so "äb" (three bytes) is returned.
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        bool lead = (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
        if (lead && chars++ == n) return s.substr(0, i);
    }
    return s;
}

// An integer column as the row stores it: NULL reads as 0, text must be a plain number.
int32_t ColumnInt32(const TStatement& st, const char* column) {
    int col = st.ColumnIndex(column);
    // The exceptions here are caught per row by LoadVuroDidu, so a bad value skips only that row.
    if (col < 0) throw std::runtime_error(std::string("no column ") + column);
    if (st.IsNull(col)) return 0;
    // The value is parsed from text because SPAN is a VARCHAR column, e.g. "180" reads as 180.
    std::string text = st.Text(col);
    auto v = ParseInt(text);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("'" + text + "' is not a valid integer value for " + column);
    return static_cast<int32_t>(*v);
}

std::shared_ptr<TPortGroupSet> PlaceholderSet() {
    auto set = std::make_shared<TPortGroupSet>();
    for (auto role :
         {&TPortGroupSet::Default, &TPortGroupSet::RDP, &TPortGroupSet::HTTP, &TPortGroupSet::HTTPS,
          &TPortGroupSet::Mail, &TPortGroupSet::SMTP, &TPortGroupSet::FTP, &TPortGroupSet::MYSQL}) {
        // Every role starts non-null, so callers can dereference a role without a null check.
        auto placeholder = std::make_shared<const TPort>();  // disabled, no ports, 5 / 0 / 0
        set->List.push_back(placeholder);
        (*set).*role = placeholder;
    }
    return set;
}

using TRole = std::shared_ptr<const TPort> TPortGroupSet::*;

// The role named by an upper-cased group identifier or threat category; nullopt for none.
std::optional<TRole> RoleOf(std::string_view name) {
    static constexpr auto cRoles = std::to_array<std::pair<std::string_view, TRole>>({
        {"DEFAULT", &TPortGroupSet::Default},
        {"RDP", &TPortGroupSet::RDP},
        {"HTTP", &TPortGroupSet::HTTP},
        {"HTTPS", &TPortGroupSet::HTTPS},
        {"MAIL", &TPortGroupSet::Mail},
        {"SMTP", &TPortGroupSet::SMTP},
        {"FTP", &TPortGroupSet::FTP},
        {"MYSQL", &TPortGroupSet::MYSQL},
    });
    // The match ignores case, e.g. "MySQL" upper-cases to "MYSQL" and selects that role.
    std::string upper = ToUpperAscii(name);
    for (const auto& [role, member] : cRoles)
        if (upper == role) return member;
    return std::nullopt;
}

}  // namespace

bool TPort::IsIt(int32_t port) const {
    if (!Enabled || !Numbers) return false;
    // Ports are compared as decimal text, so a stored entry only matches in the plain form
    // std::to_string produces, e.g. "80" but not "080".
    std::string text = std::to_string(port);
    return std::find(Numbers->begin(), Numbers->end(), text) != Numbers->end();
}

bool TPort::IsIt(const TCapturedPacket& packet) const {
    // Either endpoint may match, so both client requests and server replies belong to the group.
    return IsIt(packet.SourcePort) || IsIt(packet.DestPort);
}

// The placeholder set means Groups never returns null, even before the first load.
TDM_Ports::TDM_Ports(TDM_Main& dm) : FDM(dm), FGroups(PlaceholderSet()) {}

// Any exception in the creation, repair or seeding is logged, and false is returned without
// reaching Commit.
bool TDM_Ports::EnsureTable() try {
    auto& db = FDM.Connection();
    TTransaction tx(db);
    db.ExecScript(
        "CREATE TABLE IF NOT EXISTS VURODIDU (ID_VURODIDU INTEGER PRIMARY KEY AUTOINCREMENT, "
        "ENABLED INTEGER, IDENTIFIER CHAR(16), CATEGORY VARCHAR(32), DESCRIPTION VARCHAR(255), "
        "PORTS VARCHAR(255), COUNT_LIMIT INTEGER, SPAN VARCHAR(45), BLOCK_DURATION INTEGER)");
    // Rows 0 and 1 are put right on every start: row 0 is removed and row 1, when present, is
    // reset to the enabled DEFAULT group with no ports.
    db.Exec("DELETE FROM VURODIDU WHERE ID_VURODIDU = 0");
    db.Exec(
        "UPDATE VURODIDU SET ENABLED = 1, IDENTIFIER = 'Default', CATEGORY = 'Default', "
        "DESCRIPTION = 'Default settings', PORTS = '' WHERE ID_VURODIDU = 1");
    // The defaults are written only into an empty table; existing rows are never overwritten here.
    if (db.QueryInt("SELECT COUNT(*) FROM VURODIDU").value_or(0) == 0) {
        // The DEFAULT row is written with id 1 explicitly: the repair above relies on it, and an
        // emptied table would otherwise continue its old id sequence.
        bool first = true;
        for (const auto& r : cDefaultRows) {
            TStatement st(db,
                          "INSERT INTO VURODIDU (ID_VURODIDU, ENABLED, IDENTIFIER, CATEGORY, "
                          "DESCRIPTION, PORTS, COUNT_LIMIT, SPAN, BLOCK_DURATION) "
                          "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?)");
            // Later rows get NULL and so take their id from AUTOINCREMENT.
            if (first)
                st.Bind(1, int64_t{1});
            else
                st.BindNull(1);
            st.Bind(2, r.Identifier).Bind(3, r.Category).Bind(4, r.Description).Bind(5, r.Ports);
            // SPAN is written as text to match its VARCHAR column.
            st.Bind(6, r.CountLimit).Bind(7, std::to_string(r.Span)).Bind(8, r.BlockDuration);
            st.Exec();
            first = false;
        }
        LogObj(cObj, "Default port groups written");
    }
    tx.Commit();
    return true;
} catch (const std::exception& e) {
    LogObj(cObj, std::string("VURODIDU table check failed : ") + e.what());
    return false;
}

void TDM_Ports::LoadVuroDidu() {
    LogObj(cObj, "LoadVuroDidu");
    // Built apart and swapped in whole, so a reader never sees a half-loaded set.
    auto set = PlaceholderSet();
    try {
        auto& db = FDM.Connection();
        int64_t count = db.QueryInt("SELECT COUNT(*) FROM VURODIDU").value_or(0);
        LogObj(cObj, std::to_string(count) + " Ports loading");
        TStatement st(db, "SELECT * FROM VURODIDU");
        // The inner try skips only the failing row; the rows read before and after it still load.
        while (st.Step()) {
            try {
                auto port = std::make_shared<TPort>();
                port->Identifier = CutChars(st.Text("IDENTIFIER"), cIdentifierChars);
                port->Description = st.Text("DESCRIPTION");
                port->Numbers = Split(st.Text("PORTS"), ", ");
                port->Enabled = ColumnInt32(st, "ENABLED") != 0;
                port->CountLimit = ColumnInt32(st, "COUNT_LIMIT");
                port->Span = ColumnInt32(st, "SPAN");
                port->BlockDuration = ColumnInt32(st, "BLOCK_DURATION");
                set->List.push_back(port);
                // A later row with the same name takes the role over.
                if (auto role = RoleOf(port->Identifier)) (*set).*(*role) = port;
                LogObj(cObj, "VuroDidu - Ports " + Join(*port->Numbers, ",") + " - " +
                                 port->Description + " added");
            } catch (const std::exception& e) {
                LogObj(cObj, std::string("PortList loading error : ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        LogObj(cObj, std::string("LoadVuroDidu - ") + e.what());
    }
    {
        std::lock_guard lock(FSwapMutex);
        FGroups = std::move(set);
    }
    LogObj(cObj, "LoadVuroDidu done.");
}

std::shared_ptr<const TPortGroupSet> TDM_Ports::Groups() const {
    // The pointer is copied under the lock, so the caller's snapshot outlives any later swap.
    std::lock_guard lock(FSwapMutex);
    return FGroups;
}

std::shared_ptr<const TPort> TDM_Ports::GetPortLimits(std::string_view category) const {
    auto set = Groups();
    auto role = RoleOf(category);
    // A category that names no role, e.g. "telnet", gets the Default group.
    return role ? (*set).*(*role) : set->Default;
}

}  // namespace quarvel
