#pragma once
// The agent's version, set once in CMakeLists.txt.
#include <string_view>

namespace burrow {
inline constexpr std::string_view Version = BURROW_VERSION;
}
