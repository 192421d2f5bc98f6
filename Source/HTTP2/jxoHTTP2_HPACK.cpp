/*
 * Turns lists of header fields into HPACK header blocks for HTTP/2 and back again. The encoder
 * looks a field up in the combined static and dynamic table, writes an index or a literal, and may
 * then insert the field. The decoder is a resumable state machine: Feed moves from step to step,
 * keeps its progress in members, and hands finished fields to a callback, so a block may arrive
 * cut at any octet. Both directions work on the same FHeaderTable, so one object should serve one
 * direction of a connection, and its blocks must be processed in the order they are sent.
 * Malformed input and exceeded limits end in CompressionError.
 */
#include "jxoHTTP2_HPACK.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_Wire.h"

using jxo::h2::Trim;

namespace {

// RFC 7541 Appendix B: the code of each symbol (right-aligned) and its length
// in bits; symbol 256 is the end-of-string code.
struct HuffCode {
  uint32_t code;
  uint8_t bits;
};
// Indexed by octet value, so the order of the rows matters: entry 97, 'a', is 0x3 in 5 bits,
// written 00011.
constexpr HuffCode kHuffman[257] = {
    {0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28},
    {0xfffffe4, 28}, {0xfffffe5, 28}, {0xfffffe6, 28}, {0xfffffe7, 28},
    {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28},
    {0xfffffed, 28}, {0xfffffee, 28}, {0xfffffef, 28}, {0xffffff0, 28},
    {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28},
    {0xffffff8, 28}, {0xffffff9, 28}, {0xffffffa, 28}, {0xffffffb, 28},
    {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
    {0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11},
    {0x3fa, 10}, {0x3fb, 10}, {0xf9, 8}, {0x7fb, 11},
    {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
    {0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6},
    {0x1a, 6}, {0x1b, 6}, {0x1c, 6}, {0x1d, 6},
    {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
    {0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10},
    {0x1ffa, 13}, {0x21, 6}, {0x5d, 7}, {0x5e, 7},
    {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
    {0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7},
    {0x67, 7}, {0x68, 7}, {0x69, 7}, {0x6a, 7},
    {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
    {0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7},
    {0xfc, 8}, {0x73, 7}, {0xfd, 8}, {0x1ffb, 13},
    {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
    {0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5},
    {0x24, 6}, {0x5, 5}, {0x25, 6}, {0x26, 6},
    {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
    {0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5},
    {0x2b, 6}, {0x76, 7}, {0x2c, 6}, {0x8, 5},
    {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
    {0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15},
    {0x7fc, 11}, {0x3ffd, 14}, {0x1ffd, 13}, {0xffffffc, 28},
    {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
    {0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23},
    {0x3fffd6, 22}, {0x7fffda, 23}, {0x7fffdb, 23}, {0x7fffdc, 23},
    {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
    {0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23},
    {0xffffee, 24}, {0x7fffe1, 23}, {0x7fffe2, 23}, {0x7fffe3, 23},
    {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
    {0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24},
    {0x3fffda, 22}, {0x1fffdd, 21}, {0xfffe9, 20}, {0x3fffdb, 22},
    {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
    {0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24},
    {0x1fffdf, 21}, {0x3fffdf, 22}, {0x7fffeb, 23}, {0x7fffec, 23},
    {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
    {0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23},
    {0xfffea, 20}, {0x3fffe2, 22}, {0x3fffe3, 22}, {0x3fffe4, 22},
    {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19},
    {0x3fffe7, 22}, {0x7ffff2, 23}, {0x3fffe8, 22}, {0x1ffffec, 25},
    {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25},
    {0x7fff2, 19}, {0x1fffe3, 21}, {0x3ffffe6, 26}, {0x7ffffe0, 27},
    {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
    {0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26},
    {0xffffffd, 28}, {0x7ffffe3, 27}, {0x7ffffe4, 27}, {0x7ffffe5, 27},
    {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
    {0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23},
    {0x3fffea, 22}, {0x3fffeb, 22}, {0x1ffffee, 25}, {0x1ffffef, 25},
    {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26},
    {0x7ffffe7, 27}, {0x7ffffe8, 27}, {0x7ffffe9, 27}, {0x7ffffea, 27},
    {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26},
    {0x3fffffff, 30},
};
constexpr int kEOS = 256;

// RFC 7541 Appendix A.
constexpr std::pair<std::string_view, std::string_view> kStaticTable[TjxoHTTP2_HeaderTable::kStaticLength] = {
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
};

// Callers rely on this not returning: EntryAt, for one, dereferences its pointer right after the
// null check.
[[noreturn]] void CompressionError(const std::string& aMessage) {
  jxoH2ConnectionError(h2erCOMPRESSION_ERROR, aMessage);
}

struct StaticTable {
  std::vector<TjxoHTTP2_TableEntry> entries;  // index 1 at position 0
  // name -> first index and number of entries with that name (they are adjacent)
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> names;
};

// Built once on the first call and shared from then on. The string_view keys of names point at the
// literals of kStaticTable, so they stay valid when the table is moved out of the lambda.
const StaticTable& Static() {
  static const StaticTable table = [] {
    StaticTable t;
    for (const auto& [name, value] : kStaticTable) t.entries.push_back({std::string(name), std::string(value)});
    for (uint32_t i = 0; i < TjxoHTTP2_HeaderTable::kStaticLength; ++i) {
      // try_emplace leaves an existing name alone, so the first index sticks while the count
      // grows: ":status" ends up as first 8, count 7, covering indexes 8 to 14.
      auto [it, added] = t.names.try_emplace(kStaticTable[i].first, i + 1, 0);
      ++it->second.second;
    }
    return t;
  }();
  return table;
}

// The Huffman decoder as a state machine over 4-bit steps: a state is an
// inner node of the code tree (256 of them; 0 is the root), and each step
// yields the next state and at most one symbol (no code is shorter than 5 bits).
constexpr uint8_t kHuffEmit = 1, kHuffEOS = 2, kHuffBadCode = 4;
// When flags holds kHuffEOS or kHuffBadCode, next and symbol carry no meaning.
struct HuffStep {
  uint8_t next;
  uint8_t symbol;
  uint8_t flags;
};
// A binary tree with 257 leaves and no missing branch has 256 inner nodes, which is why a node
// number fits in uint8_t and the arrays need no bounds checks. HuffmanFinish uses depth and ones
// to judge the padding.
struct HuffMachine {
  HuffStep steps[256][16];
  uint8_t depth[256];  // bits since the last symbol
  bool ones[256];      // and all of them one bits
};

// Inner nodes of the tree: child > 0 an inner node, < 0 a leaf -(symbol + 1), 0 none.
using HuffTree = std::vector<std::array<int, 2>>;

// Walks each code from its top bit, adding inner nodes as needed and a leaf at the last bit. It
// fills depth and ones of the machine on the way, while the steps are left to HuffWalk.
HuffTree BuildHuffTree(HuffMachine& m) {
  HuffTree tree(1, {0, 0});
  m.depth[0] = 0;
  // True for the root because no bits are pending there, so a string that ends exactly on a symbol
  // boundary passes HuffmanFinish.
  m.ones[0] = true;
  for (int sym = 0; sym <= kEOS; ++sym) {
    int node = 0;
    for (int i = kHuffman[sym].bits - 1; i >= 0; --i) {
      const int bit = (kHuffman[sym].code >> i) & 1;
      if (i == 0) {
        // The offset of one keeps symbol 0 apart from 0, which means no child.
        tree[node][bit] = -(sym + 1);
      } else {
        if (tree[node][bit] == 0) {
          tree[node][bit] = int(tree.size());
          // tree.size() is the number the new node gets from the push_back below, so these two
          // entries must be written before it.
          m.depth[tree.size()] = uint8_t(m.depth[node] + 1);
          m.ones[tree.size()] = m.ones[node] && bit == 1;
          tree.push_back({0, 0});
        }
        node = tree[node][bit];
      }
    }
  }
  return tree;
}

// Follows four bits, high bit first, from the given node. For 'a' (00011) the nibble 0001 ends on
// an inner node without a symbol; a next nibble of 1111 emits 'a' on its first bit and walks the
// other three from the root.
HuffStep HuffWalk(const HuffTree& tree, int node, int nibble) {
  HuffStep s{0, 0, 0};
  for (int b = 3; b >= 0; --b) {
    const int child = tree[node][(nibble >> b) & 1];
    if (child == 0) return {0, 0, kHuffBadCode};
    if (child > 0) {
      node = child;
      continue;
    }
    // The end-of-string code may not appear in the data itself, not even as padding, so reaching
    // its leaf is an error and not a symbol.
    if (-child - 1 == kEOS) return {0, 0, kHuffEOS};
    s.symbol = uint8_t(-child - 1);
    s.flags = kHuffEmit;
    // At most three bits remain after a symbol, too few for another code, so one symbol per step
    // is enough.
    node = 0;
  }
  s.next = uint8_t(node);
  return s;
}

const HuffMachine& Huffman() {
  static const HuffMachine machine = [] {
    HuffMachine m{};
    const HuffTree tree = BuildHuffTree(m);
    for (size_t node = 0; node < tree.size(); ++node)
      for (int nibble = 0; nibble < 16; ++nibble) m.steps[node][nibble] = HuffWalk(tree, int(node), nibble);
    return m;
  }();
  return machine;
}

// Appends the decoded text to aOut and carries the tree position in aState, so a string may come
// in several pieces. Start with state 0 and call HuffmanFinish after the last piece.
void HuffmanFeed(const uint8_t* p, size_t n, std::string& aOut, uint8_t& aState) {
  const HuffMachine& m = Huffman();
  uint8_t state = aState;
  // The shortest code has 5 bits and a code has at most 30: n octets and
  // the bits left from the last piece give at most (8n + 29) / 5 symbols.
  // Written in place, then cut.
  const size_t start = aOut.size();
  aOut.resize(start + (n * 8 + 29) / 5);
  char* out = aOut.data() + start;
  for (size_t i = 0; i < n; ++i) {
    for (const int nibble : {p[i] >> 4, p[i] & 15}) {
      const HuffStep& s = m.steps[state][nibble];
      if (s.flags & (kHuffEOS | kHuffBadCode)) {
        // Drops what this piece wrote, including the unused tail of the enlarged buffer, before
        // the error is raised. Text from earlier pieces stays.
        aOut.resize(start);
        CompressionError(s.flags & kHuffEOS ? "Encountered EOS in huffman code" : "Invalid huffman code");
      }
      if (s.flags & kHuffEmit) *out++ = char(s.symbol);
      state = s.next;
    }
  }
  aOut.resize(size_t(out - aOut.data()));
  aState = state;
}

// The bits after the last symbol must be a prefix of EOS: at most 7 one bits.
void HuffmanFinish(uint8_t aState) {
  const HuffMachine& m = Huffman();
  // The octet 0x1F is 'a' followed by 111: the state has depth 3 and all ones, so it passes. A
  // lone 0xFF reaches depth 8 and fails the second check.
  if (!m.ones[aState]) CompressionError("Invalid padding");
  if (m.depth[aState] > 7) CompressionError("Padding exceeds 7 bits");
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

void TjxoHTTP2_DynamicTable::SetMaxTableSize(uint32_t aValue) {
  // Changes() must rise whenever the entries or the maximum change, because EncodeHeaderBlock
  // reuses its kept block on the strength of that number.
  ++FChanges;
  FMaxTableSize = aValue;
  Evict(aValue);
}

// Takes the entry by value, so it stays intact even if eviction removes the table entry it was
// copied from.
void TjxoHTTP2_DynamicTable::AddItem(TjxoHTTP2_TableEntry aEntry) {
  ++FChanges;
  const size_t size = aEntry.Size();
  // An entry larger than the whole table is not an error in HPACK: it empties the table and is not
  // stored.
  if (size > FMaxTableSize) {
    Evict(0);
    return;
  }
  // Room is made before the insertion. With a maximum of 100 and an entry of 40, old entries go
  // until at most 60 is used; the check above keeps the subtraction from wrapping.
  Evict(FMaxTableSize - uint32_t(size));
  FUsedSize += uint32_t(size);
  // The newest entry sits at position 0, so an insertion moves the others up by one index. Both
  // peers must therefore insert at the same points.
  FItems.push_front(std::move(aEntry));
}

void TjxoHTTP2_DynamicTable::DeleteItem(size_t aPosition) {
  if (aPosition >= FItems.size()) return;
  ++FChanges;
  FUsedSize -= uint32_t(FItems[aPosition].Size());
  FItems.erase(FItems.begin() + ptrdiff_t(aPosition));
}

// The pointer refers to the table's own entry, so don't hold it across a table change, which may
// evict that entry.
const TjxoHTTP2_TableEntry* TjxoHTTP2_DynamicTable::GetItem(size_t aPosition) const {
  return aPosition < FItems.size() ? &FItems[aPosition] : nullptr;
}

// Scans from newest to oldest and returns a position from 0, or -1 if the name is absent.
// aFullMatch is set on both ways out.
int TjxoHTTP2_DynamicTable::GetBestMatchingIndex(const TjxoHTTP2_TableEntry& aEntry, bool& aFullMatch) const {
  int nameMatch = -1;
  for (size_t i = 0; i < FItems.size(); ++i) {
    if (FItems[i].Name != aEntry.Name) continue;
    if (FItems[i].Value == aEntry.Value) {
      aFullMatch = true;
      return int(i);
    }
    // Keeps the first, and so newest, name match while the search for a full match goes on.
    if (nameMatch < 0) nameMatch = int(i);
  }
  aFullMatch = false;
  return nameMatch;
}

// Removes from the back, where the oldest entries are, until the used size fits; a target of 0
// empties the table.
void TjxoHTTP2_DynamicTable::Evict(uint32_t aTargetSize) {
  while (FUsedSize > aTargetSize && !FItems.empty()) {
    ++FChanges;
    FUsedSize -= uint32_t(FItems.back().Size());
    FItems.pop_back();
  }
}

const TjxoHTTP2_TableEntry* jxoHPackStaticEntry(uint32_t aIndex) {
  if (aIndex < 1 || aIndex > TjxoHTTP2_HeaderTable::kStaticLength) return nullptr;
  return &Static().entries[aIndex - 1];
}

// Indexes start at 1, with the dynamic table following the static one: 61 is the last static entry
// and 62 the newest dynamic one. Index 0 and indexes past the end give null.
const TjxoHTTP2_TableEntry* TjxoHTTP2_HeaderTable::GetItem(uint32_t aIndex) const {
  if (aIndex <= kStaticLength) return jxoHPackStaticEntry(aIndex);
  return FDynamicTable.GetItem(aIndex - kStaticLength - 1);
}

uint32_t TjxoHTTP2_HeaderTable::GetBestMatchingIndex(const TjxoHTTP2_TableEntry& aEntry, bool& aFullMatch) const {
  const StaticTable& st = Static();
  const auto named = st.names.find(aEntry.Name);
  if (named != st.names.end()) {
    const auto [first, count] = named->second;
    // Entries with the same name are adjacent, so the range is enough: ":status" with "404" is
    // tried from 8 and found at 13. A whole match here wins over one in the dynamic table.
    for (uint32_t i = first; i < first + count; ++i) {
      if (st.entries[i - 1].Value == aEntry.Value) {
        aFullMatch = true;
        return i;
      }
    }
  }
  const int pos = FDynamicTable.GetBestMatchingIndex(aEntry, aFullMatch);
  if (pos < 0 || (!aFullMatch && named != st.names.end())) {
    aFullMatch = false;
    return 0;
  }
  return uint32_t(pos) + kStaticLength + 1;
}

// ---------------------------------------------------------------------------
// Integers and Huffman strings

void jxoHPackEncodeInteger(TBytes& aOut, uint32_t aValue, uint8_t aPrefixBits, uint8_t aFirstOctet) {
  const uint32_t max = (1u << aPrefixBits) - 1;
  if (aValue < max) {
    aOut.push_back(uint8_t(aFirstOctet | aValue));
    return;
  }
  aOut.push_back(uint8_t(aFirstOctet | max));
  aValue -= max;
  while (aValue >= 0x80) {
    aOut.push_back(uint8_t(0x80 | (aValue & 0x7F)));
    aValue >>= 7;
  }
  aOut.push_back(uint8_t(aValue));
}

size_t jxoHuffmanEncodedLength(std::string_view aText) {
  size_t bits = 0;
  for (const char c : aText) bits += kHuffman[uint8_t(c)].bits;
  return (bits + 7) / 8;
}

// Fewer than 8 bits are left over between characters and a code adds at most 30, so the bits that
// matter stay well within the 64 of acc.
void jxoHuffmanEncode(std::string_view aText, TBytes& aOut) {
  uint64_t acc = 0;  // only the low `pending` bits matter
  int pending = 0;
  for (const char c : aText) {
    const HuffCode& h = kHuffman[uint8_t(c)];
    acc = (acc << h.bits) | h.code;
    pending += h.bits;
    while (pending >= 8) {
      pending -= 8;
      aOut.push_back(uint8_t(acc >> pending));
    }
  }
  // Fills the last octet with one bits, the start of the end-of-string code, as HuffmanFinish
  // expects: 'a' leaves 00011 and gives 0x18 | 0x07 = 0x1F.
  if (pending > 0) aOut.push_back(uint8_t((acc << (8 - pending)) | (0xFF >> pending)));
}

std::string jxoHuffmanDecode(const uint8_t* aData, size_t aSize) {
  std::string out;
  uint8_t state = 0;
  HuffmanFeed(aData, aSize, out, state);
  HuffmanFinish(state);
  return out;
}

TjxoHTTP2_TableEntry jxoH2HeaderLineToEntry(std::string_view aLine) {
  // The search starts at 1 to skip the leading colon of a pseudo-header, so ":status: 200" splits
  // into ":status" and "200". Without a second colon the text up to the first space becomes the
  // name and the value stays empty.
  const size_t colon = aLine.find(':', 1);
  std::string_view name = aLine.substr(0, colon);
  name = name.substr(0, name.find(' '));
  TjxoHTTP2_TableEntry e;
  e.Name.resize(name.size());
  // HTTP/2 requires lowercase field names; just the ASCII letters are changed, independent of the
  // locale.
  std::transform(name.begin(), name.end(), e.Name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
  if (colon != std::string_view::npos) e.Value = Trim(aLine.substr(colon + 1));
  // Keeps credentials out of the dynamic table: EncodeField writes such a literal in the
  // never-indexed form.
  e.Sensitive = e.Name == "authorization" || e.Name == "proxy-authorization";
  return e;
}

// ---------------------------------------------------------------------------
// Encoder

void TjxoHTTP2_HPACK::SetDynamicTableSizeLimit(uint32_t aValue) {
  // The limit also bounds the size updates OnIndex accepts. Lowering it shrinks a larger table at
  // once, while raising it does not enlarge the table here.
  FDynamicTableSizeLimit = aValue;
  if (DynamicTableSize() > aValue) SetDynamicTableSize(aValue);
}

void TjxoHTTP2_HPACK::SetDynamicTableSize(uint32_t aValue) {
  if (aValue == DynamicTableSize()) return;
  FTableSizeUpdateFinalValue = aValue;
  // Several changes may fall between two blocks, and the peer must learn the smallest as well as
  // the last, since the smallest decided what was evicted. Going from 4096 to 1024 to 2048 leaves
  // 1024 as minimum and 2048 as final value.
  if (FTableSizeUpdateMinValue < 0 || FTableSizeUpdateMinValue > aValue) FTableSizeUpdateMinValue = aValue;
  FHeaderTable.SetMaxDynamicTableSize(aValue);
}

size_t TjxoHTTP2_HPACK::Encode(TBytes& aBuffer, size_t aOffset, const std::vector<TjxoHTTP2_TableEntry>& aEntries) {
  // Keeps the first aOffset octets, for instance room for a frame header, and drops the rest of
  // the buffer.
  aBuffer.resize(aOffset);
  EncodeSizeUpdates(aBuffer);
  for (const TjxoHTTP2_TableEntry& e : aEntries) EncodeField(aBuffer, e);
  return aBuffer.size() - aOffset;
}

// Must run before the first field, as HPACK wants size updates at the start of a block. The
// minimum goes out first, and is left out when it equals the final value; -1 means nothing is
// pending.
void TjxoHTTP2_HPACK::EncodeSizeUpdates(TBytes& aOut) {
  if (FTableSizeUpdateMinValue >= 0 && FTableSizeUpdateMinValue != FTableSizeUpdateFinalValue)
    jxoHPackEncodeInteger(aOut, uint32_t(FTableSizeUpdateMinValue), 5, 0x20);
  if (FTableSizeUpdateFinalValue >= 0) jxoHPackEncodeInteger(aOut, uint32_t(FTableSizeUpdateFinalValue), 5, 0x20);
  FTableSizeUpdateMinValue = FTableSizeUpdateFinalValue = -1;
}

void TjxoHTTP2_HPACK::EncodeField(TBytes& aOut, const TjxoHTTP2_TableEntry& aEntry) {
  bool full = false;
  const uint32_t index = FHeaderTable.GetBestMatchingIndex(aEntry, full);
  if (full) {
    jxoHPackEncodeInteger(aOut, index, 7, 0x80);
    return;
  }
  // An entry that does not fit would just empty the table in AddItem, so it is sent without
  // indexing.
  const bool indexing = !aEntry.Sensitive && DynamicTableSize() >= aEntry.Size();
  if (aEntry.Sensitive)
    jxoHPackEncodeInteger(aOut, index, 4, 0x10);
  else if (indexing)
    jxoHPackEncodeInteger(aOut, index, 6, 0x40);
  else
    jxoHPackEncodeInteger(aOut, index, 4, 0x00);
  // Index 0 announces a literal name; otherwise the index stands for the name and the value alone
  // follows.
  if (index == 0) EncodeString(aOut, aEntry.Name);
  EncodeString(aOut, aEntry.Value);
  // Inserted after the index was looked up and written, matching the decoder, which resolves the
  // index before it inserts.
  if (indexing) FHeaderTable.AddItem({aEntry.Name, aEntry.Value, false});
}

void TjxoHTTP2_HPACK::EncodeString(TBytes& aOut, std::string_view aText) const {
  const size_t huffLength = HuffmanStrategy == h2huNever ? 0 : jxoHuffmanEncodedLength(aText);
  // On a tie the plain form is used: "a" takes one octet either way and stays plain, while "aaa"
  // needs 15 bits, so two octets instead of three.
  if (HuffmanStrategy == h2huAlways || (HuffmanStrategy == h2huIfSmaller && huffLength < aText.size())) {
    jxoHPackEncodeInteger(aOut, uint32_t(huffLength), 7, 0x80);
    jxoHuffmanEncode(aText, aOut);
    return;
  }
  jxoHPackEncodeInteger(aOut, uint32_t(aText.size()), 7, 0x00);
  aOut.insert(aOut.end(), aText.begin(), aText.end());
}

// Acts when more than nine tenths of the table is used: it grows to the limit if below it, and
// otherwise halves, evicting the oldest entries. At size and limit 4096, up to 3686 used changes
// nothing and 3687 shrinks the table to 2048.
void TjxoHTTP2_HPACK::ApplyTableSizeRule() {
  const uint32_t size = DynamicTableSize();
  if (DynamicTableUsedSize() <= uint64_t(size) * 9 / 10) return;
  SetDynamicTableSize(size < FDynamicTableSizeLimit ? FDynamicTableSizeLimit : size / 2);
}

void TjxoHTTP2_HPACK::EncodeHeaderBlock(const jxo::plat::StringList& aLines, TBytes& aBlock) {
  ApplyTableSizeRule();
  // Lines that were all found whole in the tables, against a table that has
  // not changed since, encode to the same octets again and still change
  // nothing: a server's responses repeat their lines, so that block is kept.
  const uint64_t changes = FHeaderTable.DynamicTable().Changes();
  // A pending size update has to be written at the start of this block, and a block that contains
  // one must not be replayed.
  const bool updates = FTableSizeUpdateFinalValue >= 0;
  FRepeat.valid = FRepeat.valid && !updates && FRepeat.changes == changes && FRepeat.huffman == HuffmanStrategy;
  if (FRepeat.valid && aLines.Count() == FRepeat.lines.size() &&
      std::equal(aLines.begin(), aLines.end(), FRepeat.lines.begin())) {
    aBlock = FRepeat.block;
    return;
  }
  std::vector<TjxoHTTP2_TableEntry> entries;
  entries.reserve(aLines.Count());
  for (const std::string& line : aLines) entries.push_back(jxoH2HeaderLineToEntry(line));
  Encode(aBlock, 0, entries);
  // An unchanged counter shows that no field was inserted. Blocks with literals sent without
  // indexing qualify too, as those leave the table alone.
  if (updates || FHeaderTable.DynamicTable().Changes() != changes) {
    FRepeat.valid = false;
    return;
  }
  FRepeat = {true, changes, HuffmanStrategy, {aLines.begin(), aLines.end()}, aBlock};
}

// ---------------------------------------------------------------------------
// Decoder

void TjxoHTTP2_HPACK::DecodeBegin() {
  FStep = Step::Start;
  FHeaderListSize = 0;
}

// A block may end only between fields; any other step means that an integer or a string was cut
// short.
void TjxoHTTP2_HPACK::DecodeEnd() {
  if (FStep != Step::Start) CompressionError("HPACK: header block ends inside a field.");
}

void TjxoHTTP2_HPACK::DecodeFeed(const uint8_t* aData, size_t aSize, const TjxoHPackFieldEvent& aOnField) {
  Feed(aData, aSize, aOnField, false);
}

// Adds fields as "name=value" lines, unlike the "name: value" lines that the encoder takes.
void TjxoHTTP2_HPACK::DecodeFeed(const uint8_t* aData, size_t aSize, jxo::plat::StringList& aHeaders) {
  const TjxoHPackFieldEvent add = [&aHeaders](const TjxoHTTP2_TableEntry& f) {
    std::string line;
    line.reserve(f.Name.size() + 1 + f.Value.size());
    line.append(f.Name).append(1, '=').append(f.Value);
    aHeaders.Add(std::move(line));
  };
  Feed(aData, aSize, add, false);
}

void TjxoHTTP2_HPACK::Decode(const TBytes& aBuffer, size_t aOffset, jxo::plat::StringList& aHeaders,
                             size_t aEndOffset) {
  aHeaders.Clear();
  // The end is clipped to the buffer, so a large aEndOffset means up to the end. An empty range
  // gives an empty list and no error.
  aEndOffset = std::min(aEndOffset, aBuffer.size());
  DecodeBegin();
  if (aOffset < aEndOffset) DecodeFeed(aBuffer.data() + aOffset, aEndOffset - aOffset, aHeaders);
  DecodeEnd();
}

// Decodes a single field, along with any size updates before it, and returns the octets used so
// that the caller can go on from there. The field is left in FDecoderHeaderField.
size_t TjxoHTTP2_HPACK::Decode(const TBytes& aBuffer, size_t aOffset) {
  DecodeBegin();
  bool done = false;
  const TjxoHPackFieldEvent mark = [&done](const TjxoHTTP2_TableEntry&) { done = true; };
  const size_t used = aOffset < aBuffer.size() ? Feed(aBuffer.data() + aOffset, aBuffer.size() - aOffset, mark, true) : 0;
  if (!done) CompressionError("HPACK: header block ends inside a field.");
  return used;
}

size_t TjxoHTTP2_HPACK::Feed(const uint8_t* aData, size_t aSize, const TjxoHPackFieldEvent& aOnField,
                             bool aOneField) {
  const uint8_t* p = aData;
  const uint8_t* const end = aData + aSize;
  // Points at the caller's callback, which has to live only until this call returns; the next call
  // sets it again.
  FOnField = &aOnField;
  FOneField = aOneField;
  FFieldDone = false;
  // Each pass takes at least one octet, because StrData is entered only with octets still to come,
  // so the loop ends. When the data runs out inside a field, FStep and the other members hold the
  // place for the next call.
  while (p < end) {
    switch (FStep) {
      case Step::Start:
        p = StepStart(p);
        break;
      case Step::Index:
        if (ReadInteger(p, end)) OnIndex();
        break;
      case Step::StrHead:
        // This octet holds both the Huffman flag and the start of the length, so the flag is read
        // before p moves on.
        FStrHuffman = (*p & 0x80) != 0;
        if (StartInteger(*p++, 0x7F))
          OnStringLength();
        else
          FStep = Step::StrLen;
        break;
      case Step::StrLen:
        if (ReadInteger(p, end)) OnStringLength();
        break;
      case Step::StrData:
        p = StepStrData(p, end);
        break;
    }
    if (aOneField && FFieldDone) break;
  }
  return size_t(p - aData);
}

// The highest set bit selects the representation and with it the prefix width. 0x82 is indexed
// with value 2, ":method: GET"; 0x3F is a size update whose prefix is full, so more octets follow.
const uint8_t* TjxoHTTP2_HPACK::StepStart(const uint8_t* p) {
  const uint8_t b = *p++;
  uint32_t max;
  if (b & 0x80) {
    FRep = Rep::Indexed, max = 0x7F;
  } else if (b & 0x40) {
    FRep = Rep::Incremental, max = 0x3F;
  } else if (b & 0x20) {
    FRep = Rep::SizeUpdate, max = 0x1F;
  } else {
    FRep = (b & 0x10) ? Rep::NeverIndexed : Rep::WithoutIndexing, max = 0x0F;
  }
  if (StartInteger(b, max))
    OnIndex();
  else
    FStep = Step::Index;
  return p;
}

// Returns true if the value is complete. A prefix of all ones means that continuation octets
// follow, which ReadInteger adds to FInt.
bool TjxoHTTP2_HPACK::StartInteger(uint8_t aOctet, uint32_t aPrefixMax) {
  FInt = aOctet & aPrefixMax;
  FIntShift = 0;
  return FInt < aPrefixMax;
}

// Returns false when the data ends before the last continuation octet; FInt and FIntShift then
// carry the partial value. After a full 7-bit prefix, AD 01 gives 127 + 45 + 128 = 300.
bool TjxoHTTP2_HPACK::ReadInteger(const uint8_t*& p, const uint8_t* aEnd) {
  while (p < aEnd) {
    const uint8_t b = *p++;
    // Five continuation octets carry any 31-bit value; more only pad it with zeros.
    if (FIntShift > 28) CompressionError("Invalid Integer.");
    // Added in 64 bits, so a value too large is caught by the next check instead of wrapping.
    const uint64_t value = FInt + (uint64_t(b & 0x7F) << FIntShift);
    if (value > 2147483647u) CompressionError("Invalid Integer.");
    FInt = uint32_t(value);
    FIntShift += 7;
    if (!(b & 0x80)) return true;
  }
  return false;
}

const TjxoHTTP2_TableEntry& TjxoHTTP2_HPACK::EntryAt(uint32_t aIndex) const {
  const TjxoHTTP2_TableEntry* e = FHeaderTable.GetItem(aIndex);
  if (!e) CompressionError("Table Header item not found.");
  return *e;
}

void TjxoHTTP2_HPACK::OnIndex() {
  // Indexed fields and size updates are complete at this point; a literal sets its own next step
  // below.
  FStep = Step::Start;
  switch (FRep) {
    case Rep::Indexed:
      // A stream of fields hands on the table's own entry; one field asked
      // for alone is kept in DecoderHeaderField.
      if (!FOneField) return EmitField(EntryAt(FInt));
      FDecoderHeaderField = EntryAt(FInt);
      EmitField(FDecoderHeaderField);
      return;
    case Rep::SizeUpdate:
      if (FInt > FDynamicTableSizeLimit) CompressionError("Table size limit exceeded");
      // Goes straight to the header table and not through SetDynamicTableSize, which would queue
      // an update for Encode to send.
      FHeaderTable.SetMaxDynamicTableSize(FInt);
      return;
    default:
      FDecoderHeaderField.Sensitive = FRep == Rep::NeverIndexed;
      FReadingName = FInt == 0;
      // The name is copied because the table entry may be evicted when this field is inserted.
      if (!FReadingName) FDecoderHeaderField.Name = EntryAt(FInt).Name;
      FStep = Step::StrHead;
  }
}

// Checks the limits before any text is stored, so a huge announced length costs no memory. For a
// Huffman string FInt is the encoded length, and 100 octets can decode to 160 characters, so
// EmitField checks the true size again.
void TjxoHTTP2_HPACK::OnStringLength() {
  if (FInt > MaxStringLength) CompressionError("Maximum string length exceeded");
  const uint64_t listSize =
      uint64_t(FHeaderListSize) + 32 + FInt + (FReadingName ? 0 : FDecoderHeaderField.Name.size());
  if (listSize > MaxHeaderListSize) CompressionError("HPACK: header list larger than MaxHeaderListSize.");
  FStrTarget = FReadingName ? &FDecoderHeaderField.Name : &FDecoderHeaderField.Value;
  FStrTarget->clear();
  FStrRemaining = FInt;
  FHuffState = 0;
  // An empty string has no data octets and is finished here; waiting in StrData would stall Feed.
  if (FStrRemaining == 0)
    OnStringDone();
  else
    FStep = Step::StrData;
}

const uint8_t* TjxoHTTP2_HPACK::StepStrData(const uint8_t* p, const uint8_t* aEnd) {
  const size_t n = std::min<size_t>(FStrRemaining, size_t(aEnd - p));
  if (FStrHuffman)
    HuffmanFeed(p, n, *FStrTarget, FHuffState);
  else
    FStrTarget->append(reinterpret_cast<const char*>(p), n);
  FStrRemaining -= uint32_t(n);
  if (FStrRemaining == 0) OnStringDone();
  return p + n;
}

// After a name the step returns to StrHead to read the value; after a value the field is complete.
void TjxoHTTP2_HPACK::OnStringDone() {
  if (FStrHuffman) HuffmanFinish(FHuffState);
  if (FReadingName) {
    FReadingName = false;
    FStep = Step::StrHead;
    return;
  }
  FStep = Step::Start;
  // Emitted before the insertion, so a field that fails the checks in EmitField does not enter the
  // table.
  EmitField(FDecoderHeaderField);
  if (FRep == Rep::Incremental) FHeaderTable.AddItem({FDecoderHeaderField.Name, FDecoderHeaderField.Value, false});
}

void TjxoHTTP2_HPACK::EmitField(const TjxoHTTP2_TableEntry& aField) {
  if (aField.Name.empty()) CompressionError("HPACK: field name cannot be empty.");
  // Indexed fields are counted here too. They bypass OnStringLength, so for them this is the only
  // check against MaxHeaderListSize.
  FHeaderListSize += uint32_t(aField.Size());
  if (FHeaderListSize > MaxHeaderListSize) CompressionError("HPACK: header list larger than MaxHeaderListSize.");
  // Ends Feed in one-field mode. Size updates don't come through here, so they don't count as the
  // field asked for.
  FFieldDone = true;
  (*FOnField)(aField);
}
