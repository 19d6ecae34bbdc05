#pragma once

#include <string_view>

namespace quarvel {

// Every table and index of a new database, as one script.
extern const std::string_view cSchemaScript;
inline constexpr int cSchemaUserVersion = 1;

}  // namespace quarvel
