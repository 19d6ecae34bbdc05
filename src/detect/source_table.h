#pragma once
// The sniffer's table of active remote addresses (ListSourceIP). It keeps the entries in the
// order they were added, which the connection list shows, and finds an address, renews an
// entry and drops expired entries in constant time per entry, so the cost of a packet does not
// grow with the number of active sources.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "detect/source_ip.h"

namespace quarvel {

class TSourceTable {
public:
    // How long an entry lives after its latest packet.
    static constexpr std::chrono::seconds cLifetime{60};

    TSourceTable() = default;
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // Null when the address has no entry.
    TSourceIP* Find(std::string_view ip);
    // The address's entry, appended (logged "SourceIP ... added") when it has none; an existing
    // entry is not renewed.
    TSourceIP& FindOrAdd(std::string_view ip);
    // Sets the entry's expiry; every change of InvaliDate goes through here so the expiry order
    // stays right.
    void SetInvaliDate(TSourceIP& entry, TDateTime invaliDate);
    // A packet from the entry's address arrived now: LastAccess := now, expiry now + 60 s.
    void Touch(TSourceIP& entry, TDateTime now);

    // Removes every entry whose InvaliDate is before now; returns how many.
    size_t RemoveExpired(TDateTime now);
    // Removes every entry.
    void Clear();
    size_t Count() const { return FMap.size(); }

    // Calls fn(const TSourceIP&) for each entry, oldest entry first.
    template <typename F>
    void ForEach(F&& fn) const {
        for (const TNode* n = FHead; n; n = n->NextAdded) fn(n->Src);
    }

private:
    struct TNode {
        explicit TNode(std::string ip) : Src(std::move(ip)) {}
        TSourceIP Src;
        TNode* PrevAdded = nullptr;
        TNode* NextAdded = nullptr;
        TNode* PrevExpiry = nullptr;  // expiry order: earliest InvaliDate first
        TNode* NextExpiry = nullptr;
    };
    struct THash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    TNode* NodeOf(TSourceIP& entry);
    void LinkExpiry(TNode* n);
    void UnlinkExpiry(TNode* n);
    void Remove(TNode* n);

    std::unordered_map<std::string, TNode, THash, std::equal_to<>> FMap;
    TNode* FHead = nullptr;  // added order
    TNode* FTail = nullptr;
    TNode* FExpiryHead = nullptr;
    TNode* FExpiryTail = nullptr;
};

}  // namespace quarvel
