// The compression extensions: the RFC 7692 decoder vectors, negotiation on
// both sides as one table each, messages crossing a peer that keeps one zlib
// stream per direction (as the usual implementations do), and the frame
// engine with a negotiated extension (fragments, control frames between them,
// the size limit while inflating, what the writer compresses).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

#include "deflate_peer.h"
#include "jxoWebSocket_Extensions.h"
#include "ws_test_util.h"

using namespace wstest;

namespace {

// One message compressed by a peer with no history.
std::string Fresh(const std::string& aPlain) { return StreamPeer(15, true, 15, true).Compress(aPlain); }

std::unique_ptr<TjxoWSExtensions> Negotiated(TwsApplicationMode aMode, const std::string& aHeader, bool aPerMessage = true,
                                             bool aDeflateFrame = false) {
  auto x = std::make_unique<TjxoWSExtensions>();
  x->SetMode(aMode);
  x->PerMessage_Deflate().Enabled = aPerMessage;
  x->DeflateFrame().Enabled = aDeflateFrame;
  x->DecodeExtensions(aHeader);
  return x;
}

std::string Lines(TjxoWSExtensionSet& aSet) {
  jxo::plat::StringList lines;
  aSet.WriteHeader(lines);
  std::string all;
  for (const auto& l : lines) all += (all.empty() ? "" : " | ") + l;
  return all;
}

// The windows and flags a permessage-deflate object compresses and inflates with.
std::string Agreed(TjxoWSExtension_PerMessage_Deflate& p) {
  return "s" + std::to_string(p.ServerMaxWindowBits()) + (p.ServerNoContextTakeOver ? "n" : "") + " c" +
         std::to_string(p.ClientMaxWindowBits()) + (p.ClientNoContextTakeOver ? "n" : "");
}

std::string Inflated(TjxoWSExtensionSet& aSet, const std::string& aPayload, uint64_t aMax = 1 << 30) {
  jxo::plat::MemoryStream s(aPayload);
  if (!aSet.ReadStream(s, aMax)) return "<too big>";
  return s.ToBytes();
}

std::string Deflated(TjxoWSExtensionSet& aSet, const std::string& aPlain, bool* aCompressed = nullptr) {
  jxo::plat::MemoryStream s(aPlain);
  const bool c = aSet.WriteStream(s);
  if (aCompressed) *aCompressed = c;
  return s.ToBytes();
}

// The RFC 7692 section 7.2.3 lines of the vector file, in order: frame,
// fragmented, first, second, 7.2.3.3, 7.2.3.4, 7.2.3.5.
std::vector<std::string> Rfc7692Frames() {
  std::ifstream f(std::string(JXO_TEST_DATA_DIR) + "/rfc6455.txt");
  std::vector<std::string> out;
  bool in = false;
  for (std::string line; std::getline(f, line);) {
    if (line.find("--- RFC 7692") != std::string::npos) in = true;
    if (line.find("Decoder recipe") != std::string::npos) break;
    if (!in || line.find("0x") == std::string::npos || line.find("payload") != std::string::npos) continue;
    static const std::regex byte("0x([0-9a-f]{2})");
    std::string bytes;
    for (std::sregex_iterator it(line.begin(), line.end(), byte), end; it != end; ++it) bytes += Hex((*it)[1].str());
    out.push_back(bytes);
  }
  return out;
}

TEST(Extensions, Rfc7692DecoderVectorsAtEveryChunkSize) {
  const auto v = Rfc7692Frames();
  ASSERT_EQ(v.size(), 7u);
  const std::vector<std::pair<std::string, int>> cases = {
      {v[0], 1}, {v[1], 1}, {v[2] + v[3], 2}, {v[4], 1}, {v[5], 1}, {v[6], 1}};
  for (const auto& [bytes, hellos] : cases)
    for (size_t chunk : {size_t(1), size_t(2), size_t(5), bytes.size()}) {
      Recorder r;
      r.conn->SetExtensionSet(Negotiated(appClient, "permessage-deflate"));
      r.conn->FeedAndRead(bytes, chunk, false);
      EXPECT_EQ(r.events, std::vector<std::string>(size_t(hellos), "msg:Hello")) << ToHex(bytes) << " chunk " << chunk;
      EXPECT_FALSE(r.conn->Disconnected());
    }
  // Our own compressor writes the same bytes: level 1 gives them too.
  auto server = Negotiated(appServer, "permessage-deflate");
  EXPECT_EQ(ToHex(Deflated(*server, "Hello")), "f248cdc9c90700");
  EXPECT_EQ(ToHex(Deflated(*server, "Hello")), "f200110000");
}

// A server's answer to each offer: the reply line (empty: declined), and the
// windows and no-context flags it then compresses (s) and inflates (c) with.
TEST(Extensions, ServerNegotiationTable) {
  struct Row {
    std::string offer;
    std::function<void(TjxoWSExtensions&)> setup;
    std::string answer, agreed;
  };
  const std::string pmd = "Sec-WebSocket-Extensions: permessage-deflate";
  std::vector<Row> rows = {
      {"permessage-deflate; client_max_window_bits", {}, pmd + ";client_max_window_bits=15", "s15 c15"},
      {"permessage-deflate", {}, pmd, "s15 c15"},
      {"PerMessage-Deflate ;  Client_Max_Window_Bits", {}, pmd + ";client_max_window_bits=15", "s15 c15"},
      {"permessage-deflate; server_max_window_bits=8", {}, "", ""},
      {"permessage-deflate; server_max_window_bits=7", {}, "", ""},
      {"permessage-deflate; server_max_window_bits=16", {}, "", ""},
      {"permessage-deflate; client_max_window_bits=abc", {}, "", ""},
      {"permessage-deflate; server_max_window_bits=10; server_max_window_bits=11", {}, "", ""},
      {"permessage-deflate; server_max_window_bits=\"10\"", {}, pmd + ";server_max_window_bits=10", "s10 c15"},
      {"permessage-deflate; client_max_window_bits=8", {}, pmd + ";client_max_window_bits=8", "s15 c8"},
      {"permessage-deflate; server_no_context_takeover", {}, pmd + ";server_no_context_takeover", "s15n c15"},
      {"permessage-deflate; client_no_context_takeover", {}, pmd + ";client_no_context_takeover", "s15 c15n"},
      {"permessage-deflate; unknown=1; client_max_window_bits", {}, pmd + ";client_max_window_bits=15", "s15 c15"},
      // The server's own settings: what it inflates with is in the answer;
      // its own window it only narrows, and never below what zlib can do.
      {"permessage-deflate",
       [](TjxoWSExtensions& x) { x.PerMessage_Deflate().ClientNoContextTakeOver = true; },
       pmd + ";client_no_context_takeover", "s15 c15n"},
      {"permessage-deflate; client_max_window_bits",
       [](TjxoWSExtensions& x) { x.PerMessage_Deflate().SetClientMaxWindowBits(10); },
       pmd + ";client_max_window_bits=10", "s15 c10"},
      {"permessage-deflate", [](TjxoWSExtensions& x) { x.PerMessage_Deflate().SetClientMaxWindowBits(10); }, pmd,
       "s15 c15"},
      {"permessage-deflate; client_max_window_bits",
       [](TjxoWSExtensions& x) { x.PerMessage_Deflate().SetClientMaxWindowBits(8); },
       pmd + ";client_max_window_bits=9", "s15 c9"},
      {"permessage-deflate; server_max_window_bits=12",
       [](TjxoWSExtensions& x) { x.PerMessage_Deflate().SetServerMaxWindowBits(8); },
       pmd + ";server_max_window_bits=9", "s9 c15"},
      {"permessage-deflate", [](TjxoWSExtensions& x) { x.PerMessage_Deflate().ServerNoContextTakeOver = true; },
       pmd + ";server_no_context_takeover", "s15n c15"},
      // Several offers: the first acceptable one; both extensions: only permessage-deflate.
      {"permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits", {},
       pmd + ";client_max_window_bits=15", "s15 c15"},
      {"permessage-deflate, x-webkit-deflate-frame", {}, pmd, "s15 c15"},
      {"x-webkit-deflate-frame, permessage-deflate", {}, pmd, "s15 c15"},
      {"x-webkit-deflate-frame, foo", {}, "Sec-WebSocket-Extensions: x-webkit-deflate-frame", ""},
      {"permessage-deflate", [](TjxoWSExtensions& x) { x.PerMessage_Deflate().Enabled = false; }, "", ""},
      {"x-webkit-deflate-frame", [](TjxoWSExtensions& x) { x.DeflateFrame().Enabled = false; }, "", ""},
      {"", {}, "", ""},
  };
  for (int bits = 9; bits <= 15; ++bits)
    for (const char* side : {"server", "client"}) {
      const std::string b = std::to_string(bits), which = side;
      rows.push_back({"permessage-deflate; " + which + "_max_window_bits=" + b, {},
                      pmd + ";" + which + "_max_window_bits=" + b,
                      which == "server" ? "s" + b + " c15" : "s15 c" + b});
    }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offer);
    TjxoWSExtensions component;
    component.SetMode(appServer);
    component.PerMessage_Deflate().Enabled = true;
    component.DeflateFrame().Enabled = true;
    if (row.setup) row.setup(component);
    auto conn = component.Clone();
    auto& x = dynamic_cast<TjxoWSExtensions&>(*conn);
    x.DecodeExtensions(row.offer);
    EXPECT_EQ(Lines(x), row.answer);
    EXPECT_EQ(x.ExtensionNegotiated(), !row.answer.empty());
    if (x.PerMessage_Deflate().Active) {
      EXPECT_EQ(Agreed(x.PerMessage_Deflate()), row.agreed);
    }
    // The component's own settings are untouched by a connection's negotiation.
    EXPECT_FALSE(component.Compression());
  }
}

// A client's offer for its settings, and what it makes of each answer (the
// windows and flags it inflates (s) and compresses (c) with, or the error).
TEST(Extensions, ClientNegotiationTable) {
  struct Row {
    std::function<void(TjxoWSExtension_PerMessage_Deflate&)> setup;
    std::string offer, answer, agreed;
  };
  const std::string pmd = "Sec-WebSocket-Extensions: permessage-deflate";
  const std::string bare = pmd + "; client_max_window_bits";
  const std::vector<Row> rows = {
      {{}, bare, "permessage-deflate", "s15 c15"},
      {{}, bare, "permessage-deflate; server_max_window_bits=12; client_max_window_bits=12", "s12 c12"},
      {{}, bare, "permessage-deflate;client_max_window_bits=15", "s15 c15"},
      {{}, bare, "permessage-deflate; server_no_context_takeover; client_no_context_takeover", "s15n c15n"},
      // A window of 8 for what the client sends: agreed, and its messages go out as they are.
      {{}, bare, "permessage-deflate; client_max_window_bits=8", "s15 c8"},
      {{}, bare, "permessage-deflate; server_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {{}, bare, "permessage-deflate; client_max_window_bits=x", "Invalid Value for WindowBits x"},
      {{}, bare, "permessage-deflate; server_max_window_bits=9; server_max_window_bits=9",
       "Extension not supported permessage-deflate; server_max_window_bits."},
      {{}, bare, "x-webkit-deflate-frame", "Extension not supported x-webkit-deflate-frame."},
      {{}, bare, "permessage-deflate, permessage-deflate", "Extension not supported permessage-deflate."},
      {{}, bare, "", "-"},
      {[](auto& p) { p.SetClientMaxWindowBits(10); }, pmd + "; client_max_window_bits=10", "permessage-deflate",
       "s15 c10"},
      {[](auto& p) { p.SetClientMaxWindowBits(8); }, pmd + "; client_max_window_bits=9", "permessage-deflate",
       "s15 c9"},
      {[](auto& p) { p.SetClientMaxWindowBits(12); }, pmd + "; client_max_window_bits=12",
       "permessage-deflate; client_max_window_bits=10", "s15 c10"},
      {[](auto& p) {
         p.SetServerMaxWindowBits(10);
         p.ServerNoContextTakeOver = true;
         p.ClientNoContextTakeOver = true;
       },
       bare + ";client_no_context_takeover;server_max_window_bits=10;server_no_context_takeover",
       "permessage-deflate; server_max_window_bits=10; server_no_context_takeover", "s10n c15n"},
      // The server may narrow the window asked for, never widen it; a server
      // that does not confirm no-context-takeover is inflated with the history.
      {[](auto& p) { p.SetServerMaxWindowBits(10); }, bare + ";server_max_window_bits=10",
       "permessage-deflate; server_max_window_bits=12", "Invalid Value for WindowBits 12"},
      {[](auto& p) { p.ServerNoContextTakeOver = true; }, bare + ";server_no_context_takeover", "permessage-deflate",
       "s15 c15"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    TjxoWSExtensions x;
    x.SetMode(appClient);
    x.PerMessage_Deflate().Enabled = true;
    if (row.setup) row.setup(x.PerMessage_Deflate());
    EXPECT_EQ(Lines(x), row.offer);
    std::string agreed;
    try {
      x.DecodeExtensions(row.answer);
      agreed = x.PerMessage_Deflate().Active ? Agreed(x.PerMessage_Deflate()) : "-";
    } catch (const std::exception& e) {
      agreed = e.what();
    }
    EXPECT_EQ(agreed, row.agreed);
  }
  // Both offered, permessage-deflate first; either answer is taken, a double answer uses permessage-deflate.
  TjxoWSExtensions offer;
  offer.SetMode(appClient);
  offer.PerMessage_Deflate().Enabled = offer.DeflateFrame().Enabled = true;
  EXPECT_EQ(Lines(offer), bare + " | Sec-WebSocket-Extensions: x-webkit-deflate-frame");
  for (const std::string answer : {"x-webkit-deflate-frame", "permessage-deflate", "x-webkit-deflate-frame, permessage-deflate"}) {
    auto x = Negotiated(appClient, answer, true, true);
    const std::string inUse = answer == "x-webkit-deflate-frame" ? answer : "permessage-deflate";
    EXPECT_EQ(x->List().Items(), std::vector<std::string>{inUse});
    EXPECT_EQ(x->FrameCompression(), inUse == "x-webkit-deflate-frame");
  }
}

TEST(Extensions, SettersRefuseWindowsOutOfRange) {
  TjxoWSExtensions x;
  for (int bad : {7, 16}) {
    EXPECT_THROW(x.PerMessage_Deflate().SetServerMaxWindowBits(bad), TjxoWSWindowBitsError);
    EXPECT_THROW(x.PerMessage_Deflate().SetClientMaxWindowBits(bad), TjxoWSWindowBitsError);
    EXPECT_THROW(x.DeflateFrame().SetWindowBits(bad), TjxoWSWindowBitsError);
  }
  try {
    x.DeflateFrame().SetWindowBits(7);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Value for WindowBits 7");
  }
  EXPECT_EQ(x.PerMessage_Deflate().ServerMaxWindowBits(), 15);
  EXPECT_EQ(x.DeflateFrame().WindowBits(), 15);
  // A connection's copy carries every setting, memory level included.
  x.PerMessage_Deflate().MemLevel = 4;
  x.PerMessage_Deflate().SetClientMaxWindowBits(11);
  x.DeflateFrame().SetWindowBits(10);
  auto copy = x.Clone();
  auto& c = dynamic_cast<TjxoWSExtensions&>(*copy);
  EXPECT_EQ(c.PerMessage_Deflate().MemLevel, 4);
  EXPECT_EQ(c.PerMessage_Deflate().ClientMaxWindowBits(), 11);
  EXPECT_EQ(c.DeflateFrame().WindowBits(), 10);
}

// Messages of many kinds and sizes (repeats, so that history matters; longer
// than the window, so that it is cut) cross a stream-keeping peer both ways,
// for each window and no-context-takeover agreement.
TEST(Extensions, MessagesCrossAStreamPeerBothWays) {
  std::mt19937 rnd(7);
  std::vector<std::string> messages;
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "word" + std::to_string(rnd() % 300) + " ";
  for (int i = 0; i < 60; ++i) {
    const size_t size = std::vector<size_t>{1, 7, 300, 1024, 5000, 40000, 70000, 200000}[rnd() % 8];
    std::string m;
    switch (i % 4) {
      case 0: m = words.substr(rnd() % 1000, std::min(size, words.size() - 1000)); break;
      case 1: for (size_t k = 0; k < size; ++k) m.push_back(char(rnd())); break;
      case 2: m = messages.empty() ? "x" : messages.back(); break;  // the same again
      default: m = words.substr(0, std::min(size, words.size())); break;
    }
    messages.push_back(m);
  }
  struct Agreement {
    std::string offer;
    int serverBits, clientBits;
    bool serverKeep, clientKeep;
  } agreements[] = {
      {"permessage-deflate", 15, 15, true, true},
      {"permessage-deflate; server_no_context_takeover", 15, 15, false, true},
      {"permessage-deflate; client_no_context_takeover", 15, 15, true, false},
      {"permessage-deflate; server_max_window_bits=9; client_max_window_bits=10", 9, 10, true, true},
      {"permessage-deflate; server_max_window_bits=12; client_max_window_bits=11", 12, 11, true, true},
  };
  for (const auto& a : agreements) {
    SCOPED_TRACE(a.offer);
    auto ours = Negotiated(appServer, a.offer);
    StreamPeer peer(a.clientBits, a.clientKeep, a.serverBits, a.serverKeep);
    for (size_t i = 0; i < messages.size(); ++i) {
      const std::string& m = messages[i];
      bool compressed = false;
      const std::string payload = Deflated(*ours, m, &compressed);
      ASSERT_EQ(compressed, !m.empty()) << i;
      if (compressed) {
        ASSERT_EQ(peer.Inflate(payload), m) << "to the peer, message " << i;
      }
      ASSERT_EQ(Inflated(*ours, peer.Compress(m)), m) << "from the peer, message " << i;
    }
  }
}

TEST(Extensions, HistoryShortensRepeatsUnlessNoContextTakeOver) {
  const std::string m = "a sentence that repeats: the quick brown fox jumps over the lazy dog";
  auto keep = Negotiated(appServer, "permessage-deflate");
  const std::string first = Deflated(*keep, m), second = Deflated(*keep, m);
  EXPECT_LT(second.size(), first.size());
  auto fresh = Negotiated(appServer, "permessage-deflate; server_no_context_takeover");
  EXPECT_EQ(Deflated(*fresh, m), first);
  EXPECT_EQ(Deflated(*fresh, m), first);
  // Decompressed on a fresh connection, no trailing 00 00 FF FF.
  EXPECT_NE(ToHex(first.substr(first.size() - 4)), "0000ffff");
  auto reader = Negotiated(appClient, "permessage-deflate");
  EXPECT_EQ(Inflated(*reader, first), m);
  EXPECT_EQ(Inflated(*reader, second), m);
  // Empty messages pass unchanged both ways, and are not sent compressed.
  bool compressed = true;
  EXPECT_EQ(Deflated(*keep, "", &compressed), "");
  EXPECT_FALSE(compressed);
  EXPECT_EQ(Inflated(*reader, ""), "");
}

// A run of zeros that inflates far past the limit is refused once the limit
// is passed: no more than the limit (and one byte) is ever made.
TEST(Extensions, InflatingStopsAtTheLimit) {
  const std::string bomb = Fresh(std::string(10 << 20, '\0'));
  EXPECT_LT(bomb.size(), 20000u);
  auto x = Negotiated(appClient, "permessage-deflate");
  jxo::plat::MemoryStream s(bomb);
  EXPECT_FALSE(x->ReadStream(s, 1 << 20));
  EXPECT_LE(s.Size(), (1 << 20) + 1);
  // Corrupt data is a zlib error, not a message.
  EXPECT_THROW(Inflated(*x, "\xff\xff\xff"), TjxoZLibError);
  // A refused message leaves nothing behind: the next one starts a stream of its own.
  EXPECT_EQ(Inflated(*x, Fresh("next")), "next");
}

// ---------------------------------------------------------------------------
// The frame engine with a negotiated extension

std::shared_ptr<Recorder> Reader(std::unique_ptr<TjxoWSExtensions> aSet) {
  auto r = std::make_shared<Recorder>();
  r->conn->SetExtensionSet(std::move(aSet));
  return r;
}

TEST(ExtensionsEngine, CompressedMessageSurvivesControlFramesBetweenItsFragments) {
  StreamPeer peer(15, true, 15, true);
  const std::string text = "fragmented and compressed, with a ping in between: \xc3\xa9\xe2\x82\xac";
  const std::string c = peer.Compress(text), after = peer.Compress("after");
  const size_t cut = c.size() / 2;
  for (auto mode : {frgOnlyBuffer, frgOnlyFragmented, frgAll}) {
    auto r = Reader(Negotiated(appClient, "permessage-deflate"));
    r->conn->FragmentedMessages = mode;
    r->conn->ValidateUTF8 = true;
    r->conn->FeedAndRead(Frame(0x41, c.substr(0, cut)) + Frame(0x89, "pq") + Frame(0x8A, "zz") +
                             Frame(0x80, c.substr(cut)) + Frame(0xC1, after),
                         3, false);
    std::string frags;
    std::vector<std::string> msgs;
    for (const auto& e : r->events) {
      if (e.rfind("msg:", 0) == 0) msgs.push_back(e.substr(4));
      if (mode == frgOnlyFragmented && e.rfind("frag:", 0) == 0) frags += e.substr(9);
    }
    if (mode == frgOnlyFragmented) {
      // Each fragment event carries the plaintext of its frame.
      EXPECT_EQ(frags, text + "after");
    } else {
      EXPECT_EQ(msgs, (std::vector<std::string>{text, "after"})) << mode;
    }
    EXPECT_EQ(ToHex(Str(r->conn->TakeOutput())), "8a027071");  // the ping answered, untouched
    EXPECT_FALSE(r->conn->Disconnected());
  }
}

TEST(ExtensionsEngine, ProtocolErrorsAndTheLimit) {
  const std::string bomb = Fresh(std::string(10 << 20, '\0'));
  struct Case {
    std::string name, bytes;
    bool deflateFrame;
    std::string error;
    int code;
    bool delivered = false;  // the engine still hands an invalid text on, checked or not
  } cases[] = {
      {"rsv1 on a ping", Frame(0xC9, "x"), false, "Invalid value of RSV", 1002},
      {"rsv1 on a continuation", Frame(0x41, "\xf2\x48") + Frame(0xC0, "\xcd"), false, "Invalid value of RSV", 1002},
      {"rsv2", Frame(0xA1, "a"), false, "Invalid value of RSV", 1002},
      {"bomb", Frame(0xC2, bomb), false, "Message too big", 1009},
      {"bomb in fragments", Frame(0x42, bomb.substr(0, 100)) + Frame(0x00, bomb.substr(100, 5000)) +
                                Frame(0x80, bomb.substr(5100)),
       false, "Message too big", 1009},
      {"invalid UTF-8 once inflated", Frame(0xC1, Fresh("bad \xff text")), false, "Invalid UTF8 message", 1007,
       true},
      {"rsv1 on a ping, deflate-frame", Frame(0xC9, "x"), true, "Invalid value of RSV", 1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Reader(c.deflateFrame ? Negotiated(appClient, "x-webkit-deflate-frame", false, true)
                                   : Negotiated(appClient, "permessage-deflate"));
    r->conn->MaxMessageSize = 1 << 20;
    r->conn->ValidateUTF8 = true;
    r->conn->RaiseDisconnectExceptions = false;
    r->conn->FeedAndRead(c.bytes, 4096, false);
    EXPECT_EQ(r->conn->MsgError, c.error);
    const auto out = ParseFrames(r->conn->TakeOutput());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(ToHex(out.back().payload.substr(0, 2)), ToHex(std::string{char(c.code >> 8), char(c.code & 0xFF)}));
    if (!c.delivered) {
      EXPECT_TRUE(r->events.empty());
    }
  }
  auto r = Reader(Negotiated(appClient, "permessage-deflate"));
  try {
    r->conn->FeedAndRead(Frame(0xC1, "\xff\xff\xff"), 0, false);
    FAIL() << "no exception";
  } catch (const TjxoWSException& e) {
    EXPECT_STREQ(e.what(), "Error Inflating Frame: ZLib Error (-3)");
  }
}

// deflate-frame: RSV1 on any data frame, each such frame one stream of its own.
TEST(ExtensionsEngine, DeflateFrameInflatesEachFrame) {
  StreamPeer peer(15, true, 15, true);
  auto r = Reader(Negotiated(appServer, "x-webkit-deflate-frame", true, true));
  const std::string a = "first frame, compressed; ", b = "second frame, plain; ", c = "third, compressed again";
  // In the order the peer's stream saw them.
  const std::string ca = peer.Compress(a), cc = peer.Compress(c), cac = peer.Compress(a + c);
  r->conn->FeedAndRead(Frame(0x41, ca, kKey) + Frame(0x00, b, kKey) + Frame(0xC0, cc, kKey) + Frame(0xC1, cac, kKey),
                       7, true);
  EXPECT_EQ(r->events, (std::vector<std::string>{"msg:" + a + b + c, "msg:" + a + c}));
}

TEST(ExtensionsEngine, WriterCompressesWholeMessagesOnce) {
  auto r = Reader(Negotiated(appServer, "permessage-deflate"));
  auto& c = *r->conn;
  const std::string text(3000, 'x');
  c.WriteData(text);
  c.WriteData(text);
  jxo::plat::MemoryStream bin(std::string("\x00\x01\x02\x00\x01\x02\x00\x01\x02", 9));
  c.WriteData(bin);
  c.WriteData(std::string());
  c.WriteData(text, 1000);  // cut: each frame as it is
  c.WriteData(std::string("st"), 0, stmFirst);
  c.WriteData(std::string("op"), 0, stmLast);
  c.Ping("p");
  StreamPeer peer(15, true, 15, true);
  std::string got;
  for (const auto& f : ParseFrames(c.TakeOutput())) {
    const bool rsv1 = f.b0 & 0x40;
    got += ToHex(std::string(1, char(f.b0))) + ":" + std::to_string((rsv1 ? peer.Inflate(f.payload) : f.payload).size()) + " ";
  }
  EXPECT_EQ(got, "c1:3000 c1:3000 c2:9 81:0 01:1000 00:1000 80:1000 01:2 80:2 89:1 ");
  EXPECT_EQ(bin.ToBytes(), std::string("\x00\x01\x02\x00\x01\x02\x00\x01\x02", 9));

  // A client held to an 8-bit window for what it sends sends plain messages.
  auto plain = Reader(Negotiated(appClient, "permessage-deflate; client_max_window_bits=8"));
  plain->conn->Masked = true;
  plain->conn->WriteData(text);
  const auto frames = ParseFrames(plain->conn->TakeOutput());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].b0, 0x81);
  EXPECT_EQ(frames[0].payload, text);
}

}  // namespace
