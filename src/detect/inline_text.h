#pragma once
// Bounded texts stored inside their owner instead of on the heap. A source entry keeps its user
// agent and its latest request texts this way, so a request touches one block of memory per
// source rather than several scattered ones, whatever the number of active sources.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace quarvel {

// At most N bytes; longer texts are cut.
template <size_t N>
class TInlineText {
  public:
    TInlineText() = default;
    TInlineText(std::string_view s) { assign(s); }  // NOLINT: used like a string
    TInlineText& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    void assign(std::string_view s) {
        FLen = static_cast<uint16_t>(std::min(s.size(), N));
        std::memcpy(FData.data(), s.data(), FLen);
    }
    size_t size() const { return FLen; }
    bool empty() const { return FLen == 0; }
    const char* data() const { return FData.data(); }
    std::string_view view() const { return {FData.data(), FLen}; }
    operator std::string_view() const { return view(); }  // NOLINT: used like a string
    std::string str() const { return std::string(view()); }
    bool starts_with(std::string_view p) const { return view().starts_with(p); }

    friend bool operator==(const TInlineText& a, std::string_view b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& o, const TInlineText& t) { return o << t.view(); }

  private:
    uint16_t FLen = 0;
    std::array<char, N> FData{};
};

// The latest Count texts of at most Length bytes each, with their times, oldest first.
template <size_t Count, size_t Length>
class TTextTail {
  public:
    size_t size() const { return FCount; }
    bool empty() const { return FCount == 0; }
    std::string_view operator[](size_t i) const { return FTexts[i].view(); }
    std::string_view front() const { return FTexts[0].view(); }
    std::string_view back() const { return FTexts[FCount - 1].view(); }
    TDateTime Time(size_t i) const { return FTimes[i]; }

    // Appends text (cut to Length), dropping the oldest when Count are kept.
    void Add(std::string_view text, TDateTime when) {
        if (FCount == Count) {
            std::move(FTexts.begin() + 1, FTexts.end(), FTexts.begin());
            std::move(FTimes.begin() + 1, FTimes.end(), FTimes.begin());
            --FCount;
        }
        FTexts[FCount].assign(text);
        FTimes[FCount] = when;
        ++FCount;
    }

  private:
    std::array<TInlineText<Length>, Count> FTexts{};
    std::array<TDateTime, Count> FTimes{};
    uint8_t FCount = 0;
};

}  // namespace quarvel
