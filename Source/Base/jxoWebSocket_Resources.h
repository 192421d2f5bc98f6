#pragma once
// The embedded data files (Source/Resources) by name.
#include <string>
#include <string_view>

#include "jxoPlatform_Streams.h"

// The resource's bytes as text (UTF-8, as stored); empty for an empty name.
// Raises jxo::plat::ResourceNotFound for a missing one.
std::string jxoGetResourceString(std::string_view aName);
// Replaces the stream's content by the resource (position 0). False, stream
// untouched, for an empty name or a missing resource.
bool jxoGetResourceStream(std::string_view aName, jxo::plat::MemoryStream& aStream);
