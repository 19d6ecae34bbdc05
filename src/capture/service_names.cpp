#include "capture/service_names.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "capture/packet_names.h"
#include "common/config.h"
#include "common/text.h"

namespace quarvel {
namespace {

constexpr int cServiceTableSize = 10000;  // valid ports 1..9999

struct TServiceTable {
    std::vector<std::string> Names;  // as written in the file; empty or cServiceTableSize long
    std::vector<std::string> Lower;
};

struct TWellKnownLower {
    std::vector<std::string> Lower;
    TWellKnownLower() {
        for (const auto& row : WellKnownSvcTable) Lower.push_back(ToLowerAscii(row.svc));
    }
};

const TWellKnownLower& WellKnownLower() {
    static const TWellKnownLower table;
    return table;
}

// Lookups run on the capture thread for every packet while a reload may come from another
// thread; the shared lock is only taken while a file table is loaded (gSize > 0).
std::shared_mutex gTableLock;
TServiceTable gTable;
std::atomic<int> gSize{-1};
std::mutex gLazyLoad;

std::string DefaultPath() {
    return (std::filesystem::path(DirData) / "ports.txt").string();
}

TServiceTable ReadServicesFile(const std::string& path) {
    TServiceTable table;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return table;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    if (in.bad() || !in.is_open()) lines.clear();  // a read error counts as an empty file
    if (lines.empty()) return table;
    table.Names.assign(cServiceTableSize, {});
    table.Lower.assign(cServiceTableSize, {});
    for (const auto& l : lines) {
        if (l.size() <= 4 || l[0] == '#') continue;
        size_t from = l.find(' ');
        size_t slash = l.find('/');
        if (from == std::string::npos || from < 1 || slash == std::string::npos || slash < from)
            continue;
        auto port = ParseInt(Trim(std::string_view(l).substr(from + 1, slash - from - 1)));
        // Negative numbers would index before the table; only real port numbers are stored.
        if (!port || *port <= 0 || *port >= cServiceTableSize) continue;
        table.Names[*port] = l.substr(0, from);
        table.Lower[*port] = ToLowerAscii(table.Names[*port]);
    }
    return table;
}

void EnsureLoaded() {
    if (gSize.load(std::memory_order_acquire) >= 0) return;
    std::lock_guard lock(gLazyLoad);
    if (gSize.load(std::memory_order_acquire) < 0) LoadServiceNames();
}

// The file's name for the pair (destination first) from a table of the given column, or null.
const std::string* FileName(const std::vector<std::string>& column, int32_t src, int32_t dst) {
    const int size = static_cast<int>(column.size());
    if (dst >= 1 && dst < size && !column[dst].empty()) return &column[dst];
    if (src >= 1 && src < size && !column[src].empty()) return &column[src];
    return nullptr;
}

int RowOfPort(int32_t port) {
    // Most packets have an ephemeral port on one side: beyond the last row, no search.
    if (port < 0 || port > WellKnownSvcTable.back().port) return -1;
    auto it = std::lower_bound(WellKnownSvcTable.begin(), WellKnownSvcTable.end(), port,
                               [](const TWellKnownSvc& row, int32_t p) { return row.port < p; });
    if (it == WellKnownSvcTable.end() || it->port != port) return -1;
    return static_cast<int>(it - WellKnownSvcTable.begin());
}

// Index of the first well-known row whose port is either of the pair, or -1. The rows are in
// ascending port order, so the first matching row is the lower of the two ports' rows.
int WellKnownRow(int32_t srcPort, int32_t dstPort) {
    int a = RowOfPort(srcPort), b = RowOfPort(dstPort);
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

}  // namespace

int ServiceNamesSize() {
    return gSize.load(std::memory_order_acquire);
}

void LoadServiceNamesFrom(const std::string& path) {
    TServiceTable table = ReadServicesFile(path);
    std::unique_lock lock(gTableLock);
    gTable = std::move(table);
    gSize.store(static_cast<int>(gTable.Names.size()), std::memory_order_release);
}

void LoadServiceNames() {
    LoadServiceNamesFrom(DefaultPath());
}

std::string GetServiceName(int32_t srcPort, int32_t dstPort) {
    EnsureLoaded();
    if (gSize.load(std::memory_order_acquire) > 0) {
        std::shared_lock lock(gTableLock);
        if (const std::string* name = FileName(gTable.Names, srcPort, dstPort)) return *name;
    }
    int row = WellKnownRow(srcPort, dstPort);
    return row < 0 ? std::string() : std::string(WellKnownSvcTable[row].svc);
}

void GetServiceNameLower(int32_t srcPort, int32_t dstPort, std::string& out) {
    EnsureLoaded();
    if (gSize.load(std::memory_order_acquire) > 0) {
        std::shared_lock lock(gTableLock);
        if (const std::string* name = FileName(gTable.Lower, srcPort, dstPort)) {
            out.assign(*name);
            return;
        }
    }
    int row = WellKnownRow(srcPort, dstPort);
    if (row < 0)
        out.clear();
    else
        out.assign(WellKnownLower().Lower[row]);
}

}  // namespace quarvel
