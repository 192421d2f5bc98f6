// The kept request and reply heads: what Pack() stores comes back line for
// line with the lists' settings, and the lists stay writable afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jxoWebSocket_KeptHeads.h"

namespace {

using Lines = std::vector<std::string>;

void Fill(jxo::plat::StringList& aList, const Lines& aLines) {
  aList.Clear();
  for (const auto& l : aLines) aList.Add(l);
}

TEST(KeptHeads, PackedHeadsComeBackLineForLine) {
  struct Case {
    const char* name;
    Lines request, response;
  };
  const std::string zero("a\0b", 3);
  const Case cases[] = {
      {"upgrade", {"GET /chat HTTP/1.1", "Host: h", "Sec-WebSocket-Key: k"}, {"HTTP/1.1 101 Switching Protocols"}},
      // Lines equal to, longer than, shorter than and differing in case from
      // texts that heads often hold.
      {"common texts",
       {"Upgrade: websocket", "Upgrade: websocket2", "Upgrade: WebSocket", "Host:", "Host: ", "GET", "get / HTTP/1.1"},
       {"HTTP/1.1 101 Switching Protocols", "HTTP/1.1 101", "Sec-WebSocket-Accept: abc=", "Connection: upgrade"}},
      {"both empty", {}, {}},
      {"request only", {"GET / HTTP/1.1"}, {}},
      {"reply only", {}, {"HTTP/1.1 101 Switching Protocols", "X: y"}},
      {"empty lines", {"", "GET / HTTP/1.1", ""}, {""}},
      // Lengths of one, two and three length bytes, and bytes a line may not
      // carry on the wire but a caller may have put into the list.
      {"long and odd lines", {std::string(127, 'a'), std::string(128, 'b'), std::string(20000, 'c')},
       {zero, "line\r\nbreak", "\xff\x80"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TjxoWSKeptHeads heads;
    Fill(heads.Request(), c.request);
    Fill(heads.Response(), c.response);
    heads.Pack();
    EXPECT_EQ(heads.Request().Items(), c.request);
    EXPECT_EQ(heads.Response().Items(), c.response);
  }
}

TEST(KeptHeads, ListSettingsSurviveThePack) {
  struct Case {
    const char* name;
    std::function<void(jxo::plat::StringList&)> set;
  };
  const Case cases[] = {
      {"defaults", [](jxo::plat::StringList&) {}},
      {"colon names", [](jxo::plat::StringList& l) { l.NameValueSeparator = ':'; }},
      {"own settings",
       [](jxo::plat::StringList& l) {
         l.NameValueSeparator = ':';
         l.Delimiter = ';';
         l.QuoteChar = '\'';
         l.StrictDelimiter = true;
         l.LineBreak = "\n";
       }},
      {"own separator", [](jxo::plat::StringList& l) { l.NameValueSeparator = '#'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TjxoWSKeptHeads heads;
    jxo::plat::StringList expected;
    c.set(expected);
    c.set(heads.Request());
    Fill(heads.Request(), {"GET / HTTP/1.1", "Host: example"});
    heads.Pack();
    const auto& again = heads.Request();
    EXPECT_EQ(again.NameValueSeparator, expected.NameValueSeparator);
    EXPECT_EQ(again.Delimiter, expected.Delimiter);
    EXPECT_EQ(again.QuoteChar, expected.QuoteChar);
    EXPECT_EQ(again.StrictDelimiter, expected.StrictDelimiter);
    EXPECT_EQ(again.LineBreak, expected.LineBreak);
    // The other head keeps the defaults of its own list.
    EXPECT_EQ(heads.Response().NameValueSeparator, '=');
    EXPECT_EQ(heads.Response().LineBreak, "\r\n");
  }
}

TEST(KeptHeads, ListMadeAgainIsKeptAndWritable) {
  TjxoWSKeptHeads heads;
  Fill(heads.Request(), {"GET / HTTP/1.1"});
  Fill(heads.Response(), {"HTTP/1.1 101 Switching Protocols"});
  heads.Pack();
  auto& response = heads.Response();
  EXPECT_EQ(&response, &heads.Response());
  response.Add("X-Added: 1");
  EXPECT_EQ(heads.Response().Count(), 2u);
  // A second pack keeps the edit and the head that was never made again.
  heads.Pack();
  EXPECT_EQ(heads.Response().Items(), (Lines{"HTTP/1.1 101 Switching Protocols", "X-Added: 1"}));
  EXPECT_EQ(heads.Request().Items(), (Lines{"GET / HTTP/1.1"}));
}

}  // namespace
