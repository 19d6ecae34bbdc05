#pragma once
// Small text helpers shared by every subsystem.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// Lowers ASCII letters only; every other byte stays as it is.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
void LowerAsciiInPlace(std::string& s);
// Lower-case copy of s into out (reusing out's buffer), in one pass.
void LowerAsciiTo(std::string_view s, std::string& out);
std::string Trim(std::string_view s);
bool IEquals(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
bool Contains(std::string_view haystack, std::string_view needle);
std::vector<std::string> Split(std::string_view s, std::string_view separators);
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
// Decimal integer with optional sign and surrounding blanks; nullopt when anything else is there.
std::optional<int64_t> ParseInt(std::string_view s);
int32_t StrToIntDef(std::string_view s, int32_t def);
// SQL text literal: single quotes, embedded quotes doubled. Only for fixed or already
// validated values; outside input is bound as a parameter instead.
std::string QuotedStr(std::string_view s);

}  // namespace quarvel
