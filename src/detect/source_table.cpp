#include "detect/source_table.h"

#include <functional>
#include <stdexcept>

#include "common/log.h"

namespace quarvel {

namespace {
constexpr size_t cInitialSlots = 64;
// Renewals closer than this to an entry's place in the expiry order do not move it.
constexpr auto cPlacementGrain = std::chrono::seconds(1);
}  // namespace

TSourceTable::TSourceTable() : FSlots(cInitialSlots) {}

TSourceTable::~TSourceTable() {
    Clear();
}

uint64_t TSourceTable::HashOf(std::string_view ip) {
    return std::hash<std::string_view>{}(ip);
}

size_t TSourceTable::SlotOf(std::string_view ip, uint64_t hash) const {
    const size_t mask = FSlots.size() - 1;
    size_t i = hash & mask;
    while (FSlots[i].Node && !(FSlots[i].Hash == hash && FSlots[i].Node->Src.IP == ip))
        i = (i + 1) & mask;
    return i;
}

TSourceTable::TNode* TSourceTable::Lookup(std::string_view ip, uint64_t hash) const {
    return FSlots[SlotOf(ip, hash)].Node;
}

TSourceIP* TSourceTable::Find(std::string_view ip) {
    TNode* n = Lookup(ip, HashOf(ip));
    return n ? &n->Src : nullptr;
}

void TSourceTable::Grow() {
    std::vector<TSlot> old(FSlots.size() * 2);
    old.swap(FSlots);
    const size_t mask = FSlots.size() - 1;
    for (const TSlot& s : old) {
        if (!s.Node) continue;
        size_t i = s.Hash & mask;
        while (FSlots[i].Node) i = (i + 1) & mask;
        FSlots[i] = s;
    }
}

TSourceTable::TNode* TSourceTable::Insert(std::string_view ip, uint64_t hash, TDateTime now) {
    // At most 70 % of the slots in use keeps probe sequences short.
    if ((FCount + 1) * 10 > FSlots.size() * 7) Grow();
    auto* n = new TNode(std::string(ip));
    n->Hash = hash;
    n->Src.FirstAccess = n->Src.LastAccess = now;
    n->Src.InvaliDate = now + cLifetime;
    FSlots[SlotOf(ip, hash)] = {hash, n};
    ++FCount;
    n->PrevAdded = FTail;
    (FTail ? FTail->NextAdded : FHead) = n;
    FTail = n;
    n->Position = n->Src.InvaliDate;
    LinkFromTail(n);
    return n;
}

TSourceIP& TSourceTable::FindOrAdd(std::string_view ip) {
    const uint64_t hash = HashOf(ip);
    TNode* n = Lookup(ip, hash);
    return (n ? n : Insert(ip, hash, Now()))->Src;
}

TSourceIP& TSourceTable::Visit(std::string_view ip, TDateTime now) {
    const uint64_t hash = HashOf(ip);
    if (TNode* n = Lookup(ip, hash)) {
        n->Src.LastAccess = now;
        Renew(n, now + cLifetime);
        return n->Src;
    }
    return Insert(ip, hash, now)->Src;
}

void TSourceTable::SetInvaliDate(TSourceIP& entry, TDateTime invaliDate) {
    TNode* n = Lookup(entry.IP, HashOf(entry.IP));
    if (!n || &n->Src != &entry)
        throw std::logic_error("source entry " + entry.IP + " is not in the table");
    Renew(n, invaliDate);
}

void TSourceTable::Renew(TNode* n, TDateTime invaliDate) {
    n->Src.InvaliDate = invaliDate;
    // The node may stand earlier than its expiry (the sweep corrects that), never later.
    if (invaliDate >= n->Position && invaliDate - n->Position < cPlacementGrain) return;
    UnlinkExpiry(n);
    n->Position = invaliDate;
    LinkFromTail(n);
}

void TSourceTable::LinkFromTail(TNode* n) {
    // Renewals come in time order, so the node goes right after the one placed last: normally
    // that is the tail. After the clock stepped back, the new times form a run of their own in
    // front of the older ones, and starting from the last placed node keeps each placement
    // short instead of walking back over every older entry.
    TNode* after = FLastPlaced && FLastPlaced->Position <= n->Position ? FLastPlaced : nullptr;
    if (after) {
        while (after->NextExpiry && after->NextExpiry->Position <= n->Position)
            after = after->NextExpiry;
    } else {
        after = FExpiryTail;
        while (after && after->Position > n->Position) after = after->PrevExpiry;
    }
    n->PrevExpiry = after;
    n->NextExpiry = after ? after->NextExpiry : FExpiryHead;
    (n->NextExpiry ? n->NextExpiry->PrevExpiry : FExpiryTail) = n;
    (after ? after->NextExpiry : FExpiryHead) = n;
    FLastPlaced = n;
}

void TSourceTable::LinkFromHead(TNode* n) {
    // The sweep re-places a node less than a second ahead of the nodes it passed.
    TNode* before = FExpiryHead;
    while (before && before->Position <= n->Position) before = before->NextExpiry;
    n->NextExpiry = before;
    n->PrevExpiry = before ? before->PrevExpiry : FExpiryTail;
    (n->PrevExpiry ? n->PrevExpiry->NextExpiry : FExpiryHead) = n;
    (before ? before->PrevExpiry : FExpiryTail) = n;
}

void TSourceTable::UnlinkExpiry(TNode* n) {
    if (FLastPlaced == n) FLastPlaced = nullptr;
    (n->PrevExpiry ? n->PrevExpiry->NextExpiry : FExpiryHead) = n->NextExpiry;
    (n->NextExpiry ? n->NextExpiry->PrevExpiry : FExpiryTail) = n->PrevExpiry;
    n->PrevExpiry = n->NextExpiry = nullptr;
}

void TSourceTable::EraseSlot(size_t slot) {
    // Backward-shift deletion: later members of the probe run move up, so no tombstones.
    const size_t mask = FSlots.size() - 1;
    size_t i = slot;
    for (;;) {
        FSlots[i] = {};
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (!FSlots[j].Node) return;
            const size_t home = FSlots[j].Hash & mask;
            const bool staysPut = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!staysPut) break;
        }
        FSlots[i] = FSlots[j];
        i = j;
    }
}

void TSourceTable::Remove(TNode* n) {
    const TSourceIP& s = n->Src;
    if (LogEnabled())
        WriteDebug({},
                   s.IP + " removed from List F: " + FormatDateTime(s.FirstAccess) +
                       " L: " + FormatDateTime(s.LastAccess),
                   "I: " + FormatDateTime(s.InvaliDate));
    EraseSlot(SlotOf(s.IP, n->Hash));
    --FCount;
    UnlinkExpiry(n);
    (n->PrevAdded ? n->PrevAdded->NextAdded : FHead) = n->NextAdded;
    (n->NextAdded ? n->NextAdded->PrevAdded : FTail) = n->PrevAdded;
    delete n;
}

size_t TSourceTable::RemoveExpired(TDateTime now) {
    size_t removed = 0;
    while (FExpiryHead && FExpiryHead->Position < now) {
        TNode* n = FExpiryHead;
        if (n->Src.InvaliDate < now) {
            Remove(n);
            ++removed;
        } else {
            UnlinkExpiry(n);
            n->Position = n->Src.InvaliDate;
            LinkFromHead(n);
        }
    }
    return removed;
}

void TSourceTable::Clear() {
    // Newest first, as the table is emptied from its end.
    while (FTail) Remove(FTail);
}

}  // namespace quarvel
