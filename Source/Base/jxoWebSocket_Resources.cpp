#include "jxoWebSocket_Resources.h"

#include <optional>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Resources.h"

namespace {

// Resource names ignore letter case, and resources are stored under upper-case
// names; so a name in any case finds the file named in upper case.
std::optional<std::string_view> Lookup(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto r = jxo::plat::FindResource(name)) return r;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (upper == name) return std::nullopt;
  return jxo::plat::FindResource(upper);
}

}  // namespace

std::string jxoGetResourceString(std::string_view aName) {
  if (aName.empty()) return {};
  auto r = Lookup(aName);
  if (!r) throw jxo::plat::ResourceNotFound("Resource " + std::string(aName) + " not found");
  return std::string(*r);
}

bool jxoGetResourceStream(std::string_view aName, jxo::plat::MemoryStream& aStream) {
  auto r = Lookup(aName);
  if (!r) return false;
  aStream.Clear();
  aStream.Write(*r);
  aStream.SetPosition(0);
  return true;
}
