/*
 * ASCII-only helpers for case changes, trimming, comparing, splitting, joining, parsing integers
 * and quoting SQL. All lowering goes through LowerAsciiBytes, used by ToLowerAscii,
 * LowerAsciiInPlace and LowerAsciiTo. Bytes outside the ASCII letters are never changed by any of
 * them.
 */
#include "common/text.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace quarvel {

std::string ToLowerAscii(std::string_view s) {
    std::string r(s);
    LowerAsciiInPlace(r);
    return r;
}

namespace {

// Lowers n bytes from src into dst (which may be src). Every captured payload passes here, so
// sixteen bytes are done at a time: a byte is an upper-case ASCII letter when (b - 'A') is below
// 26 as an unsigned byte.
void LowerAsciiBytes(const char* src, char* dst, size_t n) {
    using TBytes16 = uint8_t __attribute__((vector_size(16)));
    // The lane comparison yields 0xFF where it holds, and masking with 0x20 adds 32 there. For 'Q'
    // (0x51), 0x51-0x41 is 16, so it becomes 'q'. For '[' the difference is 26, so it is
    // unchanged. '@' wraps to 0xFF and is also unchanged. memcpy avoids any alignment need.
    for (; n >= 16; src += 16, dst += 16, n -= 16) {
        TBytes16 v;
        std::memcpy(&v, src, 16);
        TBytes16 upper =
            reinterpret_cast<TBytes16>(v - static_cast<uint8_t>('A') < static_cast<uint8_t>(26));
        v += upper & static_cast<uint8_t>('a' - 'A');
        std::memcpy(dst, &v, 16);
    }
    // Handles the last fewer than sixteen bytes one at a time.
    for (; n > 0; ++src, ++dst, --n)
        *dst = (*src >= 'A' && *src <= 'Z') ? static_cast<char>(*src + ('a' - 'A')) : *src;
}

}  // namespace

void LowerAsciiInPlace(std::string& s) {
    LowerAsciiBytes(s.data(), s.data(), s.size());
}

void LowerAsciiTo(std::string_view s, std::string& out) {
    out.resize(s.size());
    LowerAsciiBytes(s.data(), out.data(), s.size());
}

std::string ToUpperAscii(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    return r;
}

// Every byte up to the space character counts as blank, including tab, CR, LF and NUL. Bytes above
// 0x7F are kept.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

// A length mismatch fails at once; after that only A to Z are folded.
bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool Contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Any one of the separator characters splits the text, and empty fields are dropped. "a,,b," with
// "," gives {"a","b"}, and empty input gives an empty vector.
std::vector<std::string> Split(std::string_view s, std::string_view separators) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t pos = s.find_first_of(separators, start);
        if (pos == std::string_view::npos) pos = s.size();
        if (pos > start) out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
    return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string r;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) r += separator;
        r += parts[i];
    }
    return r;
}

std::optional<int64_t> ParseInt(std::string_view s) {
    std::string t = Trim(s);
    std::string_view v = t;
    // from_chars rejects a leading '+', so it is removed here.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // Trailing text such as "12a", or a value that overflows int64, gives nullopt. " 42 " gives
    // 42.
    if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
    return value;
}

int32_t StrToIntDef(std::string_view s, int32_t def) {
    auto v = ParseInt(s);
    if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
        return def;
    return static_cast<int32_t>(*v);
}

// "O'Brien" becomes "'O''Brien'".
std::string QuotedStr(std::string_view s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += '\'';
        r += c;
    }
    r += '\'';
    return r;
}

}  // namespace quarvel
