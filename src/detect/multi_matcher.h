#pragma once
// Finds which of many fixed byte patterns occur in a text in one pass over the text (an
// Aho-Corasick automaton), so a long bad-bot list costs no more per request than a short one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

class TMultiMatcher {
  public:
    TMultiMatcher() = default;
    // Empty patterns never match.
    explicit TMultiMatcher(const std::vector<std::string>& patterns);

    // Index of the first pattern (in list order) that occurs anywhere in text; -1 for none.
    int FirstMatch(std::string_view text) const;

  private:
    int NextState(int state, unsigned char c) const {
        return FDelta[static_cast<size_t>(state) * FClassCount + FClassOf[c]];
    }

    uint16_t FClassOf[256] = {};  // byte -> class; class 0 = a byte no pattern holds
    size_t FClassCount = 1;
    std::vector<int32_t> FDelta;  // state * FClassCount + class -> next state
    std::vector<int32_t> FBest;   // state -> lowest pattern index ending here, else INT32_MAX
};

}  // namespace quarvel
