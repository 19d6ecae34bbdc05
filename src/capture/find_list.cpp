#include "capture/find_list.h"

namespace quarvel {

int CompareAddr(uint32_t a, uint32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int TFindList::AddSorted(uint32_t item, TFindCompare compare) {
    if (!Sorted) {
        FItems.push_back(item);
        return Count() - 1;
    }
    int index;
    if (Find(item, compare, index)) return index;
    FItems.insert(FItems.begin() + index, item);
    return index;
}

bool TFindList::Find(uint32_t item, TFindCompare compare, int& index) const {
    bool found = false;
    int lo = 0;
    int hi = Count() - 1;
    while (hi >= lo) {
        int mid = (lo + hi) / 2;
        int c = compare(FItems[static_cast<size_t>(mid)], item);
        if (c < 0) {
            lo = mid + 1;
        } else {
            // On a match keep narrowing to the left, so duplicates (possible in a list filled
            // unsorted) yield the first of them.
            hi = mid - 1;
            if (c == 0) found = true;
        }
    }
    index = lo;
    return found;
}

}  // namespace quarvel
