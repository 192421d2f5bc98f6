// HPACK against Debian's python3-hpack in both directions: thousands of random
// header lists (names and values of every length class and every octet,
// repeated fields that hit the tables, never-indexed fields, table-size
// changes) encoded by one side decode to the same lists on the other, and both
// sides end with the same dynamic table.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "h2_peer_util.h"
#include "h2_test_util.h"

using namespace h2test;

namespace {

constexpr int kBlocks = 2000;
constexpr int kTableEvery = 50;  // the peer prints its table after every 50th block

struct Field {
  std::string name, value;
  bool sensitive = false;
  bool operator==(const Field&) const = default;
};
using List = std::vector<Field>;

std::string FieldsText(const List& aList) {
  std::string out;
  for (const Field& f : aList) {
    if (!out.empty()) out += ',';
    out += ToHex(Bytes(f.name)) + ":" + ToHex(Bytes(f.value)) + ":" + (f.sensitive ? "1" : "0");
  }
  return out;
}

std::string HexText(const std::string& aHex) {
  const TBytes b = Hex(aHex);
  return std::string(b.begin(), b.end());
}

List ParseFields(const std::string& aText) {
  List out;
  std::istringstream in(aText);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t a = item.find(':'), b = item.rfind(':');
    out.push_back({HexText(item.substr(0, a)), HexText(item.substr(a + 1, b - a - 1)), item.substr(b + 1) == "1"});
  }
  return out;
}

// "T <size> <max> <entries>" as (size, max, table).
struct PeerTable {
  uint32_t size = 0, max = 0;
  Fields entries;
};

PeerTable ParseTable(const std::string& aLine) {
  std::istringstream in(aLine.substr(2));
  PeerTable t;
  std::string entries;
  in >> t.size >> t.max >> entries;
  std::istringstream e(entries);
  for (std::string item; std::getline(e, item, ',');) {
    const size_t colon = item.find(':');
    t.entries.emplace_back(HexText(item.substr(0, colon)), HexText(item.substr(colon + 1)));
  }
  return t;
}

// Random header lists with a fixed seed.
class ListMaker {
 public:
  explicit ListMaker(uint32_t aSeed) : FRng(aSeed) {
    for (int i = 0; i < 40; ++i) FPool.push_back(Fresh());
    FPool.push_back({":method", "GET"});
    FPool.push_back({":path", "/index.html"});
    FPool.push_back({"accept-encoding", "gzip, deflate"});
  }

  List Next() {
    List out(Pick(13));
    for (Field& f : out) f = Pick(2) ? FPool[Pick(FPool.size())] : Fresh();
    return out;
  }
  size_t Pick(size_t aBelow) { return FRng() % aBelow; }

 private:
  // Lengths around the 7-bit prefix boundary, and values longer than a table.
  size_t Length(bool aName) {
    static const size_t kShort[] = {1, 2, 5, 12, 30};
    static const size_t kLong[] = {126, 127, 128, 200, 1000};
    static const size_t kHuge[] = {4000, 5000};
    const size_t roll = Pick(100);
    if (!aName && roll < 8) return 0;
    if (roll < 75) return kShort[Pick(5)];
    if (roll < 97 || aName) return kLong[Pick(5)];
    return kHuge[Pick(2)];
  }

  std::string Octets(size_t aLength) {
    std::string s(aLength, '\0');
    const bool text = Pick(2);  // half readable, half any octet
    for (char& c : s) c = char(text ? 'a' + Pick(26) : Pick(256));
    return s;
  }

  Field Fresh() {
    static const char* kStaticNames[] = {"content-type", "cookie", ":authority", "user-agent", "set-cookie"};
    Field f;
    f.name = Pick(5) == 0 ? kStaticNames[Pick(5)] : Octets(Length(true));
    f.value = Octets(Length(false));
    f.sensitive = Pick(10) == 0;
    return f;
  }

  std::mt19937 FRng;
  List FPool;
};

const uint32_t kSizes[] = {0, 100, 256, 1000, 2048, 4096};

// Our encoder to python's decoder.
TEST(HPackPeer, OursDecodedByPython) {
  if (!HavePythonModule("hpack")) GTEST_SKIP() << "python3-hpack missing (scripts/setup.sh installs it)";
  ListMaker maker(20240611);
  TjxoHTTP2_HPACK enc, dec;  // dec: our own decoder, for the never-indexed flags we expect
  std::vector<List> sent, ours;
  std::vector<Fields> tables;
  std::string input;
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 37 == 36) {
      // The peer's table size changes; sometimes down and up again before a block.
      if (maker.Pick(3) == 0) enc.SetDynamicTableSize(kSizes[maker.Pick(3)]);
      const uint32_t size = kSizes[maker.Pick(6)];
      enc.SetDynamicTableSizeLimit(size);
      enc.SetDynamicTableSize(size);
    }
    enc.HuffmanStrategy = TjxoHPackHuffmanStrategy(maker.Pick(3));
    const List list = maker.Next();
    std::vector<TjxoHTTP2_TableEntry> entries;
    for (const Field& f : list) entries.push_back({f.name, f.value, f.sensitive});
    TBytes block;
    enc.Encode(block, 0, entries);
    input += "B " + ToHex(block) + "\n";
    List decoded;
    dec.DecodeBegin();
    dec.DecodeFeed(block.data(), block.size(),
                   [&](const TjxoHTTP2_TableEntry& f) { decoded.push_back({f.Name, f.Value, f.Sensitive}); });
    dec.DecodeEnd();
    sent.push_back(list);
    ours.push_back(decoded);
    if ((i + 1) % kTableEvery == 0) tables.push_back(TableOf(enc));
  }
  tables.push_back(TableOf(enc));
  const std::vector<std::string> out = RunPeer("hpack_peer.py", {"decode"}, input);
  ASSERT_EQ(out.size(), size_t(kBlocks) + tables.size());
  size_t block = 0, table = 0;
  for (const std::string& line : out) {
    if (line.rfind("T ", 0) == 0) {
      const PeerTable t = ParseTable(line);
      ASSERT_EQ(t.entries, tables[table]) << "table after block " << block;
      ++table;
      continue;
    }
    const List got = ParseFields(line);
    ASSERT_EQ(got, ours[block]) << "block " << block;
    for (size_t f = 0; f < got.size(); ++f) {
      ASSERT_EQ(got[f].name, sent[block][f].name);
      ASSERT_EQ(got[f].value, sent[block][f].value);
    }
    ++block;
  }
  EXPECT_EQ(ParseTable(out.back()).size, enc.DynamicTableUsedSize());
}

// Python's encoder to our decoder, each block fed in random pieces.
TEST(HPackPeer, PythonDecodedByOurs) {
  if (!HavePythonModule("hpack")) GTEST_SKIP() << "python3-hpack missing (scripts/setup.sh installs it)";
  ListMaker maker(777);
  std::vector<List> sent;
  std::string input;
  for (int i = 0; i < kBlocks; ++i) {
    if (i % 41 == 40) input += "S " + std::to_string(kSizes[maker.Pick(6)]) + "\n";
    sent.push_back(maker.Next());
    input += "H " + std::to_string(maker.Pick(2)) + " " + FieldsText(sent.back()) + "\n";
  }
  const std::vector<std::string> out = RunPeer("hpack_peer.py", {"encode"}, input);
  ASSERT_EQ(out.size(), size_t(kBlocks) + kBlocks / kTableEvery + 1);
  TjxoHTTP2_HPACK dec;
  size_t block = 0, tables = 0;
  for (const std::string& line : out) {
    if (line.rfind("T ", 0) == 0) {
      const PeerTable t = ParseTable(line);
      ASSERT_EQ(TableOf(dec), t.entries) << "table after block " << block;
      ASSERT_EQ(dec.DynamicTableUsedSize(), t.size);
      ASSERT_EQ(dec.DynamicTableSize(), t.max);
      ++tables;
      continue;
    }
    const TBytes wire = Hex(line.substr(2));
    std::vector<bool> sensitive;
    const Fields got = DecodeInPieces(dec, wire, 1 + maker.Pick(wire.size() + 1), &sensitive);
    ASSERT_EQ(got.size(), sent[block].size()) << "block " << block;
    for (size_t f = 0; f < got.size(); ++f) {
      ASSERT_EQ(got[f].first, sent[block][f].name) << "block " << block;
      ASSERT_EQ(got[f].second, sent[block][f].value) << "block " << block;
      ASSERT_EQ(sensitive[f], sent[block][f].sensitive) << "block " << block << " field " << f;
    }
    ++block;
  }
  EXPECT_EQ(tables, size_t(kBlocks / kTableEvery + 1));
}

}  // namespace
