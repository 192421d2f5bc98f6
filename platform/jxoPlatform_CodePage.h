#pragma once
// Text is UTF-8 in std::string throughout the library. The system it models
// counted text in UTF-16 code units and used an "ANSI" code page; here these
// are the conversions for those places: UTF-16 code units, and Windows-1252
// as the one ANSI code page (one table, both ways).
#include <cstddef>
#include <string>
#include <string_view>

namespace jxo::plat {

// UTF-8 -> Windows-1252 bytes; a character with no 1252 form becomes '?'.
// Invalid UTF-8 bytes become '?' too.
std::string Utf8ToCp1252(std::string_view utf8);
// Windows-1252 bytes -> UTF-8 (the five unassigned bytes map to U+0081 etc.).
std::string Cp1252ToUtf8(std::string_view bytes);

// UTF-8 <-> UTF-16. Invalid UTF-8 sequences become U+FFFD; a lone surrogate
// in UTF-16 becomes U+FFFD in UTF-8.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// The length of a UTF-8 text in UTF-16 code units (its "length in characters").
size_t Utf16Length(std::string_view utf8);
// Bytes of the longest start of utf8 that holds at most `units` UTF-16 code
// units; a character that would not fit whole is left out.
size_t Utf16PrefixBytes(std::string_view utf8, size_t units);
// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

}  // namespace jxo::plat
