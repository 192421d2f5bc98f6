#pragma once
// HPACK header compression (RFC 7541): the static and dynamic tables, the
// Huffman code, an encoder from header fields to a header block and a
// streaming decoder from a header block back to fields.
//
// Names and values are octets: nothing is converted to or from UTF-8 on either
// side, and lengths count octets.
//
// The decoder is a pure parser: DecodeFeed takes whatever part of a block has
// arrived, consumes all of it and keeps the few values it needs to go on, so a
// block may be cut at any octet (one call per HEADERS or CONTINUATION frame).
// Every decode failure raises TjxoHTTP2Exception with COMPRESSION_ERROR: the
// tables are out of step with the peer's from then on, so the connection must
// end with GOAWAY.
//
// Thread rules: an object is used by one thread at a time; it takes no lock.
// A connection holds one object per direction, because the encoder's table
// and the decoder's table follow different peers. The Huffman decoding table
// is shared, built once per process on first use.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jxoPlatform_StringList.h"

using TBytes = std::vector<uint8_t>;

// One header field. Size() is the table size of the entry (RFC 7541 section 4.1).
struct TjxoHTTP2_TableEntry {
  std::string Name;
  std::string Value;
  bool Sensitive = false;  // must never be indexed, by us or by any intermediary

  size_t NameLength() const { return Name.size(); }
  size_t ValueLength() const { return Value.size(); }
  size_t Size() const { return Name.size() + Value.size() + 32; }
};

// Entries newest first.
class TjxoHTTP2_DynamicTable {
 public:
  uint32_t MaxTableSize() const { return FMaxTableSize; }
  // Lowering evicts the oldest entries until the rest fit; raising evicts nothing.
  void SetMaxTableSize(uint32_t aValue);
  uint32_t UsedSize() const { return FUsedSize; }
  size_t Count() const { return FItems.size(); }

  // Evicts until the entry fits, then adds it at position 0. An entry larger
  // than the whole table leaves the table empty (RFC 7541 section 4.4).
  void AddItem(TjxoHTTP2_TableEntry aEntry);
  void DeleteItem(size_t aPosition);
  // Position 0 is the newest entry; null beyond the end.
  const TjxoHTTP2_TableEntry* GetItem(size_t aPosition) const;
  // The position of the first entry with the same name and value (aFullMatch
  // set), else of the first with the same name; -1 when none. Exact compares.
  int GetBestMatchingIndex(const TjxoHTTP2_TableEntry& aEntry, bool& aFullMatch) const;
  // Evicts the oldest entries until at most aTargetSize octets are used.
  void Evict(uint32_t aTargetSize);
  // Counts every change of entries or size: equal counts, equal table.
  uint64_t Changes() const { return FChanges; }

 private:
  std::deque<TjxoHTTP2_TableEntry> FItems;
  uint64_t FChanges = 0;
  uint32_t FMaxTableSize = 4096;
  uint32_t FUsedSize = 0;
};

// The index space: 1 to 61 the static table, 62 and up the dynamic table
// (62 its newest entry).
class TjxoHTTP2_HeaderTable {
 public:
  static constexpr uint32_t kStaticLength = 61;

  size_t DynamicTableLength() const { return FDynamicTable.Count(); }
  uint32_t MaxDynamicTableSize() const { return FDynamicTable.MaxTableSize(); }
  void SetMaxDynamicTableSize(uint32_t aValue) { FDynamicTable.SetMaxTableSize(aValue); }
  uint32_t UsedDynamicTableSize() const { return FDynamicTable.UsedSize(); }
  TjxoHTTP2_DynamicTable& DynamicTable() { return FDynamicTable; }
  const TjxoHTTP2_DynamicTable& DynamicTable() const { return FDynamicTable; }

  void AddItem(TjxoHTTP2_TableEntry aEntry) { FDynamicTable.AddItem(std::move(aEntry)); }
  // Null for an index that names no entry (0 included).
  const TjxoHTTP2_TableEntry* GetItem(uint32_t aIndex) const;
  // The encoder's choice: a full match in the static table wins; else a full
  // match in the dynamic table; else a dynamic name match, used only for a
  // name the static table lacks (a static name match alone is never used).
  // 0 when nothing is usable.
  uint32_t GetBestMatchingIndex(const TjxoHTTP2_TableEntry& aEntry, bool& aFullMatch) const;

 private:
  TjxoHTTP2_DynamicTable FDynamicTable;
};

// The static table entry at aIndex (1 to 61); null otherwise.
const TjxoHTTP2_TableEntry* jxoHPackStaticEntry(uint32_t aIndex);

// Integers (RFC 7541 section 5.1): appends aValue with an aPrefixBits-bit
// prefix; aFirstOctet holds the representation bits above the prefix.
void jxoHPackEncodeInteger(TBytes& aOut, uint32_t aValue, uint8_t aPrefixBits, uint8_t aFirstOctet = 0);

// The Huffman code (RFC 7541 Appendix B), most significant bit first, the last
// octet padded with one bits.
size_t jxoHuffmanEncodedLength(std::string_view aText);
void jxoHuffmanEncode(std::string_view aText, TBytes& aOut);
// Whole-string decoding; raises as the streaming decoder does.
std::string jxoHuffmanDecode(const uint8_t* aData, size_t aSize);

enum TjxoHPackHuffmanStrategy : uint8_t { h2huNever, h2huAlways, h2huIfSmaller };

// A decoded field, in block order.
using TjxoHPackFieldEvent = std::function<void(const TjxoHTTP2_TableEntry& aField)>;

class TjxoHTTP2_HPACK {
 public:
  TjxoHTTP2_HPACK() = default;
  TjxoHTTP2_HPACK(const TjxoHTTP2_HPACK&) = delete;
  TjxoHTTP2_HPACK& operator=(const TjxoHTTP2_HPACK&) = delete;

  TjxoHPackHuffmanStrategy HuffmanStrategy = h2huIfSmaller;
  // The longest name or value the decoder accepts.
  uint32_t MaxStringLength = 1048576;
  // The largest decoded header list (the sum of the fields' table sizes); a
  // block that goes past it is refused while it is decoded, before its octets
  // are kept.
  uint32_t MaxHeaderListSize = 1048576;

  // The largest table size a peer may ask the decoder for, and the size the
  // encoder grows to. Lowering it below the encoder's current table size
  // shrinks the table at once, so the next block opens with a size update.
  uint32_t DynamicTableSizeLimit() const { return FDynamicTableSizeLimit; }
  void SetDynamicTableSizeLimit(uint32_t aValue);
  uint32_t DynamicTableSize() const { return FHeaderTable.MaxDynamicTableSize(); }
  // Encoder side: records the size update(s) for the next block and evicts at once.
  void SetDynamicTableSize(uint32_t aValue);
  size_t DynamicTableLength() const { return FHeaderTable.DynamicTableLength(); }
  uint32_t DynamicTableUsedSize() const { return FHeaderTable.UsedDynamicTableSize(); }
  TjxoHTTP2_HeaderTable& HeaderTable() { return FHeaderTable; }
  const TjxoHTTP2_HeaderTable& HeaderTable() const { return FHeaderTable; }

  // Encoder. Writes the block for aEntries from aOffset on (the buffer is
  // resized to aOffset + the octets used) and returns the octets used.
  size_t Encode(TBytes& aBuffer, size_t aOffset, const std::vector<TjxoHTTP2_TableEntry>& aEntries);
  // The header-block routine of HEADERS and PUSH_PROMISE: header lines
  // ("Name: value", ":status: 200", ":status:200") to a block, after the
  // table-size rule (a table over 90 % full grows to the limit, or halves
  // when it is already there).
  void EncodeHeaderBlock(const jxo::plat::StringList& aLines, TBytes& aBlock);

  // Decoder, whole block: aHeaders is cleared and gets one "name=value" line
  // per field of aBuffer[aOffset, aEndOffset).
  void Decode(const TBytes& aBuffer, size_t aOffset, jxo::plat::StringList& aHeaders, size_t aEndOffset);
  // Decodes one field (and any size updates before it) from aOffset into
  // DecoderHeaderField; returns the octets consumed. Raises when the buffer
  // ends inside the field.
  size_t Decode(const TBytes& aBuffer, size_t aOffset);
  const TjxoHTTP2_TableEntry& DecoderHeaderField() const { return FDecoderHeaderField; }

  // Decoder, streaming: DecodeBegin at the start of a block, DecodeFeed for
  // each piece (every octet is consumed; complete fields go to aOnField),
  // DecodeEnd at its end (raises when the block ends inside a field).
  void DecodeBegin();
  void DecodeFeed(const uint8_t* aData, size_t aSize, const TjxoHPackFieldEvent& aOnField);
  void DecodeEnd();
  // The same with the fields appended to aHeaders as "name=value" lines.
  void DecodeFeed(const uint8_t* aData, size_t aSize, jxo::plat::StringList& aHeaders);
  // Size of the header list decoded since DecodeBegin.
  uint32_t DecodedHeaderListSize() const { return FHeaderListSize; }

 private:
  enum class Step : uint8_t { Start, Index, StrHead, StrLen, StrData };
  enum class Rep : uint8_t { Indexed, Incremental, NeverIndexed, WithoutIndexing, SizeUpdate };

  void EncodeSizeUpdates(TBytes& aOut);
  void EncodeField(TBytes& aOut, const TjxoHTTP2_TableEntry& aEntry);
  void EncodeString(TBytes& aOut, std::string_view aText) const;
  void ApplyTableSizeRule();

  size_t Feed(const uint8_t* aData, size_t aSize, const TjxoHPackFieldEvent& aOnField, bool aOneField);
  const uint8_t* StepStart(const uint8_t* p);
  bool StartInteger(uint8_t aOctet, uint32_t aPrefixMax);
  bool ReadInteger(const uint8_t*& p, const uint8_t* aEnd);
  const uint8_t* StepStrData(const uint8_t* p, const uint8_t* aEnd);
  void OnIndex();
  void OnStringLength();
  void OnStringDone();
  void EmitField(const TjxoHTTP2_TableEntry& aField);
  const TjxoHTTP2_TableEntry& EntryAt(uint32_t aIndex) const;

  TjxoHTTP2_HeaderTable FHeaderTable;
  uint32_t FDynamicTableSizeLimit = 4096;
  // The last header block that left the table as it was, with its lines.
  struct Repeat {
    bool valid = false;
    uint64_t changes = 0;
    TjxoHPackHuffmanStrategy huffman = h2huIfSmaller;
    std::vector<std::string> lines;
    TBytes block;
  } FRepeat;
  // Encoder: pending size updates (-1: none).
  int64_t FTableSizeUpdateMinValue = -1;
  int64_t FTableSizeUpdateFinalValue = -1;

  // Decoder state between pieces of a block.
  Step FStep = Step::Start;
  Rep FRep = Rep::Indexed;
  uint32_t FInt = 0;        // the integer being read
  uint32_t FIntShift = 0;   // bits of it taken from continuation octets
  bool FReadingName = false;
  bool FStrHuffman = false;
  uint32_t FStrRemaining = 0;
  uint8_t FHuffState = 0;
  std::string* FStrTarget = nullptr;
  TjxoHTTP2_TableEntry FDecoderHeaderField;
  uint32_t FHeaderListSize = 0;
  bool FFieldDone = false;
  bool FOneField = false;
  const TjxoHPackFieldEvent* FOnField = nullptr;
};

// The header-block routine's reading of one line: the name up to the first
// colon (a line that starts with one keeps it and ends at the second), cut at
// the first blank and lower-cased; the value after that colon, trimmed.
// Credentials (authorization, proxy-authorization) are sensitive: they never
// enter a dynamic table, ours or an intermediary's.
TjxoHTTP2_TableEntry jxoH2HeaderLineToEntry(std::string_view aLine);
