/*
 * Turns a runtime type into a readable class name and puts the names of both objects into the
 * error that refuses a copy.
 */
#include "jxoPlatform_Component.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  // The demangler allocates with malloc, hence std::free as the deleter; when it fails, the raw
  // type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void Persistent::Assign(const Persistent& source) { AssignError(source); }

void Persistent::AssignError(const Persistent& source) const {
  throw ConvertError("Cannot assign a " + ClassNameOf(typeid(source)) + " to a " +
                     ClassNameOf(typeid(*this)));
}

}  // namespace jxo::plat
