#pragma once
// The sniffer's table of active remote addresses (ListSourceIP). It keeps the entries in the
// order they were added, which the connection list shows, and finds an address, renews an
// entry and drops expired entries in constant time per entry, so the cost of a packet does not
// grow with the number of active sources.
//
// Lookup is one probe sequence in a flat open-addressing table of (hash, entry). Expiry keeps a
// list ordered by each entry's "position": the expiry time it was last placed at. Renewals
// within a second of that position only update the entry's own InvaliDate, so a busy source
// does not relink (and touch two other entries) on every packet; the sweep re-places an entry
// whose position has passed but whose InvaliDate has not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "detect/source_ip.h"

namespace quarvel {

class TSourceTable {
  public:
    // How long an entry lives after its latest packet.
    static constexpr std::chrono::seconds cLifetime{60};

    TSourceTable();
    ~TSourceTable();
    TSourceTable(const TSourceTable&) = delete;
    TSourceTable& operator=(const TSourceTable&) = delete;

    // Null when the address has no entry.
    TSourceIP* Find(std::string_view ip);
    // The address's entry, appended (logged "SourceIP ... added") when it has none; an existing
    // entry is not renewed.
    TSourceIP& FindOrAdd(std::string_view ip);
    // A packet from ip arrived now: its entry renewed (LastAccess := now, expiry now + 60 s),
    // or a new entry appended with now as its first access.
    TSourceIP& Visit(std::string_view ip, TDateTime now);
    // Sets the entry's expiry; every change of InvaliDate goes through here or Visit.
    void SetInvaliDate(TSourceIP& entry, TDateTime invaliDate);

    // Removes every entry whose InvaliDate is before now; returns how many.
    size_t RemoveExpired(TDateTime now);
    // Removes every entry.
    void Clear();
    size_t Count() const { return FCount; }

    // Calls fn(const TSourceIP&) for each entry, oldest entry first.
    template <typename F>
    void ForEach(F&& fn) const {
        for (const TNode* n = FHead; n; n = n->NextAdded) fn(n->Src);
    }

  private:
    struct TNode {
        explicit TNode(std::string ip) : Src(std::move(ip)) {}
        // Links first: the sweep and the renewals touch them together with the times below.
        TNode* PrevAdded = nullptr;
        TNode* NextAdded = nullptr;
        TNode* PrevExpiry = nullptr;  // expiry order: earliest Position first
        TNode* NextExpiry = nullptr;
        TDateTime Position{};  // where the node stands in the expiry order
        uint64_t Hash = 0;
        TSourceIP Src;
    };
    struct TSlot {
        uint64_t Hash = 0;
        TNode* Node = nullptr;  // null: free
    };

    static uint64_t HashOf(std::string_view ip);
    size_t SlotOf(std::string_view ip, uint64_t hash) const;  // the node's slot or a free one
    TNode* Lookup(std::string_view ip, uint64_t hash) const;
    TNode* Insert(std::string_view ip, uint64_t hash, TDateTime now);
    void Grow();
    void EraseSlot(size_t slot);
    void Renew(TNode* n, TDateTime invaliDate);
    void LinkFromTail(TNode* n);
    void LinkFromHead(TNode* n);
    void UnlinkExpiry(TNode* n);
    void Remove(TNode* n);

    std::vector<TSlot> FSlots;  // size a power of two, at most 70 % used
    size_t FCount = 0;
    TNode* FHead = nullptr;  // added order
    TNode* FTail = nullptr;
    TNode* FExpiryHead = nullptr;
    TNode* FExpiryTail = nullptr;
    TNode* FLastPlaced = nullptr;  // the node LinkFromTail placed last, while still linked
};

}  // namespace quarvel
