#include "capture/service_names.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/packet_names.h"
#include "common/config.h"
#include "common/text.h"

namespace quarvel {
namespace {

constexpr int cServiceTableSize = 10000;  // valid ports 1..9999

struct TServiceTable {
    int Size = 0;
    std::vector<std::string> Names;  // as written in the file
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

// Every packet reads the table without a lock. A reload publishes a new table and keeps the old
// ones alive until process end, so a reader never sees a table freed under it; reloads are rare.
std::mutex gLoadMutex;
std::atomic<const TServiceTable*> gTable{nullptr};
std::vector<std::unique_ptr<TServiceTable>> gTables;

std::unique_ptr<TServiceTable> ReadServicesFile(const std::string& path) {
    auto table = std::make_unique<TServiceTable>();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return table;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    if (in.bad()) lines.clear();  // a read error counts as an empty file
    if (lines.empty()) return table;
    table->Size = cServiceTableSize;
    table->Names.assign(cServiceTableSize, {});
    table->Lower.assign(cServiceTableSize, {});
    for (const auto& l : lines) {
        if (l.size() <= 4 || l[0] == '#') continue;
        size_t from = l.find(' ');
        size_t slash = l.find('/');
        if (from == std::string::npos || from < 1 || slash == std::string::npos || slash < from)
            continue;
        auto port = ParseInt(Trim(std::string_view(l).substr(from + 1, slash - from - 1)));
        // Negative numbers would index before the table; only real port numbers are stored.
        if (!port || *port <= 0 || *port >= table->Size) continue;
        table->Names[*port] = l.substr(0, from);
        table->Lower[*port] = ToLowerAscii(table->Names[*port]);
    }
    return table;
}

void Publish(std::unique_ptr<TServiceTable> table) {
    gTable.store(table.get(), std::memory_order_release);
    gTables.push_back(std::move(table));
}

const TServiceTable& Table() {
    const TServiceTable* t = gTable.load(std::memory_order_acquire);
    if (t) return *t;
    std::lock_guard lock(gLoadMutex);
    t = gTable.load(std::memory_order_acquire);
    if (!t) {
        Publish(ReadServicesFile((std::filesystem::path(DirData) / "ports.txt").string()));
        t = gTable.load(std::memory_order_acquire);
    }
    return *t;
}

int RowOfPort(int32_t port) {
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

template <typename TPick>
std::string_view Lookup(int32_t srcPort, int32_t dstPort, TPick pick) {
    const TServiceTable& t = Table();
    if (t.Size > 0) {
        if (dstPort >= 1 && dstPort < t.Size && !t.Names[dstPort].empty()) return pick(t, dstPort);
        if (srcPort >= 1 && srcPort < t.Size && !t.Names[srcPort].empty()) return pick(t, srcPort);
    }
    return {};
}

}  // namespace

int ServiceNamesSize() {
    const TServiceTable* t = gTable.load(std::memory_order_acquire);
    return t ? t->Size : -1;
}

void LoadServiceNamesFrom(const std::string& path) {
    auto table = ReadServicesFile(path);
    std::lock_guard lock(gLoadMutex);
    Publish(std::move(table));
}

void LoadServiceNames() {
    LoadServiceNamesFrom((std::filesystem::path(DirData) / "ports.txt").string());
}

std::string GetServiceName(int32_t srcPort, int32_t dstPort) {
    std::string_view name = Lookup(srcPort, dstPort, [](const TServiceTable& t, int32_t p) {
        return std::string_view(t.Names[p]);
    });
    if (!name.empty()) return std::string(name);
    int row = WellKnownRow(srcPort, dstPort);
    return row < 0 ? std::string() : std::string(WellKnownSvcTable[row].svc);
}

std::string_view GetServiceNameLower(int32_t srcPort, int32_t dstPort) {
    std::string_view name = Lookup(srcPort, dstPort, [](const TServiceTable& t, int32_t p) {
        return std::string_view(t.Lower[p]);
    });
    if (!name.empty()) return name;
    int row = WellKnownRow(srcPort, dstPort);
    return row < 0 ? std::string_view() : std::string_view(WellKnownLower().Lower[row]);
}

}  // namespace quarvel
