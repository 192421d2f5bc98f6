// HPACK: the published examples of RFC 7541 (Appendix C, the static table of
// Appendix A, the Huffman code of Appendix B) for the decoder and the encoder,
// the encoder's choices, and every way a block can be refused.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "h2_test_util.h"
#include "jxoHTTP2_HPACK.h"

using namespace h2test;

namespace {

std::string DataFile(const std::string& aName) { return std::string(JXO_TEST_DATA_DIR) + "/http2/" + aName; }

std::pair<std::string, std::string> SplitField(const std::string& aText) {
  const size_t colon = aText.find(": ", 1);
  if (colon == std::string::npos) return {aText.substr(0, aText.size() - 1), ""};  // "name:" with an empty value
  return {aText.substr(0, colon), aText.substr(colon + 2)};
}

// One example block of Appendix C: its header list, its octets and the
// decoder's dynamic table after it.
struct Example {
  std::string id;  // "C.3.2"
  Fields headers;
  TBytes wire;
  Fields table;
  uint32_t tableSize = 0;
};

// Sections in file order; C.2 examples each start from an empty table, the
// blocks of C.3 to C.6 share one table per section.
std::map<std::string, std::vector<Example>> AppendixC() {
  std::ifstream in(DataFile("rfc7541-c.txt"));
  std::map<std::string, std::vector<Example>> out;
  const std::regex title(R"(^(C\.(\d)\.\d)\s.*)");
  const std::regex tableLine(R"(^\s+\[\s*\d+\] \(s =\s*\d+\) (.*)$)");
  std::string line, mode;
  Example* cur = nullptr;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, title)) {
      const std::string section = m[2] == "2" ? m[1].str() : "C." + m[2].str();
      cur = &out[section].emplace_back();
      cur->id = m[1];
      mode.clear();
    } else if (!cur) {
      continue;
    } else if (line == "Header list:") {
      mode = "headers";
    } else if (line.rfind("Hex dump", 0) == 0) {
      mode.clear();
    } else if (line.rfind("Hex (one string): ", 0) == 0) {
      cur->wire = Hex(line.substr(18));
    } else if (std::regex_match(line, m, tableLine)) {
      cur->table.push_back(SplitField(m[1]));
    } else if (line.rfind("  Table size: ", 0) == 0) {
      cur->tableSize = uint32_t(std::stoul(line.substr(14)));
    } else if (mode == "headers" && line.rfind("  ", 0) == 0) {
      cur->headers.push_back(SplitField(line.substr(2)));
    }
  }
  return out;
}

std::vector<TjxoHTTP2_TableEntry> Entries(const Fields& aFields) {
  std::vector<TjxoHTTP2_TableEntry> out;
  for (const auto& [n, v] : aFields) out.push_back({n, v, false});
  return out;
}

// C.5 and C.6 run on a table of 256 octets.
uint32_t SectionTableSize(const std::string& aSection) { return aSection >= "C.5" ? 256 : 4096; }

TEST(HPackVectors, AppendixCIsComplete) {
  const auto c = AppendixC();
  size_t blocks = 0;
  for (const auto& [s, v] : c) blocks += v.size();
  EXPECT_EQ(blocks, 16u);
  for (const auto& [s, v] : c)
    for (const Example& e : v) {
      EXPECT_FALSE(e.wire.empty()) << e.id;
      EXPECT_FALSE(e.headers.empty()) << e.id;
    }
}

// Every section's blocks through one decoder, fed whole, octet by octet and cut
// in two at every position: the lists and the table after each block match.
TEST(HPackVectors, DecoderAppendixC) {
  for (const auto& [section, examples] : AppendixC()) {
    size_t longest = 0;
    for (const Example& e : examples) longest = std::max(longest, e.wire.size());
    for (size_t cut = 0; cut <= longest; ++cut) {
      TjxoHTTP2_HPACK h;
      h.HeaderTable().SetMaxDynamicTableSize(SectionTableSize(section));
      for (const Example& e : examples) {
        Fields got;
        const TjxoHPackFieldEvent add = [&](const TjxoHTTP2_TableEntry& f) { got.emplace_back(f.Name, f.Value); };
        const size_t at = std::min(cut, e.wire.size());
        h.DecodeBegin();
        h.DecodeFeed(e.wire.data(), at, add);
        h.DecodeFeed(e.wire.data() + at, e.wire.size() - at, add);
        h.DecodeEnd();
        ASSERT_EQ(got, e.headers) << e.id << " cut " << cut;
        ASSERT_EQ(TableOf(h), e.table) << e.id;
        ASSERT_EQ(h.DynamicTableUsedSize(), e.tableSize) << e.id;
      }
    }
    TjxoHTTP2_HPACK h;
    h.HeaderTable().SetMaxDynamicTableSize(SectionTableSize(section));
    for (const Example& e : examples) EXPECT_EQ(DecodeInPieces(h, e.wire, 1), e.headers) << e.id;
  }
}

// The "name=value" lines of the block decoder, and C.2.3's field marked never indexed.
TEST(HPackVectors, DecoderLinesAndSensitivity) {
  const auto c = AppendixC();
  TjxoHTTP2_HPACK h;
  jxo::plat::StringList lines;
  h.Decode(c.at("C.3")[0].wire, 0, lines, c.at("C.3")[0].wire.size());
  EXPECT_EQ(lines.Text(), ":method=GET\r\n:scheme=http\r\n:path=/\r\n:authority=www.example.com\r\n");
  std::vector<bool> sensitive;
  TjxoHTTP2_HPACK fresh;
  DecodeInPieces(fresh, c.at("C.2.3")[0].wire, 100, &sensitive);
  EXPECT_EQ(sensitive, std::vector<bool>{true});
  EXPECT_EQ(fresh.Decode(c.at("C.2.1")[0].wire, 0), c.at("C.2.1")[0].wire.size());
  EXPECT_EQ(fresh.DecoderHeaderField().Value, "custom-header");
}

// The encoder keeps its own table across a section's blocks: it must end each
// block with the table the RFC shows, and a decoder must read its blocks back.
// Where the RFC's choice is also ours (no static name-only match needed) the
// octets are the RFC's.
TEST(HPackVectors, EncoderAppendixC) {
  const std::map<std::string, std::string> sameOctets = {
      {"C.2.1", "400a637573746f6d2d6b65790d637573746f6d2d686561646572"},
      {"C.2.3", "100870617373776f726406736563726574"},
      {"C.2.4", "82"}};
  for (const auto& [section, examples] : AppendixC()) {
    TjxoHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = section == "C.4" || section == "C.6" ? h2huAlways : h2huNever;
    enc.SetDynamicTableSize(SectionTableSize(section));
    for (const Example& e : examples) {
      auto entries = Entries(e.headers);
      if (e.id == "C.2.3") entries[0].Sensitive = true;
      TBytes block;
      enc.Encode(block, 0, entries);
      EXPECT_EQ(DecodeInPieces(dec, block, 3), e.headers) << e.id;
      if (sameOctets.count(e.id)) {
        EXPECT_EQ(ToHex(block), sameOctets.at(e.id)) << e.id;
      }
      // C.2.2 is "without indexing" by the RFC's choice; this encoder indexes what fits.
      if (e.id != "C.2.2") {
        EXPECT_EQ(TableOf(enc), e.table) << e.id;
      }
      EXPECT_EQ(TableOf(enc), TableOf(dec)) << e.id;
    }
  }
}

TEST(HPackVectors, IntegersOfC1) {
  const struct {
    uint32_t value;
    uint8_t prefix;
    const char* hex;
  } rows[] = {{10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}, {30, 5, "1e"}, {31, 5, "1f00"}, {127, 7, "7f00"}};
  for (const auto& r : rows) {
    TBytes out;
    jxoHPackEncodeInteger(out, r.value, r.prefix);
    EXPECT_EQ(ToHex(out), r.hex) << r.value;
  }
  // 1337 as the size of a table-size update, read back by the decoder.
  TjxoHTTP2_HPACK h;
  h.SetDynamicTableSizeLimit(4096);
  DecodeInPieces(h, Hex("3f9a0a"), 1);
  EXPECT_EQ(h.DynamicTableSize(), 1337u);
}

TEST(HPackVectors, StaticTableOfAppendixA) {
  std::ifstream in(DataFile("rfc7541-appendix-a-static-table.txt"));
  std::string line;
  uint32_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string index, name, value;
    std::getline(f, index, '\t');
    std::getline(f, name, '\t');
    std::getline(f, value);
    const TjxoHTTP2_TableEntry* e = jxoHPackStaticEntry(uint32_t(std::stoul(index)));
    ASSERT_NE(e, nullptr) << index;
    EXPECT_EQ(e->Name, name);
    EXPECT_EQ(e->Value, value);
    ++rows;
  }
  EXPECT_EQ(rows, 61u);
  EXPECT_EQ(jxoHPackStaticEntry(0), nullptr);
  EXPECT_EQ(jxoHPackStaticEntry(62), nullptr);
}

// Every symbol of Appendix B alone gives its code padded with one bits, and
// decodes back; all 256 octets in one string round-trip too.
TEST(HPackHuffman, EverySymbolOfAppendixB) {
  std::ifstream in(DataFile("rfc7541-appendix-b-huffman.txt"));
  std::string line, all;
  int symbols = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    int sym, bits;
    std::string hex;
    f >> sym >> hex >> bits;
    if (sym == 256) continue;
    // The code, left-aligned in whole octets, the rest one bits.
    const int octets = (bits + 7) / 8;
    const uint64_t code = std::stoull(hex, nullptr, 16);
    const uint64_t padded = (code << (octets * 8 - bits)) | ((uint64_t(1) << (octets * 8 - bits)) - 1);
    TBytes want;
    for (int i = octets - 1; i >= 0; --i) want.push_back(uint8_t(padded >> (8 * i)));
    TBytes got;
    const std::string text(1, char(sym));
    jxoHuffmanEncode(text, got);
    ASSERT_EQ(ToHex(got), ToHex(want)) << "symbol " << sym;
    EXPECT_EQ(jxoHuffmanEncodedLength(text), size_t(octets));
    EXPECT_EQ(jxoHuffmanDecode(got.data(), got.size()), text) << "symbol " << sym;
    all += text;
    ++symbols;
  }
  EXPECT_EQ(symbols, 256);
  TBytes coded;
  jxoHuffmanEncode(all + all, coded);
  EXPECT_EQ(jxoHuffmanDecode(coded.data(), coded.size()), all + all);
}

// Strings the RFC's examples carry Huffman-coded.
TEST(HPackHuffman, StringsOfC4AndC6) {
  const std::pair<const char*, const char*> rows[] = {
      {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
      {"no-cache", "a8eb10649cbf"},
      {"custom-key", "25a849e95ba97d7f"},
      {"custom-value", "25a849e95bb8e8b4bf"},
      {"302", "6402"},
      {"private", "aec3771a4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
      {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
      {"gzip", "9bd9ab"},
      {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
       "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"}};
  for (const auto& [text, hex] : rows) {
    TBytes out;
    jxoHuffmanEncode(text, out);
    EXPECT_EQ(ToHex(out), hex) << text;
  }
}

// Refused Huffman strings, each a COMPRESSION_ERROR ('a' is 00011).
TEST(HPackHuffman, RefusedStrings) {
  EXPECT_EQ(jxoHuffmanDecode(Hex("1f").data(), 1), "a");  // 'a' and three one bits: valid
  const struct {
    const char* hex;
    const char* message;
  } rows[] = {
      {"18", "Invalid padding"},                          // 'a' then 000
      {"1fff", "Padding exceeds 7 bits"},                 // 'a' then 11 one bits
      {"ff", "Padding exceeds 7 bits"},                   // 8 one bits, no symbol
      {"fffffffc", "Encountered EOS in huffman code"},    // EOS (30 one bits)
      {"1ffffffff0", "Encountered EOS in huffman code"},  // 'a' then EOS inside the string
  };
  for (const auto& r : rows) {
    const TBytes in = Hex(r.hex);
    const H2Error e = ErrorOf([&] { jxoHuffmanDecode(in.data(), in.size()); });
    EXPECT_EQ(e.message, r.message) << r.hex;
    EXPECT_EQ(e.code, h2erCOMPRESSION_ERROR) << r.hex;
  }
}

// ---------------------------------------------------------------------------
// The encoder's choices

TEST(HPackEncoder, IndexesWhatItWrote) {
  TjxoHTTP2_HPACK h;
  jxo::plat::StringList lines;
  lines.Add(":status: 200");
  lines.Add("Server:x");
  TBytes block;
  h.EncodeHeaderBlock(lines, block);
  TBytes server;
  jxoHuffmanEncode("server", server);
  EXPECT_EQ(ToHex(block), "8840" + std::string("85") + ToHex(server) + "0178");
  h.EncodeHeaderBlock(lines, block);
  EXPECT_EQ(ToHex(block), "88be");
}

// A repeated block is reused only while the table is as it left it: blocks
// in between that add or evict entries, a size update from the peer and a
// change of the Huffman choice each make the next block encoded anew.
TEST(HPackEncoder, RepeatedLinesFollowTheTable) {
  TjxoHTTP2_HPACK h, dec;
  h.SetDynamicTableSizeLimit(160);
  h.SetDynamicTableSize(160);
  jxo::plat::StringList a, b;
  a.Add(":status: 200");
  a.Add("x-a: " + std::string(60, 'a'));
  b.Add("x-b: " + std::string(60, 'b'));  // fits only by evicting x-a
  const Fields fa{{":status", "200"}, {"x-a", std::string(60, 'a')}}, fb{{"x-b", std::string(60, 'b')}};
  TBytes block;
  const std::vector<std::function<void()>> steps = {
      [&] { h.EncodeHeaderBlock(a, block); },  // adds x-a
      [&] { h.EncodeHeaderBlock(a, block); },  // all indexed: kept
      [&] { h.EncodeHeaderBlock(a, block); },  // the kept block
      [&] { h.EncodeHeaderBlock(b, block); },  // evicts x-a
      [&] { h.EncodeHeaderBlock(a, block); },  // x-a is a literal again
      [&] { h.EncodeHeaderBlock(a, block); },
      [&] { h.HuffmanStrategy = h2huNever; h.EncodeHeaderBlock(a, block); },
      [&] { h.SetDynamicTableSize(0); h.EncodeHeaderBlock(a, block); },
      [&] { h.EncodeHeaderBlock(a, block); },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i]();
    EXPECT_EQ(DecodeInPieces(dec, block, 7), i == 3 ? fb : fa) << "step " << i;
    EXPECT_EQ(TableOf(dec), TableOf(h)) << "step " << i;
  }
}

TEST(HPackEncoder, HeaderLines) {
  const std::pair<const char*, Fields> rows[] = {
      {":status: 200", {{":status", "200"}}},
      {":status:200", {{":status", "200"}}},
      {"Content-Type: text/html; charset=utf-8", {{"content-type", "text/html; charset=utf-8"}}},
      {"Server: jxoWebSockets 2022.8.0", {{"server", "jxoWebSockets 2022.8.0"}}},
      {"X-Odd Name: v: w ", {{"x-odd", "v: w"}}},
      {"novalue", {{"novalue", ""}}},
  };
  for (const auto& [line, want] : rows) {
    const TjxoHTTP2_TableEntry e = jxoH2HeaderLineToEntry(line);
    EXPECT_EQ((Fields{{e.Name, e.Value}}), want) << line;
    EXPECT_FALSE(e.Sensitive) << line;
  }
  // Credentials are never indexed, whatever the case of the line's name.
  for (const char* line : {"Authorization: Basic dTpw", "proxy-Authorization: Bearer t"}) {
    TjxoHTTP2_HPACK h;
    TBytes block;
    jxo::plat::StringList lines;
    lines.Add(line);
    h.EncodeHeaderBlock(lines, block);
    EXPECT_TRUE(jxoH2HeaderLineToEntry(line).Sensitive) << line;
    EXPECT_EQ(block.at(0) & 0xF0, 0x10) << line;  // literal never indexed
    EXPECT_EQ(h.DynamicTableLength(), 0u) << line;
  }
}

TEST(HPackEncoder, RepresentationChoices) {
  const struct {
    TjxoHTTP2_TableEntry entry;
    TjxoHPackHuffmanStrategy huffman;
    const char* hex;
    size_t tableAfter;
  } rows[] = {
      // A static full match is indexed.
      {{":method", "GET"}, h2huIfSmaller, "82", 0},
      // A static name with another value: literal name, not the static name.
      {{"content-type", "a"}, h2huNever, "400c636f6e74656e742d74797065" "0161", 1},
      // Huffman only when shorter: "a" is 5 bits but takes a whole octet either way.
      {{"x", "a"}, h2huIfSmaller, "40" "0178" "0161", 1},
      {{"x", "aaaa"}, h2huIfSmaller, "40" "0178" "83" "18c63f", 1},
      {{"x", "aaaa"}, h2huAlways, "40" "81" "f3" "83" "18c63f", 1},
      // Sensitive: never indexed, never added (and again no static name alone).
      {{"authorization", "secret", true}, h2huNever, "100d617574686f72697a6174696f6e" "06736563726574", 0},
      {{"x-secret", "v", true}, h2huNever, "10" "08782d736563726574" "0176", 0},
  };
  for (const auto& r : rows) {
    TjxoHTTP2_HPACK h;
    h.HuffmanStrategy = r.huffman;
    TBytes out;
    h.Encode(out, 0, {r.entry});
    EXPECT_EQ(ToHex(out), r.hex) << r.entry.Name << ": " << r.entry.Value;
    EXPECT_EQ(h.DynamicTableLength(), r.tableAfter) << r.entry.Name;
  }
}

// A dynamic name match is used only for names the static table lacks.
TEST(HPackEncoder, DynamicNameMatch) {
  TjxoHTTP2_HPACK h;
  h.HuffmanStrategy = h2huNever;
  TBytes out;
  h.Encode(out, 0, {{"x-a", "1"}, {"content-type", "t"}});
  h.Encode(out, 0, {{"x-a", "2"}, {"content-type", "u"}});
  // x-a by its dynamic name (63: "content-type" is newer); content-type literally.
  EXPECT_EQ(ToHex(out), "7f00" "0132" "400c636f6e74656e742d74797065" "0175");
}

// A header list far above 4 KB goes out whole.
TEST(HPackEncoder, BufferGrows) {
  TjxoHTTP2_HPACK enc, dec;
  const Fields list = {{"a", std::string(10000, 'x')}, {"b", std::string(300, 'y')}, {"c", "z"}};
  TBytes block(3, 0xEE);
  const size_t used = enc.Encode(block, 3, Entries(list));
  EXPECT_EQ(block.size(), 3 + used);
  EXPECT_EQ(block[0], 0xEE);
  EXPECT_EQ(DecodeInPieces(dec, TBytes(block.begin() + 3, block.end()), 1000), list);
}

// Octets are octets: NUL, control characters and bytes that are no UTF-8.
TEST(HPackEncoder, OctetsKept) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += char(c);
  for (auto strategy : {h2huNever, h2huAlways, h2huIfSmaller}) {
    TjxoHTTP2_HPACK enc, dec;
    enc.HuffmanStrategy = strategy;
    const Fields list = {{"x-bin", all}, {"x-bad", "\xC3\x28\xFF"}};
    TBytes block;
    enc.Encode(block, 0, Entries(list));
    EXPECT_EQ(DecodeInPieces(dec, block, 7), list);
  }
}

// The peer lowers its table size: the next block starts with the size
// update, and nothing is indexed into a table the peer no longer has.
TEST(HPackEncoder, PeerLowersTableSize) {
  TjxoHTTP2_HPACK enc, dec;
  TBytes block;
  enc.Encode(block, 0, {{"x-a", "1"}});
  DecodeInPieces(dec, block, 100);
  enc.SetDynamicTableSizeLimit(0);
  EXPECT_EQ(enc.DynamicTableLength(), 0u);
  enc.Encode(block, 0, {{"x-a", "1"}});
  EXPECT_EQ(ToHex(block).substr(0, 4), "2000");  // size update 0, then a literal without indexing
  DecodeInPieces(dec, block, 100);
  EXPECT_EQ(dec.DynamicTableSize(), 0u);
  EXPECT_EQ(TableOf(dec), Fields{});
  // Lowered and raised again before the next block: both updates go out, minimum first.
  TjxoHTTP2_HPACK two;
  two.SetDynamicTableSize(100);
  two.SetDynamicTableSize(2000);
  two.Encode(block, 0, {});
  EXPECT_EQ(ToHex(block), "3f45" "3fb10f");
}

// The table-size rule of the header-block routine: a table more than 90 %
// full grows to the limit, or halves when it is at the limit.
TEST(HPackEncoder, TableSizeRule) {
  TjxoHTTP2_HPACK h, dec;
  jxo::plat::StringList lines;
  for (int i = 0; i < 12; ++i) lines.Add("x-" + std::to_string(i) + ": " + std::string(300, char('a' + i)));
  TBytes block;
  h.EncodeHeaderBlock(lines, block);
  DecodeInPieces(dec, block, 64);
  EXPECT_GT(h.DynamicTableUsedSize(), 4096u * 9 / 10);
  lines.Clear();
  lines.Add("y: 1");
  h.EncodeHeaderBlock(lines, block);
  EXPECT_EQ(h.DynamicTableSize(), 2048u);
  EXPECT_EQ(ToHex(block).substr(0, 6), "3fe10f");  // 2048 = 31 + 2017
  EXPECT_EQ(DecodeInPieces(dec, block, 64), (Fields{{"y", "1"}}));
  EXPECT_EQ(TableOf(dec), TableOf(h));
}

// ---------------------------------------------------------------------------
// The decoder's tables and refusals

TEST(HPackTables, EntryLargerThanTableEmptiesIt) {
  TjxoHTTP2_DynamicTable t;
  t.AddItem({"a", "1"});
  t.AddItem({"big", std::string(5000, 'x')});
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.UsedSize(), 0u);
  t.SetMaxTableSize(0);
  t.AddItem({"a", "1"});  // a table of 0 octets holds nothing
  EXPECT_EQ(t.Count(), 0u);
  // The same through the decoder: a peer's large literal with indexing is no error.
  TjxoHTTP2_HPACK h;
  DecodeInPieces(h, Hex("400161" "0131"), 10);  // a: 1, indexed
  TBytes big = Hex("400162");                   // b: 5000 octets, indexed
  jxoHPackEncodeInteger(big, 5000, 7, 0x00);
  big.insert(big.end(), 5000, 'x');
  EXPECT_EQ(h.DynamicTableLength(), 1u);
  EXPECT_EQ(DecodeInPieces(h, big, 999).size(), 1u);
  EXPECT_EQ(h.DynamicTableLength(), 0u);
}

TEST(HPackTables, Eviction) {
  TjxoHTTP2_DynamicTable t;
  t.SetMaxTableSize(100);
  t.AddItem({"a", "1"});  // 34
  t.AddItem({"b", "2"});  // 68
  t.AddItem({"c", "3"});  // evicts a
  EXPECT_EQ(t.Count(), 2u);
  EXPECT_EQ(t.GetItem(0)->Name, "c");
  EXPECT_EQ(t.GetItem(1)->Name, "b");
  bool full = false;
  EXPECT_EQ(t.GetBestMatchingIndex({"b", "2"}, full), 1);
  EXPECT_TRUE(full);
  EXPECT_EQ(t.GetBestMatchingIndex({"b", "9"}, full), 1);
  EXPECT_FALSE(full);
  EXPECT_EQ(t.GetBestMatchingIndex({"a", "1"}, full), -1);
  t.SetMaxTableSize(40);
  EXPECT_EQ(t.Count(), 1u);
  t.DeleteItem(0);
  EXPECT_EQ(t.UsedSize(), 0u);
}

TEST(HPackDecoder, SizeUpdates) {
  TjxoHTTP2_HPACK h;
  DecodeInPieces(h, Hex("400161" "0131"), 10);
  EXPECT_EQ(ErrorOf([&] { DecodeInPieces(h, Hex("3fe13f"), 1); }).message, "Table size limit exceeded");  // 8192
  DecodeInPieces(h, Hex("20"), 1);
  EXPECT_EQ(h.DynamicTableLength(), 0u);
  EXPECT_EQ(h.DynamicTableSize(), 0u);
  h.SetDynamicTableSizeLimit(8192);
  DecodeInPieces(h, Hex("3fe13f"), 1);
  EXPECT_EQ(h.DynamicTableSize(), 8192u);
}

// Every refused block: the Part's text, COMPRESSION_ERROR and GOAWAY.
TEST(HPackDecoder, RefusedBlocks) {
  const struct {
    const char* what;
    std::string hex;
    const char* message;
  } rows[] = {
      {"index 0", "80", "Table Header item not found."},
      {"index past the table", "be", "Table Header item not found."},
      {"name index past the table", "7f00", "Table Header item not found."},
      {"integer above 2^31-1", "ff" "ffffffff07", "Invalid Integer."},
      {"integer with too many octets", "ff" "808080808080" "00", "Invalid Integer."},
      {"empty literal name", "40" "00" "0161", "HPACK: field name cannot be empty."},
      {"string over 1 MiB", "40" "7f" "82ff3f", "Maximum string length exceeded"},
      {"Huffman EOS", "40" "84" "fffffffc" "00", "Encountered EOS in huffman code"},
      {"Huffman zero padding", "40" "81" "18" "00", "Invalid padding"},
      {"ends inside a string", "40" "0561", "HPACK: header block ends inside a field."},
      {"ends inside an integer", "ff", "HPACK: header block ends inside a field."},
      {"size update above the limit", "3fe21f", "Table size limit exceeded"},
  };
  for (const auto& r : rows) {
    for (size_t piece : {size_t(1), size_t(64)}) {
      TjxoHTTP2_HPACK h;
      const TBytes block = Hex(r.hex);
      const H2Error e = ErrorOf([&] { DecodeInPieces(h, block, piece); });
      EXPECT_EQ(e.message, r.message) << r.what;
      EXPECT_EQ(e.code, h2erCOMPRESSION_ERROR) << r.what;
      EXPECT_EQ(e.response, h2errGO_AWAY) << r.what;
    }
  }
}

// A block whose list outgrows MaxHeaderListSize is refused as soon as a
// string would pass it, before its octets are gathered.
TEST(HPackDecoder, HeaderListLimit) {
  TjxoHTTP2_HPACK enc, dec;
  dec.MaxHeaderListSize = 100;
  TBytes block;
  enc.Encode(block, 0, {{"a", std::string(30, 'x')}});  // 63
  EXPECT_EQ(DecodeInPieces(dec, block, 5).size(), 1u);
  enc.Encode(block, 0, {{"a", std::string(30, 'x')}, {"b", std::string(10, 'y')}});  // 63 + 43
  EXPECT_EQ(ErrorOf([&] { DecodeInPieces(dec, block, 5); }).message,
            "HPACK: header list larger than MaxHeaderListSize.");
  TBytes huge = {0x00, 0x01, 'a'};  // a value of 500000 octets is refused on its length alone
  jxoHPackEncodeInteger(huge, 500000, 7, 0);
  EXPECT_EQ(ErrorOf([&] { DecodeInPieces(dec, huge, 100); }).message,
            "HPACK: header list larger than MaxHeaderListSize.");
  TjxoHTTP2_HPACK enc2, dec2;
  enc2.HuffmanStrategy = h2huNever;
  dec2.MaxStringLength = 10;
  enc2.Encode(block, 0, {{"c", std::string(10, 'z')}});
  EXPECT_EQ(DecodeInPieces(dec2, block, 5).size(), 1u);
  enc2.Encode(block, 0, {{"d", std::string(11, 'z')}});
  EXPECT_EQ(ErrorOf([&] { DecodeInPieces(dec2, block, 5); }).message, "Maximum string length exceeded");
}

}  // namespace
