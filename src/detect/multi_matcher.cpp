/*
 * Builds a deterministic Aho-Corasick automaton over byte classes and runs it to find the
 * lowest-indexed pattern that occurs in a text. The constructor first maps the bytes that occur in
 * the patterns to classes. It then builds a trie of states whose rows hold one slot per class. A
 * breadth-first pass fills every missing transition from the failure state's row and folds each
 * failure chain's lowest pattern index into FBest. FirstMatch then needs one table lookup per text
 * byte.
 */
#include "detect/multi_matcher.h"

#include <algorithm>
#include <climits>
#include <queue>

namespace quarvel {

TMultiMatcher::TMultiMatcher(const std::vector<std::string>& patterns) {
    // Byte classes: only bytes that occur in some pattern get their own column.
    size_t classes = 1;
    // Classes are numbered in first-seen order, e.g. patterns "ab" and "b" give a=1 and b=2, so
    // FClassCount is 3.
    for (const auto& p : patterns)
        for (unsigned char c : p)
            if (FClassOf[c] == 0) FClassOf[c] = static_cast<uint16_t>(classes++);
    FClassCount = classes;

    // Trie over classes; -1 = no edge yet.
    std::vector<int32_t> trie(FClassCount, -1);
    // State 0 is the root and matches no pattern.
    std::vector<int32_t> best(1, INT32_MAX);
    for (size_t i = 0; i < patterns.size(); ++i) {
        const auto& p = patterns[i];
        if (p.empty()) continue;
        int32_t s = 0;
        for (unsigned char c : p) {
            size_t slot = static_cast<size_t>(s) * FClassCount + FClassOf[c];
            if (trie[slot] < 0) {
                trie[slot] = static_cast<int32_t>(best.size());
                best.push_back(INT32_MAX);
                // Each new state appends its own row of FClassCount unset slots.
                trie.resize(trie.size() + FClassCount, -1);
            }
            s = trie[slot];
        }
        // The minimum keeps the lowest index when the same pattern is listed twice.
        best[static_cast<size_t>(s)] =
            std::min(best[static_cast<size_t>(s)], static_cast<int32_t>(i));
    }

    // Breadth-first: complete the transition table with failure links and fold each state's
    // failure chain into its best index.
    const size_t states = best.size();
    std::vector<int32_t> fail(states, 0);
    FDelta.assign(states * FClassCount, 0);
    std::queue<int32_t> queue;
    for (size_t c = 0; c < FClassCount; ++c) {
        int32_t t = trie[c];
        // A child is never state 0, so a positive t is an edge; depth-one states fail to the root.
        if (t > 0) {
            FDelta[c] = t;
            fail[static_cast<size_t>(t)] = 0;
            queue.push(t);
        }
    }
    while (!queue.empty()) {
        int32_t s = queue.front();
        queue.pop();
        auto us = static_cast<size_t>(s);
        // A failure state is shallower and already dequeued, so its best already covers its whole
        // chain; e.g. the "ab" state fails to "b" and gets min(0, 1) = 0.
        best[us] = std::min(best[us], best[static_cast<size_t>(fail[us])]);
        for (size_t c = 0; c < FClassCount; ++c) {
            int32_t t = trie[us * FClassCount + c];
            int32_t viaFail = FDelta[static_cast<size_t>(fail[us]) * FClassCount + c];
            if (t > 0) {
                fail[static_cast<size_t>(t)] = viaFail;
                FDelta[us * FClassCount + c] = t;
                queue.push(t);
            } else {
                // A missing edge copies the failure state's transition, whose row is already
                // complete.
                FDelta[us * FClassCount + c] = viaFail;
            }
        }
    }
    FBest = std::move(best);
}

int TMultiMatcher::FirstMatch(std::string_view text) const {
    // Only the root exists when every pattern was empty.
    if (FBest.size() <= 1) return -1;
    int32_t found = INT32_MAX;
    int32_t s = 0;
    // The scan goes on after a hit because a lower index may occur later: for patterns "zz" and
    // "a" in text "a zz", 'a' gives 1 and "zz" then gives 0.
    for (unsigned char c : text) {
        s = NextState(s, c);
        found = std::min(found, FBest[static_cast<size_t>(s)]);
    }
    return found == INT32_MAX ? -1 : found;
}

}  // namespace quarvel
