#pragma once
// Files of Source/Resources, compiled in at build time.
#include <optional>
#include <string_view>

namespace jxo::plat {
// The embedded file of that name (no folder), or nothing.
std::optional<std::string_view> FindResource(std::string_view name);
}
