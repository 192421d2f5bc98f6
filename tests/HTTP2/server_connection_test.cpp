// The server side of HTTP/2 as a state machine: the settings exchange, PING,
// the first-frame rule, the responses, server push, errors that end a stream
// or the connection, and the flood bounds. A bare client-role reader reads
// back what the server wrote (response header blocks are checked by it).
#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "jxoHTTP2_ServerConnection.h"
#include "jxoHTTP2_Streams.h"

using namespace h2test;

namespace {

using Strings = std::vector<std::string>;

TBytes Setting(uint16_t aId, uint32_t aValue) { return Cat({{uint8_t(aId >> 8), uint8_t(aId)}, U32(aValue)}); }

class Peer {
 public:
  Peer() : Client(h2frClientRead) {
    S.Clock = [this] { return Now; };
    S.Scheme = "http";
  }
  // Starts the server side and takes its SETTINGS; the client's SETTINGS follow unless aSettings is empty.
  Strings Start(const TBytes& aSettings = Frame(h2ftSETTINGS, 0, 0)) {
    S.StartHTTP2();
    Strings out = Read();
    if (!aSettings.empty()) Send(aSettings);
    return out;
  }
  // Feeds the server and returns the frames it wrote meanwhile.
  Strings Send(const TBytes& aBytes) {
    S.ReadBytes(aBytes.data(), aBytes.size());
    return Read();
  }
  Strings Read() {
    TBytes out;
    S.TakeOutput(out);
    LastOutput = out;
    Client.Log.clear();
    Client.Feed(out);
    return Client.Log;
  }
  TBytes Get(uint32_t aStream, const char* aPath = "/") {
    const std::string path = std::string(":path: ") + aPath;
    return Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, aStream,
                 Block(Enc, {":method: GET", ":scheme: http", path.c_str(), ":authority: h"}));
  }
  // The requests the server completed, as "stream push :path".
  Strings Requests() {
    Strings out;
    for (auto& r : S.TakeRequests())
      out.push_back(std::to_string(r.StreamIdentifierRequest) + " " + std::to_string(r.StreamIdentifierPush) + " " +
                    r.Headers.Value(":path"));
    return out;
  }

  TjxoHTTP2_ServerConnection S;
  LoggingReader Client;
  TjxoHTTP2_HPACK Enc;
  TBytes LastOutput;
  uint64_t Now = 1000;
};

TEST(H2ServerConnection, SettingsAndPing) {
  Peer p;
  p.S.LocalSettings.EnablePush = false;
  p.S.LocalSettings.MaxConcurrentStreams = 100;
  EXPECT_EQ(p.Start({}), Strings{"SETTINGS s=0 ack=0 000200000000000300000064"});
  // The client's SETTINGS is acknowledged (an empty frame; the line shows the
  // settings in force); its window and table size apply to what follows.
  const std::string ack = "SETTINGS s=0 ack=1 000200000000000300000064";
  EXPECT_EQ(p.Send(Frame(h2ftSETTINGS, 0, 0, Cat({Setting(4, 1000), Setting(1, 0)}))), Strings{ack});
  EXPECT_EQ(p.LastOutput.size(), 9u);
  EXPECT_TRUE(p.Send(Frame(h2ftSETTINGS, kH2FlagAck, 0)).empty());
  EXPECT_EQ(p.Send(Frame(h2ftPING, 0, 0, Bytes("abcdefgh"))), Strings{"PING s=0 ack=1 6162636465666768"});
  EXPECT_TRUE(p.Send(Frame(h2ftPING, kH2FlagAck, 0, Bytes("abcdefgh"))).empty());
  // A later SETTINGS changes only what it carries.
  EXPECT_EQ(p.Send(Frame(h2ftSETTINGS, 0, 0, Setting(3, 10))), Strings{ack});
  p.Send(p.Get(1));
  ASSERT_EQ(p.Requests(), Strings{"1 0 /"});
  p.S.WriteHTTP2Response(std::string(2500, 'x'), "text/plain", {}, 1);
  const Strings frames = p.Read();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], "HEADERS s=1 end=0 dep=0 w=0 :status=200|cache-control=no-cache|content-type=text/plain|"
                       "server=jxoWebSockets 2022.8.0");
  EXPECT_EQ(frames[1].substr(0, 20), "DATA s=1 end=0 pad=0");  // 1000 octets: the window the client gave
  EXPECT_EQ(frames[1].size(), 21u + 1000);
  EXPECT_EQ(p.LastOutput[9], 0x20);  // the block opens with a table size update to 0
  EXPECT_EQ(p.S.GetHTTP2FrameWrite().HPACK().DynamicTableSize(), 0u);
  // The keep-alive PING carries the last payload answered.
  p.S.WriteHTTP2Ping();
  EXPECT_EQ(p.Read(), Strings{"PING s=0 ack=0 6162636465666768"});
}

// Lines and streams of raised requests are used again for the next ones: a
// request never shows a line, a body or a state of one before it.
TEST(H2ServerConnection, RecycledRequestsCarryOnlyTheirOwn) {
  Peer p;
  p.Start();
  auto lines = [](const TjxoHTTP2RequestRecord& r) {
    std::string out;
    for (const std::string& l : r.Headers) out += l + "|";
    return out + std::to_string(r.Bytes.size());
  };
  const TBytes post = Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders, 1,
                                 Block(p.Enc, {":method: POST", ":scheme: http", ":path: /upload", ":authority: h",
                                               "user-agent: a rather long client name", "x-extra: 1"})),
                           Frame(h2ftDATA, kH2FlagEndStream, 1, Bytes("body"))});
  p.Send(Cat({post, p.Get(3, "/a")}));
  std::vector<TjxoHTTP2RequestRecord> first = p.S.TakeRequests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(lines(first[0]), ":method=POST|:scheme=http|:path=/upload|:authority=h|"
                             "user-agent=a rather long client name|x-extra=1|4");
  p.S.WriteHTTP2Status(204, "", 1);
  p.S.WriteHTTP2Status(204, "", 3);
  p.S.RecycleRequests(first);
  EXPECT_TRUE(first.empty());
  // Fewer lines than the lists had, on streams made from the freed ones.
  p.Send(Cat({p.Get(5, "/b"), p.Get(7, "/c")}));
  std::vector<TjxoHTTP2RequestRecord> next = p.S.TakeRequests();
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(lines(next[0]), ":method=GET|:scheme=http|:path=/b|:authority=h|0");
  EXPECT_EQ(lines(next[1]), ":method=GET|:scheme=http|:path=/c|:authority=h|0");
  EXPECT_EQ(p.S.ConcurrentStreams(), 2u);
  TjxoHTTP2_StreamResponse* s = p.S.GetHTTP2FrameRead().GetStreamResponse(5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->StreamState, h2ssHalfClosedRemote);
  EXPECT_FALSE(s->Answered);
  EXPECT_EQ(s->BodyLength, 0u);
  EXPECT_EQ(s->Frame_Data, nullptr);
  // A block in two frames on a reused list.
  p.S.WriteHTTP2Status(204, "", 5);
  p.S.WriteHTTP2Status(204, "", 7);
  p.S.RecycleRequests(next);
  const TBytes block = Block(p.Enc, {":method: GET", ":scheme: http", ":path: /d", ":authority: h"});
  p.Send(Cat({Frame(h2ftHEADERS, kH2FlagEndStream, 9, TBytes(block.begin(), block.begin() + 3)),
              Frame(h2ftCONTINUATION, kH2FlagEndHeaders, 9, TBytes(block.begin() + 3, block.end()))}));
  const std::vector<TjxoHTTP2RequestRecord> last = p.S.TakeRequests();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(lines(last[0]), ":method=GET|:scheme=http|:path=/d|:authority=h|0");
}

TEST(H2ServerConnection, FirstFrameMustBeSettings) {
  Peer p;
  p.Start({});
  EXPECT_EQ(p.Send(p.Get(1)), Strings{"GOAWAY s=0 last=0 code=1 "});
  EXPECT_TRUE(p.S.GoAwaySent());
  EXPECT_TRUE(p.Send(Frame(h2ftSETTINGS, 0, 0)).empty());  // nothing more is read
  EXPECT_TRUE(p.Requests().empty());
}

TEST(H2ServerConnection, Responses) {
  Peer p;
  p.Start();
  p.Send(Cat({p.Get(1), p.Get(3), p.Get(5)}));
  EXPECT_EQ(p.Requests(), (Strings{"1 0 /", "3 0 /", "5 0 /"}));
  EXPECT_EQ(p.S.ConcurrentStreams(), 3u);
  p.S.WriteHTTP2Status(404, "Not Found", 3);
  p.S.WriteHTTP2Redirect("/x", {"Set-Cookie: a=1"}, 5);
  p.S.SetCurrentStream(1);
  p.S.WriteHTTP2Response("hello", "text/html", {"Connection: close", "X-A: 1", "Transfer-Encoding: chunked"}, 0);
  EXPECT_EQ(p.Read(), (Strings{
                          "HEADERS s=3 end=1 dep=0 w=0 :status=404|server=jxoWebSockets 2022.8.0",
                          "HEADERS s=5 end=1 dep=0 w=0 :status=302|location=/x|server=jxoWebSockets 2022.8.0|"
                          "set-cookie=a=1",
                          "HEADERS s=1 end=0 dep=0 w=0 :status=200|cache-control=no-cache|content-type=text/html|"
                          "x-a=1|server=jxoWebSockets 2022.8.0",
                          "DATA s=1 end=1 pad=0 hello",
                      }));
  // Answered streams are freed; a stream answered already gets nothing more.
  EXPECT_EQ(p.S.ConcurrentStreams(), 0u);
  EXPECT_EQ(p.S.GetHTTP2FrameRead().Streams().Count(), 0u);
  p.S.WriteHTTP2Status(500, "", 3);
  EXPECT_TRUE(p.Read().empty());
  p.S.SetCurrentStream(0);
  EXPECT_THROW(p.S.WriteHTTP2Status(500, "", 0), jxo::plat::Exception);
  p.S.WriteHTTP2GoAway(h2erNO_ERROR, "");
  EXPECT_EQ(p.Read(), Strings{"GOAWAY s=0 last=5 code=0 "});
}

TEST(H2ServerConnection, ServerPush) {
  Peer p;
  p.Start();
  p.Send(p.Get(1, "/page.html"));
  p.Requests();
  p.S.SetCurrentStream(1);
  EXPECT_TRUE(p.S.WriteHTTP2PushPromise("/a.js", "h", 0));
  EXPECT_TRUE(p.S.WriteHTTP2PushPromise("/b.css", "h", 0));
  p.S.WriteHTTP2Response("<html>", "text/html", {}, 0);
  Strings frames = p.Read();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], "PUSH_PROMISE s=1 promised=2 :method=GET|:scheme=http|:authority=h|:path=/a.js");
  EXPECT_EQ(frames[1], "PUSH_PROMISE s=1 promised=4 :method=GET|:scheme=http|:authority=h|:path=/b.css");
  // The requests of the promised streams, in order; the client's window for one is welcome.
  EXPECT_TRUE(p.Send(Frame(h2ftWINDOW_UPDATE, 0, 2, U32(1000))).empty());
  Strings pushed;
  for (auto& r : p.S.TakePushRequests())
    pushed.push_back(std::to_string(r.StreamIdentifierRequest) + " " + std::to_string(r.StreamIdentifierPush) + " " +
                     Joined(r.Headers));
  EXPECT_EQ(pushed, (Strings{"0 2 :method=GET|:path=/a.js", "0 4 :method=GET|:path=/b.css"}));
  p.S.WriteHTTP2Response("js", "text/javascript", {}, 2);
  p.S.WriteHTTP2Response("css", "text/css", {}, 4);
  frames = p.Read();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[1], "DATA s=2 end=1 pad=0 js");
  EXPECT_EQ(frames[3], "DATA s=4 end=1 pad=0 css");
  EXPECT_EQ(p.S.GetHTTP2FrameRead().Streams().Count(), 0u);
  // A client that refuses push gets no promise.
  p.Send(Frame(h2ftSETTINGS, 0, 0, Setting(2, 0)));
  p.Send(p.Get(3));
  p.Read();
  EXPECT_FALSE(p.S.WriteHTTP2PushPromise("/a.js", "h", 3));
  EXPECT_TRUE(p.Read().empty());
}

TEST(H2ServerConnection, StreamErrorKeepsTheConnection) {
  Peer p;
  p.Start();
  p.Send(p.Get(1));
  p.Requests();
  p.S.WriteHTTP2Response(std::string(100000, 'y'), "text/plain", {}, 1);
  p.Read();
  // The stream's window (0 after 65535 octets) would pass 2^31-1.
  EXPECT_TRUE(p.Send(Frame(h2ftWINDOW_UPDATE, 0, 1, U32(1))).empty());
  EXPECT_EQ(p.Send(Frame(h2ftWINDOW_UPDATE, 0, 1, U32(0x7FFFFFFF))), Strings{"RST_STREAM s=1 code=3"});
  EXPECT_EQ(p.S.GetHTTP2FrameWrite().WriteDataFrames().Count(), 0u);  // its queued DATA is dropped
  // The stream's late WINDOW_UPDATE is dropped; the next request is answered.
  p.Send(Cat({Frame(h2ftWINDOW_UPDATE, 0, 1, U32(1)), p.Get(3)}));
  EXPECT_EQ(p.Requests(), Strings{"3 0 /"});
  EXPECT_FALSE(p.S.GoAwaySent());
}

// Floods end the connection with ENHANCE_YOUR_CALM; the same frames spread
// over time do not.
TEST(H2ServerConnection, FloodBounds) {
  const TBytes ping = Frame(h2ftPING, 0, 0, Bytes("12345678"));
  const TBytes settings = Frame(h2ftSETTINGS, 0, 0);
  TjxoHTTP2_HPACK enc;
  const TBytes block = Block(enc, {":method: GET", ":scheme: http", ":path: /", ":authority: h"});
  const struct {
    const char* what;
    std::function<TBytes(int)> frame;  // the i-th frame of the flood
    int allowed;
  } rows[] = {
      {"PING", [&](int) { return ping; }, 100},
      {"SETTINGS", [&](int) { return settings; }, 99},  // the first one came with the start
      {"reset streams",
       [&](int i) {
         TjxoHTTP2_HPACK fresh;
         const TBytes b = Block(fresh, {":method: POST", ":scheme: http", ":path: /", ":authority: h"});
         return Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders, uint32_t(2 * i + 1), b),
                     Frame(h2ftRST_STREAM, 0, uint32_t(2 * i + 1), U32(h2erCANCEL))});
       },
       1000},
  };
  for (const auto& r : rows) {
    for (bool spread : {false, true}) {
      Peer p;
      p.Start();
      for (int i = 0; i <= r.allowed; ++i) {
        if (spread) p.Now += 20;
        p.Send(r.frame(i));
      }
      EXPECT_EQ(p.S.GoAwaySent(), !spread) << r.what;
      if (!spread) {
        EXPECT_EQ(p.LastOutput[9 + 7], h2erENHANCE_YOUR_CALM) << r.what;
      }
    }
  }
  Peer p;
  p.Start();
  TBytes wire = Frame(h2ftHEADERS, 0, 1, TBytes(block.begin(), block.begin() + 1));
  for (int i = 0; i < 129; ++i) wire = Cat({wire, Frame(h2ftCONTINUATION, 0, 1)});
  p.Send(wire);
  EXPECT_TRUE(p.S.GoAwaySent());
  EXPECT_EQ(p.LastOutput.back(), h2erENHANCE_YOUR_CALM);
}

TEST(H2ServerConnection, CloseCodes) {
  EXPECT_EQ(jxoH2ErrorFromCloseCode(1000), h2erNO_ERROR);
  EXPECT_EQ(jxoH2ErrorFromCloseCode(1001), h2erNO_ERROR);
  EXPECT_EQ(jxoH2ErrorFromCloseCode(1002), h2erINTERNAL_ERROR);
  EXPECT_EQ(jxoH2ErrorFromCloseCode(0), h2erINTERNAL_ERROR);
  EXPECT_EQ(jxoH2StreamIdentifier(" 7 "), 7u);
  EXPECT_EQ(jxoH2StreamIdentifier(""), 0u);
  EXPECT_EQ(jxoH2StreamIdentifier("4294967295"), 0u);
}

}  // namespace

namespace {

TEST(H2ServerConnection, HeaderValueMatchesTheWholeName) {
  jxo::plat::StringList lines;
  for (const char* l : {":pathx=/no", ":path=/yes", ":path=/second", "empty=", "novalue"}) lines.Add(l);
  EXPECT_EQ(jxoH2HeaderValue(lines, ":path"), "/yes");
  EXPECT_EQ(jxoH2HeaderValue(lines, ":pathx"), "/no");
  EXPECT_EQ(jxoH2HeaderValue(lines, "empty"), "");
  EXPECT_EQ(jxoH2HeaderValue(lines, "novalue"), "");
  EXPECT_EQ(jxoH2HeaderValue(lines, ":pat"), "");
}

}  // namespace
