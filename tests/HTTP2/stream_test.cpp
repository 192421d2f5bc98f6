// The stream layer: the state table, request assembly on a reading side in
// each body mode, the stream rules with their error codes, the receive
// windows, and the send queue behind the peer's windows.
#include <gtest/gtest.h>

#include <map>

#include "frame_test_util.h"
#include "jxoHTTP2_Streams.h"

using namespace h2test;

namespace {

using Strings = std::vector<std::string>;

TBytes Request(TjxoHTTP2_HPACK& aEncoder, const char* aMethod, std::initializer_list<const char*> aMore = {}) {
  jxo::plat::StringList lines;
  lines.Add(std::string(":method: ") + aMethod);
  for (const char* l : {":scheme: https", ":path: /up", ":authority: a"}) lines.Add(l);
  for (const char* l : aMore) lines.Add(l);
  TBytes block;
  aEncoder.EncodeHeaderBlock(lines, block);
  return block;
}

// A server's reading side whose events are logged and whose writes collect.
struct Reader {
  Reader() {
    F.OnWriteBytes = Out.Sink();
    F.OnReadStreamResponse = [this](TjxoHTTP2_Frame&, TjxoHTTP2_StreamResponse& s) {
      const TBytes body = s.Frame_Data ? s.Frame_Data->Data : TBytes();
      Log.push_back("request s=" + std::to_string(s.StreamIdentifier) + " " + std::string(body.begin(), body.end()));
    };
    F.OnReadStreamResponseFragment = [this](TjxoHTTP2_Frame&, TjxoHTTP2_StreamResponse&, std::span<const uint8_t> d) {
      Log.push_back("fragment " + std::string(d.begin(), d.end()));
    };
    F.OnReadFrameData = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data& d) { Log.push_back("data " + d.DataString()); };
  }
  void Feed(const TBytes& aBytes) { F.ReadBytes(aBytes); }
  TjxoHTTP2_Frame F{h2frServerRead};
  TjxoHTTP2_HPACK Enc;
  WriteLog Out;
  Strings Log;
};

TEST(H2StreamState, Table) {
  const auto GO = h2errGO_AWAY;
  const auto RST = h2errRST_STREAM;
  const struct {
    Th2StreamState from;
    Th2FrameType type;
    bool end;
    Th2StreamState to;  // when no error
    Th2ErrorCodes code = h2erNO_ERROR;
    Th2ErrorResponse response = GO;
  } rows[] = {
      {h2ssIdle, h2ftHEADERS, false, h2ssOpen},
      {h2ssIdle, h2ftHEADERS, true, h2ssHalfClosedRemote},
      {h2ssIdle, h2ftPRIORITY, false, h2ssIdle},
      {h2ssIdle, h2ftDATA, false, h2ssIdle, h2erPROTOCOL_ERROR},
      {h2ssReservedLocal, h2ftWINDOW_UPDATE, false, h2ssReservedLocal},
      {h2ssReservedLocal, h2ftRST_STREAM, false, h2ssClosed},
      {h2ssReservedLocal, h2ftDATA, false, h2ssIdle, h2erPROTOCOL_ERROR},
      {h2ssOpen, h2ftDATA, false, h2ssOpen},
      {h2ssOpen, h2ftDATA, true, h2ssHalfClosedRemote},
      {h2ssOpen, h2ftRST_STREAM, false, h2ssClosed},
      {h2ssHalfClosedLocal, h2ftDATA, true, h2ssClosed},
      {h2ssHalfClosedRemote, h2ftWINDOW_UPDATE, false, h2ssHalfClosedRemote},
      {h2ssHalfClosedRemote, h2ftRST_STREAM, false, h2ssClosed},
      {h2ssHalfClosedRemote, h2ftDATA, false, h2ssIdle, h2erSTREAM_CLOSED, RST},
      {h2ssClosed, h2ftPRIORITY, false, h2ssClosed},
      {h2ssClosed, h2ftWINDOW_UPDATE, false, h2ssIdle, h2erSTREAM_CLOSED, RST},
  };
  for (const auto& r : rows) {
    TjxoHTTP2_StreamResponse s(5, h2frServerRead);
    s.StreamState = r.from;
    if (r.code == h2erNO_ERROR) {
      s.AddFrame(r.type, r.end);
      EXPECT_EQ(s.StreamState, r.to) << int(r.from) << " " << int(r.type);
      continue;
    }
    const H2Error e = ErrorOf([&] { s.AddFrame(r.type, r.end); });
    EXPECT_EQ(e.code, r.code) << int(r.from) << " " << int(r.type);
    EXPECT_EQ(e.response, r.response) << int(r.from) << " " << int(r.type);
  }
  // What this side writes moves a stream too: a promised stream's response, and the end of a response.
  TjxoHTTP2_StreamResponse pushed(2, h2frServerRead);
  pushed.StreamState = h2ssReservedLocal;
  EXPECT_TRUE(pushed.Answerable());
  pushed.AddWrittenFrame(h2ftHEADERS, false);
  EXPECT_EQ(pushed.StreamState, h2ssHalfClosedRemote);
  EXPECT_FALSE(pushed.Answerable());
  pushed.AddWrittenFrame(h2ftDATA, true);
  EXPECT_EQ(pushed.StreamState, h2ssClosed);
}

// A GET is complete with its HEADERS; a POST with the DATA that ends it. The
// body modes decide what is gathered and which events come.
TEST(H2StreamRead, RequestsInEachBodyMode) {
  const struct {
    Th2FragmentedData mode;
    Strings log;
  } rows[] = {
      {h2fdOnlyBuffer, {"request s=1 ", "data abcdefghi", "request s=3 abcdefghi"}},
      {h2fdOnlyFragmented, {"request s=1 ", "fragment abc", "fragment def", "data ghi", "fragment ghi"}},
      {h2fdAll,
       {"request s=1 ", "fragment abc", "fragment def", "data abcdefghi", "fragment ghi", "request s=3 abcdefghi"}},
  };
  for (const auto& r : rows) {
    Reader rd;
    rd.F.FragmentedData = r.mode;
    rd.Feed(Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, 1, Request(rd.Enc, "GET")),
                 Frame(h2ftHEADERS, kH2FlagEndHeaders, 3, Request(rd.Enc, "POST", {"content-length: 9"})),
                 Frame(h2ftDATA, 0, 3, Bytes("abc")), Frame(h2ftDATA, 0, 3, Bytes("def")),
                 Frame(h2ftDATA, kH2FlagEndStream, 3, Bytes("ghi"))}));
    EXPECT_EQ(rd.Log, r.log) << int(r.mode);
    EXPECT_EQ(rd.F.GetStreamResponse(1)->StreamState, h2ssHalfClosedRemote);
    // Both stay until their responses end; then they are freed.
    rd.F.StreamWritten(1, h2ftHEADERS, true);
    rd.F.StreamWritten(3, h2ftDATA, true);
    EXPECT_EQ(rd.F.Streams().Count(), 0u);
  }
}

TEST(H2StreamRead, PostBodies) {
  // A block completed by CONTINUATION goes on as HEADERS with END_HEADERS: the post stream is asked for.
  Reader rd;
  std::shared_ptr<jxo::plat::MemoryStream> post = std::make_shared<jxo::plat::MemoryStream>();
  Strings done;
  rd.F.OnReadCreatePostStream = [&](TjxoHTTP2_Frame&, const jxo::plat::StringList&,
                                    std::shared_ptr<jxo::plat::Stream>& s) { s = post; };
  rd.F.OnReadDonePostStream = [&](TjxoHTTP2_Frame&, const jxo::plat::StringList& h,
                                  const std::shared_ptr<jxo::plat::Stream>& s) {
    done.push_back(h.Value(":method") + " " + std::to_string(s->Size()));
  };
  const TBytes block = Request(rd.Enc, "POST");
  rd.Feed(Cat({Frame(h2ftHEADERS, 0, 1, TBytes(block.begin(), block.begin() + 4)),
               Frame(h2ftCONTINUATION, kH2FlagEndHeaders, 1, TBytes(block.begin() + 4, block.end())),
               Frame(h2ftDATA, 0, 1, Bytes("12345")), Frame(h2ftDATA, kH2FlagEndStream, 1, Bytes("678"))}));
  EXPECT_EQ(post->ToBytes(), "12345678");
  EXPECT_EQ(done, Strings{"POST 8"});
  EXPECT_EQ(rd.Log, (Strings{"data 678", "request s=1 678"}));  // without content-length: accepted

  // content-length is checked over its whole value, only when present.
  const struct {
    const char* length;
    const char* body;
    bool refused;
  } rows[] = {{"10", "123456789", true}, {"9", "123456789", false}, {"12345678901", "x", true}, {" 1 ", "x", false}};
  for (const auto& r : rows) {
    Reader one;
    const std::string cl = std::string("content-length: ") + r.length;
    const TBytes wire = Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders, 1, Request(one.Enc, "POST", {cl.c_str()})),
                             Frame(h2ftDATA, kH2FlagEndStream, 1, Bytes(r.body))});
    if (!r.refused) {
      one.Feed(wire);
      EXPECT_EQ(one.Log.back(), std::string("request s=1 ") + r.body);
      continue;
    }
    const H2Error e = ErrorOf([&] { one.Feed(wire); });
    EXPECT_EQ(e.message, "CONTENT-LENGTH is not equal the DATA frame payload length") << r.length;
    EXPECT_EQ(e.response, h2errRST_STREAM);
    EXPECT_EQ(e.stream, 1u);
  }
}

// The stream rules: which frame on which stream is refused, with which code,
// and what only ends the stream.
TEST(H2StreamRead, StreamRules) {
  const auto GO = h2errGO_AWAY;
  const auto RST = h2errRST_STREAM;
  // Blocks of fresh encoders refer to no dynamic entry: each row's reader decodes them.
  TjxoHTTP2_HPACK encGet, encPost;
  const TBytes get = Request(encGet, "GET");
  const TBytes post = Request(encPost, "POST");
  const uint8_t EH = kH2FlagEndHeaders, ES = kH2FlagEndStream;
  const struct {
    const char* what;
    TBytes before;
    TBytes frame;
    Th2ErrorCodes code;  // NO_ERROR: accepted
    Th2ErrorResponse response;
    uint32_t stream;
    const char* message;
  } rows[] = {
      {"HEADERS on an even stream", {}, Frame(h2ftHEADERS, EH | ES, 2, get), h2erPROTOCOL_ERROR, GO, 0,
       "Received Stream Identifier is Even."},
      {"DATA on an idle stream", {}, Frame(h2ftDATA, 0, 1, Bytes("x")), h2erPROTOCOL_ERROR, GO, 0,
       "Idle Stream only accepts HEADERS or PUSHPROMISE frames."},
      {"WINDOW_UPDATE on an idle stream", {}, Frame(h2ftWINDOW_UPDATE, 0, 1, U32(1)), h2erPROTOCOL_ERROR, GO, 0,
       nullptr},
      {"RST_STREAM on an idle stream", {}, Frame(h2ftRST_STREAM, 0, 1, U32(0)), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"PRIORITY on an idle stream", {}, Frame(h2ftPRIORITY, 0, 9, Cat({U32(1), {16}})), h2erNO_ERROR, GO, 0,
       nullptr},
      {"DATA after END_STREAM", Frame(h2ftHEADERS, EH | ES, 1, get), Frame(h2ftDATA, 0, 1, Bytes("x")),
       h2erSTREAM_CLOSED, RST, 1, "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames."},
      {"DATA on a stream reset before", Cat({Frame(h2ftHEADERS, EH, 1, post), Frame(h2ftRST_STREAM, 0, 1, U32(8))}),
       Frame(h2ftDATA, 0, 1, Bytes("x")), h2erSTREAM_CLOSED, RST, 1, "DATA FRAME: Stream Identifier already closed."},
      {"WINDOW_UPDATE on a stream reset before",
       Cat({Frame(h2ftHEADERS, EH, 1, post), Frame(h2ftRST_STREAM, 0, 1, U32(8))}),
       Frame(h2ftWINDOW_UPDATE, 0, 1, U32(1)), h2erNO_ERROR, GO, 0, nullptr},
      {"a second HEADERS (trailers)",
       Cat({Frame(h2ftHEADERS, EH, 1, post), Frame(h2ftRST_STREAM, 0, 1, U32(8)), Frame(h2ftHEADERS, EH, 3, post)}),
       Frame(h2ftHEADERS, EH, 3, get), h2erPROTOCOL_ERROR, RST, 3,
       "HEADER Frame cannot be received after receive EndHeaders = True."},
      {"PUSH_PROMISE from a client", Frame(h2ftHEADERS, EH, 1, post), Frame(h2ftPUSH_PROMISE, EH, 1, U32(2)),
       h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"PRIORITY depending on itself", {}, Frame(h2ftPRIORITY, 0, 3, Cat({U32(3), {16}})), h2erPROTOCOL_ERROR, RST, 3,
       "Stream cannot depends on itself."},
  };
  for (const auto& r : rows) {
    Reader rd;
    rd.Feed(r.before);
    if (r.code == h2erNO_ERROR) {
      EXPECT_NO_THROW(rd.Feed(r.frame)) << r.what;
      continue;
    }
    ExpectH2Error(ErrorOf([&] { rd.Feed(r.frame); }), r.code, r.response, r.stream, r.message, r.what);
  }
}

// Only open streams count; one over the limit is refused alone.
TEST(H2StreamRead, ConcurrencyLimit) {
  Reader rd;
  rd.F.MaxConcurrentStreams = 1;
  rd.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, 1, Request(rd.Enc, "GET")));
  const H2Error e =
      ErrorOf([&] { rd.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, 3, Request(rd.Enc, "GET"))); });
  EXPECT_EQ(e.code, h2erREFUSED_STREAM);
  EXPECT_EQ(e.response, h2errRST_STREAM);
  EXPECT_EQ(e.message, "CONCURRENT STREAM limit has been exceeded.");
  rd.F.StreamWritten(1, h2ftHEADERS, true);
  rd.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagEndStream, 5, Request(rd.Enc, "GET")));
  EXPECT_EQ(rd.F.Streams().ConcurrentStreams(), 1u);
  EXPECT_EQ(rd.Log.back(), "request s=5 ");
}

// The receive windows are granted back as they are used, so an upload of any
// size goes on; a peer that overruns the connection window is refused.
TEST(H2StreamRead, ReceiveWindows) {
  Reader rd;
  rd.F.MaxBufferedBodySize = 270000;
  rd.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders, 1, Request(rd.Enc, "POST")));
  const TBytes chunk(16384, 'z');
  for (int i = 0; i < 16; ++i) rd.Feed(Frame(h2ftDATA, 0, 1, chunk));
  std::map<uint32_t, uint64_t> granted;
  for (const TBytes& call : rd.Out.calls)
    for (size_t at = 0; at + 13 <= call.size(); at += 13) {
      ASSERT_EQ(call[at + 3], h2ftWINDOW_UPDATE);
      granted[uint32_t(call[at + 8])] += uint32_t(call[at + 9]) << 24 | uint32_t(call[at + 10]) << 16 |
                                         uint32_t(call[at + 11]) << 8 | call[at + 12];
    }
  // What was granted is what was used, never more.
  EXPECT_EQ(granted[0], 16u * 16384);
  EXPECT_EQ(granted[1], 16u * 16384);
  EXPECT_EQ(rd.F.ReadWindowSize(), 65535);
  // Past the body bound the stream is reset, and nothing more than the window may come.
  const H2Error big = ErrorOf([&] { rd.Feed(Frame(h2ftDATA, 0, 1, chunk)); });
  EXPECT_EQ(big.code, h2erCANCEL);
  EXPECT_EQ(big.response, h2errRST_STREAM);
  Reader flood;
  flood.F.OnWriteBytes = [](TjxoHTTP2_Frame_Base&, std::span<const uint8_t>) {};
  flood.F.MaxFrameSize = 1 << 20;
  flood.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders, 1, Request(flood.Enc, "POST")));
  const H2Error over = ErrorOf([&] { flood.Feed(Frame(h2ftDATA, 0, 1, TBytes(65536))); });
  EXPECT_EQ(over.code, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(over.response, h2errGO_AWAY);
}

// --- the send queue ---

struct Queue {
  explicit Queue(uint32_t aInitialWindow = 65535) {
    W.OnWriteBytes = Out.Sink();
    W.OnWriteStreamEnd = [this](TjxoHTTP2_Frame&, uint32_t id) { Ended.push_back(id); };
    if (aInitialWindow != 65535) W.SetWriteDataFramesInitialWindowSize(aInitialWindow);
  }
  void Send(uint32_t aStream, size_t aSize, bool aEnd = true) {
    TjxoHTTP2_Frame_Data& d = W.Frame_Data();
    d.Clear();
    d.StreamIdentifier = aStream;
    d.Data = TBytes(aSize, uint8_t('a' + aStream));
    d.EndStream = aEnd;
    d.WriteBytes();
  }
  // DATA octets written per stream so far.
  std::map<uint32_t, size_t> Sent() const {
    std::map<uint32_t, size_t> out;
    const TBytes all = Out.All();
    for (size_t at = 0; at + 9 <= all.size();) {
      const size_t n = size_t(all[at]) << 16 | size_t(all[at + 1]) << 8 | all[at + 2];
      out[uint32_t(all[at + 8])] += n;
      at += 9 + n;
    }
    return out;
  }
  TjxoHTTP2_Frame W{h2frServerWrite};
  WriteLog Out;
  std::vector<uint32_t> Ended;
};

TEST(H2SendQueue, WindowOfZeroWaitsForWindowUpdate) {
  Queue q(0);
  q.Send(1, 1000);
  q.Send(3, 0);  // an empty body's END_STREAM needs no window
  EXPECT_EQ(q.Sent(), (std::map<uint32_t, size_t>{{3, 0}}));
  EXPECT_EQ(q.Ended, std::vector<uint32_t>{3});
  q.W.SetWriteDataFramesWindowSize(1, 600);
  EXPECT_EQ(q.Sent()[1], 600u);
  q.W.SetWriteDataFramesWindowSize(1, 1000);
  EXPECT_EQ(q.Sent()[1], 1000u);
  EXPECT_EQ(q.Ended, (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(q.W.WriteDataFrames().Count(), 0u);
}

// Two streams share the connection window; a connection WINDOW_UPDATE moves
// only that window; a blocked stream holds up no other.
TEST(H2SendQueue, StreamAndConnectionWindows) {
  Queue q;
  q.Send(1, 60000);
  q.Send(3, 70000);
  auto sent = q.Sent();
  EXPECT_EQ(sent[1], 60000u);
  EXPECT_EQ(sent[3], 5535u);  // what the connection window had left
  EXPECT_EQ(q.W.WriteDataFrames().ConnectionWindowSize, 0);
  q.W.SetWriteDataFramesWindowSize(0, 100000);
  EXPECT_EQ(q.Sent()[3], 65535u);  // now the stream's own window stops it
  EXPECT_EQ(q.W.WriteDataFrames().StreamWindowSize(3), 0);
  EXPECT_EQ(q.W.WriteDataFrames().ConnectionWindowSize, 40000);
  q.Send(5, 100);
  EXPECT_EQ(q.Sent()[5], 100u);  // stream 3 waits; stream 5 is not held up
  q.W.SetWriteDataFramesWindowSize(3, 4465);
  EXPECT_EQ(q.Sent()[3], 70000u);
  EXPECT_EQ(q.Ended, (std::vector<uint32_t>{1, 5, 3}));
}

// A body written whole without END_STREAM uses up its stream's window: the
// stream's next body gets only what is left.
TEST(H2SendQueue, StreamWindowOutlivesABodyWithoutEnd) {
  Queue q(1500);
  q.Send(1, 1000, false);
  EXPECT_EQ(q.W.WriteDataFrames().StreamWindowSize(1), 500);
  q.Send(1, 1000);
  EXPECT_EQ(q.Sent()[1], 1500u);
  EXPECT_TRUE(q.Ended.empty());
  q.W.SetWriteDataFramesWindowSize(1, 500);
  EXPECT_EQ(q.Sent()[1], 2000u);
  EXPECT_EQ(q.Ended, std::vector<uint32_t>{1});
}

TEST(H2SendQueue, InitialWindowChangesByTheDifference) {
  Queue q;
  q.W.SetWriteDataFramesWindowSize(0, 1000000);
  q.Send(1, 100000);
  EXPECT_EQ(q.Sent()[1], 65535u);
  q.W.SetWriteDataFramesInitialWindowSize(131070);  // 65535 used of 65535: 65535 more now
  EXPECT_EQ(q.Sent()[1], 100000u);
  q.Send(3, 200000);
  EXPECT_EQ(q.Sent()[3], 131070u);
  q.W.SetWriteDataFramesInitialWindowSize(100);  // the window falls below 0
  EXPECT_EQ(q.W.WriteDataFrames().StreamWindowSize(3), 100 - 131070);
  q.W.SetWriteDataFramesWindowSize(3, 131070 - 100 + 50);
  EXPECT_EQ(q.Sent()[3], 131070u + 50);
}

TEST(H2SendQueue, WindowOverflow) {
  Queue q;
  H2Error e = ErrorOf([&] { q.W.SetWriteDataFramesWindowSize(0, 2147483647); });
  EXPECT_EQ(e.code, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(e.response, h2errGO_AWAY);
  EXPECT_EQ(e.message, "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.");
  e = ErrorOf([&] { q.W.SetWriteDataFramesWindowSize(7, 2147483647); });
  EXPECT_EQ(e.code, h2erFLOW_CONTROL_ERROR);
  EXPECT_EQ(e.response, h2errRST_STREAM);
  EXPECT_EQ(e.stream, 7u);
  q.W.SetWriteDataFramesWindowSize(9, 2147483647 - 65535);
  e = ErrorOf([&] { q.W.SetWriteDataFramesInitialWindowSize(65536); });
  EXPECT_EQ(e.response, h2errGO_AWAY);
}

}  // namespace
