// The HPACK decoder on arbitrary blocks, fed in pieces, with the table-size
// limit and list limits from the first octet. Whatever it accepts is encoded
// again with each Huffman strategy and must decode to the same fields.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_HPACK.h"

namespace {

using Fields = std::vector<TjxoHTTP2_TableEntry>;

Fields Decode(TjxoHTTP2_HPACK& aHPACK, const uint8_t* aData, size_t aSize, size_t aPiece) {
  Fields out;
  aHPACK.DecodeBegin();
  for (size_t at = 0; at < aSize; at += aPiece)
    aHPACK.DecodeFeed(aData + at, std::min(aPiece, aSize - at), [&](const TjxoHTTP2_TableEntry& f) { out.push_back(f); });
  aHPACK.DecodeEnd();
  return out;
}

void RoundTrip(const Fields& aFields, TjxoHPackHuffmanStrategy aStrategy, uint32_t aTableSize) {
  TjxoHTTP2_HPACK enc, dec;
  enc.HuffmanStrategy = aStrategy;
  enc.SetDynamicTableSize(aTableSize);
  dec.MaxHeaderListSize = 1 << 30;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass hits the encoder's table
    TBytes block;
    enc.Encode(block, 0, aFields);
    const Fields back = Decode(dec, block.data(), block.size(), 1 + block.size() / 3);
    if (back.size() != aFields.size()) __builtin_trap();
    for (size_t i = 0; i < back.size(); ++i)
      if (back[i].Name != aFields[i].Name || back[i].Value != aFields[i].Value) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t cfg = data[0];
  TjxoHTTP2_HPACK h;
  h.SetDynamicTableSizeLimit((cfg & 1) ? 65536 : 4096);
  h.MaxHeaderListSize = (cfg & 2) ? 1024 : 1 << 20;
  const size_t piece = 1 + (cfg >> 2);
  Fields fields;
  // Two blocks from the one input share the decoder's table.
  const size_t half = (size - 1) / 2;
  try {
    fields = Decode(h, data + 1, half, piece);
    const Fields second = Decode(h, data + 1 + half, size - 1 - half, piece);
    fields.insert(fields.end(), second.begin(), second.end());
  } catch (const TjxoHTTP2Exception&) {
    return 0;
  }
  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller}) RoundTrip(fields, strategy, cfg & 0x80 ? 256 : 4096);
  return 0;
}
