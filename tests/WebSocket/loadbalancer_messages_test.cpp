// Load-balancer wire messages: golden bytes for every kind, the header length
// boundary, escaping, and readers that refuse what a peer cut short.
#include <gtest/gtest.h>

#include <string>

#include "jxoWebSocket_LoadBalancer.h"

namespace {

TEST(LoadBalancerMessages, GoldenBytesRoundTrip) {
  TjxoWSLoadBalancerMessage m;
  m.Guid = "g1", m.Channel = "c", m.Protocol = "p", m.Text = "hi";
  const std::string text = R"(068{"guid":"g1","channel":"c","protocol":"p","include":"","exclude":""}hi)";
  EXPECT_EQ(m.Write(), text);
  TjxoWSLoadBalancerMessage back;
  ASSERT_TRUE(back.Read(text));
  EXPECT_EQ(back.Guid, "g1");
  EXPECT_EQ(back.Channel, "c");
  EXPECT_EQ(back.Protocol, "p");
  EXPECT_EQ(back.Text, "hi");

  // An empty text: the digits and the header alone, read back as empty.
  TjxoWSLoadBalancerMessage empty;
  empty.Include = "a,b";
  const std::string emptyText = R"(067{"guid":"","channel":"","protocol":"","include":"a,b","exclude":""})";
  EXPECT_EQ(empty.Write(), emptyText);
  ASSERT_TRUE(back.Read(emptyText));
  EXPECT_EQ(back.Text, "");
  EXPECT_EQ(back.Include, "a,b");
  EXPECT_EQ(jxoSplitGuids(back.Include), (std::vector<std::string>{"a", "b"}));

  TjxoWSLoadBalancerClientConnection c;
  c.Active = true, c.Guid = "G", c.IP = "127.0.0.1", c.Channel = "room", c.Protocol = "chat";
  const std::string record =
      R"({"method":"jxo@lb@client@connection","active":true,"guid":"G","ip":"127.0.0.1","channel":"room","protocol":"chat"})";
  EXPECT_EQ(c.Write(), record);
  TjxoWSLoadBalancerClientConnection cb;
  ASSERT_TRUE(cb.Read(record));
  EXPECT_TRUE(cb.Active);
  EXPECT_EQ(cb.Guid + cb.IP + cb.Channel + cb.Protocol, "G127.0.0.1roomchat");

  TjxoWSLoadBalancerServerBinding b;
  b.Host = "10.0.0.2", b.Port = 8443, b.SSL = true;
  const std::string binding = R"({"method":"jxo@lb@server@binding","host":"10.0.0.2","port":8443,"ssl":true})";
  EXPECT_EQ(b.Write(), binding);
  TjxoWSLoadBalancerServerBinding bb;
  ASSERT_TRUE(bb.Read(binding));
  EXPECT_EQ(bb.Host, "10.0.0.2");
  EXPECT_EQ(bb.Port, 8443);
  EXPECT_TRUE(bb.SSL);

  TjxoWSLoadBalancerServerData d;
  d.Guid = "S1";
  EXPECT_EQ(d.Write(), R"({"method":"jxo@lb@server@data","guid":"S1"})");
  TjxoWSLoadBalancerServerData db;
  ASSERT_TRUE(db.Read(R"({"guid":"S1"})"));  // "method" is not needed
  EXPECT_EQ(db.Guid, "S1");

  // Missing members read as empty, 0 or False.
  ASSERT_TRUE(bb.Read("{}"));
  EXPECT_EQ(bb.Host, "");
  EXPECT_EQ(bb.Port, 0);
  EXPECT_FALSE(bb.SSL);
}

TEST(LoadBalancerMessages, BinaryCarriesTheGuidAlone) {
  TjxoWSLoadBalancerBinary w;
  w.Guid = "abc", w.Channel = "room", w.Protocol = "chat", w.Include = "x", w.Size = 5, w.Streaming = stmFirst;
  jxo::plat::MemoryStream s(std::string("\x00\x01payload", 9));
  w.Write(s);
  EXPECT_EQ(s.ToBytes(), std::string("0000000003abc\x00\x01payload", 22));
  TjxoWSLoadBalancerBinary r;
  ASSERT_TRUE(r.Read(s));
  EXPECT_EQ(r.Guid, "abc");
  EXPECT_EQ(s.ToBytes(), std::string("\x00\x01payload", 9));
  // Nothing else travels.
  EXPECT_EQ(r.Channel + r.Protocol + r.Include + r.Exclude, "");
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.Streaming, stmNone);

  // A length past the end or no digits: refused, the stream left as it was.
  for (const std::string& bad : {std::string("0000000099abc"), std::string("12345"), std::string("00000000x1a")}) {
    jxo::plat::MemoryStream b(bad);
    EXPECT_FALSE(r.Read(b)) << bad;
    EXPECT_EQ(b.ToBytes(), bad);
  }
}

// The header's length counts UTF-16 code units; 999 fits the three digits,
// 1,000 is refused; names with quotes or line breaks stay inside their member.
TEST(LoadBalancerMessages, HeaderLengthAndEscapingTable) {
  const size_t emptyHeader = 64;  // {"guid":"","channel":"",...} with nothing in it
  struct Row {
    const char* name;
    std::string channel;
    bool fits;
    const char* encoded;  // the channel as written, when given
  } rows[] = {
      {"999 ASCII", std::string(999 - emptyHeader, 'x'), true, nullptr},
      {"1000 ASCII", std::string(1000 - emptyHeader, 'x'), false, nullptr},
      // Two bytes, one unit each.
      {"999 two-byte", [] {
         std::string s;
         for (size_t i = 0; i < 999 - emptyHeader; ++i) s += "\xC3\xA9";
         return s;
       }(),
       true, nullptr},
      // Four bytes, two units each: 934 units plus one of two units is 1000.
      {"1000 with a surrogate pair", std::string(999 - emptyHeader - 1, 'x') + "\xF0\x9F\x98\x80", false, nullptr},
      {"quote", "a\",\"guid\":\"evil", true, R"("channel":"a\",\"guid\":\"evil")"},
      {"line break", "a\r\nb", true, R"("channel":"a\r\nb")"},
      {"backslash", "a\\b", true, R"("channel":"a\\b")"},
  };
  for (const Row& row : rows) {
    TjxoWSLoadBalancerMessage m;
    m.Channel = row.channel;
    m.Text = "tail";
    if (!row.fits) {
      EXPECT_THROW(m.Write(), TjxoWSException) << row.name;
      continue;
    }
    const std::string wire = m.Write();
    if (row.encoded) {
      EXPECT_NE(wire.find(row.encoded), std::string::npos) << row.name << ": " << wire;
    }
    TjxoWSLoadBalancerMessage back;
    ASSERT_TRUE(back.Read(wire)) << row.name;
    EXPECT_EQ(back.Channel, row.channel) << row.name;
    EXPECT_EQ(back.Guid, "") << row.name;
    EXPECT_EQ(back.Text, "tail") << row.name;
  }
}

TEST(LoadBalancerMessages, ReaderRefusesCutHeaders) {
  TjxoWSLoadBalancerMessage m;
  for (const std::string& bad : {std::string(""), std::string("07"), std::string("x12{}"),
                                std::string(R"(099{"guid":"g"})"), std::string("002[]")}) {
    EXPECT_FALSE(m.Read(bad)) << bad;
    EXPECT_EQ(m.Guid + m.Text, "") << bad;
  }
}

}  // namespace
