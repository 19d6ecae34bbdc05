#pragma once
// A list of 32-bit values kept in order for binary search; the monitors' ignore list.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {

// -1, 0 or 1 as a orders before, equal to or after b.
using TFindCompare = int (*)(uint32_t a, uint32_t b);

// The monitors' order: raw network-order address values compared as unsigned numbers.
int CompareAddr(uint32_t a, uint32_t b);

class TFindList {
  public:
    bool Sorted = false;

    // Appends when not Sorted; otherwise inserts at the Find position unless already present,
    // and returns the element's index.
    int AddSorted(uint32_t item, TFindCompare compare);
    // Binary search; index is the first equal element, or where the item would be inserted.
    bool Find(uint32_t item, TFindCompare compare, int& index) const;
    // Find for a caller that needs only the answer.
    bool Contains(uint32_t item, TFindCompare compare) const {
        int index;
        return Find(item, compare, index);
    }
    void Clear() { FItems.clear(); }
    int Count() const { return static_cast<int>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    uint32_t operator[](int index) const { return FItems[static_cast<size_t>(index)]; }

  private:
    std::vector<uint32_t> FItems;
};

}  // namespace quarvel
