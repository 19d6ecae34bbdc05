#include "detect/source_table.h"

#include <stdexcept>

#include "common/log.h"

namespace quarvel {

TSourceTable::~TSourceTable() { Clear(); }

TSourceIP* TSourceTable::Find(std::string_view ip) {
    auto it = FMap.find(ip);
    return it == FMap.end() ? nullptr : &it->second.Src;
}

TSourceIP& TSourceTable::FindOrAdd(std::string_view ip) {
    auto it = FMap.find(ip);
    if (it != FMap.end()) return it->second.Src;
    std::string key(ip);
    TNode& n = FMap.try_emplace(key, key).first->second;
    n.PrevAdded = FTail;
    (FTail ? FTail->NextAdded : FHead) = &n;
    FTail = &n;
    LinkExpiry(&n);
    return n.Src;
}

TSourceTable::TNode* TSourceTable::NodeOf(TSourceIP& entry) {
    auto it = FMap.find(std::string_view(entry.IP));
    if (it == FMap.end() || &it->second.Src != &entry)
        throw std::logic_error("source entry " + entry.IP + " is not in the table");
    return &it->second;
}

void TSourceTable::SetInvaliDate(TSourceIP& entry, TDateTime invaliDate) {
    TNode* n = NodeOf(entry);
    UnlinkExpiry(n);
    n->Src.InvaliDate = invaliDate;
    LinkExpiry(n);
}

void TSourceTable::Touch(TSourceIP& entry, TDateTime now) {
    entry.LastAccess = now;
    SetInvaliDate(entry, now + cLifetime);
}

void TSourceTable::LinkExpiry(TNode* n) {
    // Expiry times normally only grow, so the place is the tail; a clock that stepped back
    // (or a capture file with reordered packets) walks back a few entries.
    TNode* after = FExpiryTail;
    while (after && after->Src.InvaliDate > n->Src.InvaliDate) after = after->PrevExpiry;
    n->PrevExpiry = after;
    n->NextExpiry = after ? after->NextExpiry : FExpiryHead;
    (n->NextExpiry ? n->NextExpiry->PrevExpiry : FExpiryTail) = n;
    (after ? after->NextExpiry : FExpiryHead) = n;
}

void TSourceTable::UnlinkExpiry(TNode* n) {
    (n->PrevExpiry ? n->PrevExpiry->NextExpiry : FExpiryHead) = n->NextExpiry;
    (n->NextExpiry ? n->NextExpiry->PrevExpiry : FExpiryTail) = n->PrevExpiry;
    n->PrevExpiry = n->NextExpiry = nullptr;
}

void TSourceTable::Remove(TNode* n) {
    const TSourceIP& s = n->Src;
    if (LogEnabled())
        WriteDebug({},
               s.IP + " removed from List F: " + FormatDateTime(s.FirstAccess) +
                   " L: " + FormatDateTime(s.LastAccess),
               "I: " + FormatDateTime(s.InvaliDate));
    UnlinkExpiry(n);
    (n->PrevAdded ? n->PrevAdded->NextAdded : FHead) = n->NextAdded;
    (n->NextAdded ? n->NextAdded->PrevAdded : FTail) = n->PrevAdded;
    FMap.erase(FMap.find(std::string_view(s.IP)));
}

size_t TSourceTable::RemoveExpired(TDateTime now) {
    size_t removed = 0;
    while (FExpiryHead && FExpiryHead->Src.InvaliDate < now) {
        Remove(FExpiryHead);
        ++removed;
    }
    return removed;
}

void TSourceTable::Clear() {
    // Newest first, as the table is emptied from its end.
    while (FTail) Remove(FTail);
}

}  // namespace quarvel
