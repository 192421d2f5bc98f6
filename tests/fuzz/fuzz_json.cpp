// The JSON reader on arbitrary bytes. Beyond not crashing: whatever it stores
// is written as text that reads back completely and writes the same again, in
// both escaping modes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jxoJSON.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(IjxoJSON& doc, int depth) {
  for (int i = 0; i < doc.GetCount(); ++i) {
    auto m = doc.GetItem(i);
    (void)m->AsString();
    (void)m->AsInt64();
    (void)m->AsDouble();
    (void)m->AsBoolean();
    Check(doc.GetNode(m->GetName()) != nullptr);
    if (depth < 8 && (m->GetJSONType() == jxoJSONObject || m->GetJSONType() == jxoJSONList))
      Walk(*m->GetJSONObject(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  TjxoJSON doc;
  doc.Read(in);
  std::string text = doc.GetText();
  TjxoJSON again;
  Check(again.Read(text));
  Check(again.GetText() == text);

  std::string escaped;
  doc.WriteJSON(escaped, true);
  TjxoJSON ascii;
  Check(ascii.Read(escaped));
  std::string escapedAgain;
  ascii.WriteJSON(escapedAgain, true);
  Check(escapedAgain == escaped);
  for (unsigned char c : escaped) Check(c >= 0x20 && c < 0x80);

  Walk(doc, 0);
  return 0;
}
