/*
 * Checks TFindList, a list of 32-bit values searched by binary search. AddSorted inserts in order
 * and skips duplicates when Sorted is set, and appends otherwise. Find reports whether a value is
 * present and sets its out parameter to the index of the first equal element, or to the place
 * where the value would be inserted. CompareAddr orders values as unsigned numbers.
 */
#include "capture/find_list.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

std::vector<uint32_t> Items(const TFindList& l) {
    std::vector<uint32_t> v;
    for (int i = 0; i < l.Count(); ++i) v.push_back(l[i]);
    return v;
}

TEST(FindList, SortedAddKeepsOrderAndOneEntryPerValue) {
    TFindList l;
    l.Sorted = true;
    // 50 goes into the empty list at 0, then 10 goes in before it and 30 between them, at 1.
    EXPECT_EQ(l.AddSorted(50, CompareAddr), 0);
    EXPECT_EQ(l.AddSorted(10, CompareAddr), 0);
    EXPECT_EQ(l.AddSorted(30, CompareAddr), 1);
    EXPECT_EQ(l.AddSorted(10, CompareAddr), 0);  // already there: its index, nothing inserted
    EXPECT_EQ(l.AddSorted(70, CompareAddr), 3);
    EXPECT_EQ(Items(l), (std::vector<uint32_t>{10, 30, 50, 70}));
}

TEST(FindList, FindReportsPresenceAndInsertionIndex) {
    TFindList l;
    int index = -1;
    EXPECT_FALSE(l.Find(5, CompareAddr, index));
    EXPECT_EQ(index, 0);
    l.Sorted = true;
    for (uint32_t v : {10u, 20u, 30u}) l.AddSorted(v, CompareAddr);
    struct TCase {
        uint32_t Item;
        bool Found;
        int Index;
    } cases[] = {{5, false, 0}, {10, true, 0}, {15, false, 1},
                 {20, true, 1}, {30, true, 2}, {35, false, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(l.Find(c.Item, CompareAddr, index), c.Found) << c.Item;
        EXPECT_EQ(index, c.Index) << c.Item;
    }
}

TEST(FindList, FindReturnsTheFirstOfEqualElements) {
    TFindList l;  // unsorted appends may hold duplicates
    for (uint32_t v : {1u, 2u, 2u, 2u, 2u, 2u, 3u, 3u}) {
        int end = l.Count();
        EXPECT_EQ(l.AddSorted(v, CompareAddr), end);  // appended
    }
    int index = -1;
    // Find searches the unsorted list too, and gets the right answer because these values happen
    // to be ascending; of the five 2s it returns the first, at index 1.
    EXPECT_TRUE(l.Find(2, CompareAddr, index));
    EXPECT_EQ(index, 1);
    EXPECT_TRUE(l.Find(3, CompareAddr, index));
    EXPECT_EQ(index, 6);
}

TEST(FindList, AddressesCompareAsUnsignedValues) {
    // 0x80000000 ranks above 0x7FFFFFFF, which a signed comparison would order the other way.
    EXPECT_EQ(CompareAddr(0x80000000u, 0x7FFFFFFFu), 1);
    EXPECT_EQ(CompareAddr(1, 0xFFFFFFFFu), -1);
    EXPECT_EQ(CompareAddr(7, 7), 0);
    TFindList l;
    l.Sorted = true;
    for (uint32_t v : {0xFFFFFFFFu, 1u, 0x80000000u}) l.AddSorted(v, CompareAddr);
    EXPECT_EQ(Items(l), (std::vector<uint32_t>{1u, 0x80000000u, 0xFFFFFFFFu}));
    EXPECT_TRUE(l.Contains(0x80000000u, CompareAddr));
    l.Clear();
    EXPECT_TRUE(l.Empty());
}

}  // namespace
}  // namespace quarvel
