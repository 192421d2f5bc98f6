/*
 * Raw bytes go through FeedAndRead into the connection of a fresh Recorder, and the tests compare
 * the events that come out, the bytes taken from its output and its state afterwards. The result
 * must not depend on where a read splits the input, so several tests repeat the same bytes with
 * different chunk sizes. ProtocolErrors() is a table shared by two tests, one with exceptions
 * raised and one with them turned off. Settings such as ValidateUTF8 must be in place before the
 * bytes they govern are fed. The last tests leave RFC 6455 framing for Hixie-76 frames and raw TCP
 * delimiters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ws_test_util.h"

using namespace wstest;

namespace {

// The single hex strings of RFC 6455 section 5.7 from the vector file.
std::vector<std::string> RfcHexLines() {
  // A file that cannot be opened is not reported here: the loop never runs, the result is empty,
  // and the caller's size check fails.
  std::ifstream f(std::string(JXO_TEST_DATA_DIR) + "/rfc6455.txt");
  std::string line;
  std::vector<std::string> out;
  bool in = false;
  while (std::getline(f, line)) {
    if (line.find("Single hex strings") != std::string::npos) {
      in = true;
      continue;
    }
    if (!in) continue;
    // The section ends at the first empty line or the first one holding "||", so later parts of
    // the file are not taken for vectors.
    if (line.find("||") != std::string::npos || line.empty()) break;
    std::string joined;
    std::smatch m;
    std::string rest = line;
    // Takes runs of four or more lowercase hex digits and joins those of one line, which skips
    // shorter groups: "ab 8105 48656c" gives "810548656c".
    while (std::regex_search(rest, m, std::regex("[0-9a-f]{4,}"))) {
      joined += m.str();
      // The match refers into rest, so its text has to be appended before rest is replaced.
      rest = m.suffix();
    }
    out.push_back(joined);
  }
  return out;
}

TEST(Reader, Rfc6455Section57VectorsAtEveryChunkSize) {
  const auto lines = RfcHexLines();
  // The table below indexes into lines, so a short result must stop the test here.
  ASSERT_EQ(lines.size(), 5u);
  struct Case {
    std::string bytes;
    bool maskRequired;
    std::vector<std::string> events;
    std::string reply;  // hex of what we write back
  };
  // 256 bytes (0x0100) go out with the 16-bit length form. 65536 (0x10000) is the first length
  // that no longer fits it and needs the 64-bit form.
  std::string bin256(256, '\x5a'), bin64k(65536, '\xa5');
  std::vector<Case> cases = {
      {Hex(lines[0]), false, {"msg:Hello"}, ""},
      {Hex(lines[1]), true, {"msg:Hello"}, ""},
      {Hex(lines[2]), false, {"msg:Hello"}, ""},
      {Hex(lines[3]), false, {}, "8a0548656c6c6f"},  // ping answered with its payload
      {Hex("827e0100") + bin256, false, {"bin:" + ToHex(bin256)}, ""},
      {Hex("827f0000000000010000") + bin64k, false, {"bin:" + ToHex(bin64k)}, ""},
  };
  for (const auto& c : cases) {
    // A chunk of 1 splits headers as well as payloads, 1000 splits just the large frames, and the
    // full size delivers everything in one piece.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(1000), c.bytes.size()}) {
      Recorder r;
      r.conn->FeedAndRead(c.bytes, chunk, c.maskRequired);
      EXPECT_EQ(r.events, c.events) << ToHex(c.bytes.substr(0, 12)) << " chunk " << chunk;
      EXPECT_EQ(ToHex(Str(r.conn->TakeOutput())), c.reply);
      EXPECT_FALSE(r.conn->Disconnected());
    }
  }
}

TEST(Reader, MixedStreamGivesSameEventsWhateverTheChunking) {
  // Masked fragmented text with a ping between its frames, a 300-byte binary in
  // the 64-bit length form, a multi-byte text split across fragments, a pong.
  std::string in;
  in += Frame(0x01, "Hel", kKey);
  in += Frame(0x89, "p1", kKey);
  in += Frame(0x80, "lo", kKey);
  std::string b300(300, '\x01');
  in += Hex("82ff0000000000000" "12c") + std::string(kKey, 4);
  // The header above was written by hand, so the payload is masked by hand too: byte i is XORed
  // with key byte i % 4, for instance byte 5 with kKey[1].
  for (size_t i = 0; i < b300.size(); ++i) in.push_back(char(b300[i] ^ kKey[i % 4]));
  in += Frame(0x01, "\xce\xba\xe1", kKey);
  in += Frame(0x80, "\xbd\xb9", kKey);
  in += Frame(0x8A, "zz", kKey);

  Recorder whole;
  // With validation on, the fragment ending in \xe1 holds an unfinished character. The check has
  // to carry over to \xbd\xb9 in the next frame rather than fail at the frame's end.
  whole.conn->ValidateUTF8 = true;
  whole.conn->FeedAndRead(in, 0, true);
  ASSERT_EQ(whole.events,
            (std::vector<std::string>{"msg:Hello", "bin:" + ToHex(b300), "msg:\xce\xba\xe1\xbd\xb9"}));
  const auto wholeOut = whole.conn->TakeOutput();
  // One pong of two bytes, "p1", and nothing else: the peer's own pong "zz" gets no answer.
  EXPECT_EQ(ToHex(Str(wholeOut)), "8a027031");
  for (size_t chunk = 1; chunk < in.size(); ++chunk) {
    Recorder r;
    r.conn->ValidateUTF8 = true;
    r.conn->FeedAndRead(in, chunk, true);
    // ASSERT ends the test at the first chunk size that differs instead of repeating the failure
    // for the hundreds that follow.
    ASSERT_EQ(r.events, whole.events) << "chunk " << chunk;
    ASSERT_EQ(r.conn->TakeOutput(), wholeOut) << "chunk " << chunk;
    ASSERT_FALSE(r.conn->Disconnected());
  }
}

// text is expected both as the exception's message and in MsgError; code is the one sent in the
// close frame.
struct ErrorCase {
  std::string name;
  std::string bytes;
  bool maskRequired;
  std::string text;
  int code;
};

// The inputs are kept short so that one rule fails in each. c10161 sets RSV1 on a one-byte text,
// and 880203e7 is a close with code 0x03e7 = 999. The oversize frame announces 0x100000000 bytes
// and carries none, so it must be refused from its header. In "text after ping" the ping in
// between must not end the open message.
std::vector<ErrorCase> ProtocolErrors() {
  return {
      {"continuation without message", Hex("8000"), false, "Unfragmented message after continuation frame with FIN", 1002},
      {"text inside fragmented", Hex("010161") + Hex("810162"), false,
       "OpCode error, received opText after Continuation not finished", 1002},
      {"text after ping inside fragmented", Hex("010161") + Hex("8900") + Hex("810162"), false,
       "OpCode error, received opText after Continuation not finished", 1002},
      {"binary inside fragmented", Hex("010161") + Hex("820162"), false,
       "OpCode error, received opBinary after Continuation not finished", 1002},
      {"reserved opcode", Hex("8300"), false, "Invalid Control OptCode", 1002},
      {"rsv without extension", Hex("c10161"), false, "Invalid value of RSV while no Extension Negotiated", 1002},
      {"rsv on continuation", Hex("010161") + Hex("a00162"), false,
       "Invalid value of RSV while no Extension Negotiated", 1002},
      {"fragmented control", Hex("0900"), false, "Control Message must not be fragmented", 1002},
      {"unmasked on server", Hex("810548656c6c6f"), true, "Message is not masked", 1002},
      {"ping with 16-bit length", Hex("897e007e") + std::string(126, 'a'), false,
       "Control frames are only allowed to have payload up to and including 125 octets", 1002},
      {"close payload of one byte", Hex("880103"), false, "Invalid Payload length for close code", 1002},
      {"close code 999", Hex("880203e7"), false, "Invalid close code", 1002},
      {"close code 1005 with reason", Hex("880403ed6869"), false, "Invalid close code", 1002},
      {"64-bit length with top bit", Hex("827f8000000000000001") + "x", false, "Invalid payload length", 1002},
      {"frame over the maximum", Hex("827f0000000100000000"), false, "Message too big", 1009},
      {"invalid UTF-8", Hex("8102c080"), false, "Invalid UTF8 message", 1007},
      // A fragmented text fails at its first invalid fragment, not at its end.
      {"invalid UTF-8 in a first fragment", Hex("0102c080"), false, "Invalid UTF8 message", 1007},
      {"UTF-8 sequence broken across fragments", Hex("0101ce") + Hex("000141"), false, "Invalid UTF8 message", 1007},
      {"invalid UTF-8 in close reason", Hex("880403e8c080"), false, "Invalid UTF8 message", 1007},
  };
}

TEST(Reader, ProtocolErrorTableClosesWithCodeAndRaises) {
  for (const auto& c : ProtocolErrors()) {
    for (size_t chunk : {size_t(1), c.bytes.size()}) {
      Recorder r;
      // Needed by the 1007 rows; the others fail on framing or close codes with or without it.
      r.conn->ValidateUTF8 = true;
      std::string raised;
      try {
        r.conn->FeedAndRead(c.bytes, chunk, c.maskRequired);
      } catch (const TjxoWSException& e) {
        raised = e.what();
      }
      // raised stays empty when nothing was thrown, so a missing exception shows up here as a
      // wrong text.
      EXPECT_EQ(raised, c.text) << c.name;
      const auto frames = ParseFrames(r.conn->TakeOutput());
      ASSERT_FALSE(frames.empty()) << c.name;
      // The close must be the last frame, not the sole one: the row with a ping gets its pong
      // first.
      EXPECT_EQ(frames.back().b0, 0x88) << c.name;
      // The code is sent high byte first, 03 ea being 1002. The casts keep bytes from 0x80 up from
      // turning negative where char is signed.
      const int code = (uint8_t(frames.back().payload[0]) << 8) | uint8_t(frames.back().payload[1]);
      EXPECT_EQ(code, c.code) << c.name;
      EXPECT_TRUE(r.conn->Disconnected());
      // The disconnect must be reported once, although the error is both answered and raised.
      EXPECT_EQ(r.conn->PeerDisconnects(), 1) << c.name;
    }
  }
}

TEST(Reader, WithoutRaisingErrorsStillEndTheConnection) {
  for (const auto& c : ProtocolErrors()) {
    Recorder r;
    r.conn->ValidateUTF8 = true;
    r.conn->RaiseDisconnectExceptions = false;
    EXPECT_NO_THROW(r.conn->FeedAndRead(c.bytes, 0, c.maskRequired)) << c.name;
    EXPECT_TRUE(r.conn->Disconnected()) << c.name;
    // With exceptions off, MsgError is where the caller still finds the reason.
    EXPECT_EQ(r.conn->MsgError, c.text) << c.name;
  }
}

TEST(Reader, OversizeMessageRefusedBeforeAnyPayloadIsStored) {
  Recorder r;
  r.conn->MaxMessageSize = 100;
  // Two fragments of 60 bytes each: the second one would pass the limit.
  std::string in = Frame(0x02, std::string(60, 'a')) + Frame(0x80, std::string(60, 'b')).substr(0, 2);
  // 60 + 60 passes 100. The second frame is cut to its two header bytes, so the refusal can come
  // from the announced length alone.
  EXPECT_THROW(r.conn->FeedAndRead(in, 0, false), TjxoWSException);
  EXPECT_EQ(r.conn->MsgError, "Message too big");
  EXPECT_TRUE(r.events.empty());
}

// The table sits on the edges of the accepted codes: 1000, 1001, 1003, 1007, 1011 and 1012 pass,
// while 999, 1004 to 1006 and 1015 fail. Of the higher ones 3000 and 4999 pass, 2999 and 5000
// fail. A close without a code is valid as well.
TEST(Reader, CloseCodesAreJudgedAndAlwaysAnsweredWith1000) {
  struct Case {
    std::string payloadHex;
    bool valid;
  } cases[] = {
      {"", true},       {"03e8", true},  {"03e9", true},  {"03eb", true},  {"03ef", true},  {"03f3", true},
      {"03f4", true},   {"0bb8", true},  {"1387", true},  {"03e7", false}, {"03ec", false}, {"03ed", false},
      {"03ee", false},  {"03f7", false}, {"0bb7", false}, {"1388", false}, {"0000", false},
  };
  for (const auto& c : cases) {
    for (bool clean : {true, false}) {
      Recorder r;
      r.conn->CleanDisconnect = clean;
      r.conn->RaiseDisconnectExceptions = false;
      r.conn->FeedAndRead(Frame(0x88, Hex(c.payloadHex), kKey), 1, true);
      const auto frames = ParseFrames(r.conn->TakeOutput());
      if (c.valid) {
        // A received close is answered even when CleanDisconnect is off.
        ASSERT_EQ(frames.size(), 1u) << c.payloadHex;
        EXPECT_EQ(ToHex(frames[0].payload), "03e8") << c.payloadHex;
        // CloseCode() keeps what the peer sent, so 03e9 reads as 1001 although the reply says
        // 1000. An empty payload reads as 0.
        EXPECT_EQ(r.conn->CloseCode(), c.payloadHex.empty() ? 0 : std::stoi(c.payloadHex, nullptr, 16));
      } else if (clean) {
        // A bad code is answered with 03ea, 1002, when CleanDisconnect is on. With it off, this
        // test checks just that the connection ended.
        ASSERT_EQ(frames.size(), 1u) << c.payloadHex;
        EXPECT_EQ(ToHex(frames[0].payload), "03ea") << c.payloadHex;
      }
      EXPECT_TRUE(r.conn->Disconnected());
    }
  }
  Recorder r;
  r.conn->FeedAndRead(Frame(0x88, Hex("03e9") + "bye", kKey), 0, true);
  EXPECT_EQ(r.conn->CloseCode(), 1001);
  EXPECT_EQ(r.conn->CloseReason(), "bye");
  // The reply carries two bytes, the code 1000; the peer's reason is kept but not echoed.
  EXPECT_EQ(ToHex(Str(r.conn->TakeOutput())), "880203e8");
}

TEST(Reader, FragmentDeliveryModes) {
  const std::string in = Frame(0x01, "Hel") + Frame(0x89, "p") + Frame(0x00, "lo") + Frame(0x80, "!");
  struct Case {
    // frgOnlyFragmented hands over each fragment by itself. frgAll hands over the text gathered so
    // far, "Hel", "Hello", "Hello!", and then the whole message too. The second number in an event
    // falls to 0 with the last fragment.
    TwsFragmentedMessages mode;
    std::vector<std::string> events;
  } cases[] = {
      {frgOnlyBuffer, {"msg:Hello!"}},
      {frgOnlyFragmented, {"frag:1:1:Hel", "frag:1:1:lo", "frag:1:0:!"}},
      {frgAll, {"frag:1:1:Hel", "frag:1:1:Hello", "frag:1:0:Hello!", "msg:Hello!"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), in.size()}) {
      Recorder r;
      r.conn->FragmentedMessages = c.mode;
      r.conn->FeedAndRead(in, chunk, false);
      EXPECT_EQ(r.events, c.events) << int(c.mode);
      EXPECT_EQ(ToHex(Str(r.conn->TakeOutput())), "8a0170");  // the ping answered at once
      // The message is over: a continuation now has nothing to continue.
      r.conn->RaiseDisconnectExceptions = false;
      r.conn->FeedAndRead(Frame(0x80, "x"), 0, false);
      EXPECT_EQ(r.conn->MsgError, "Unfragmented message after continuation frame with FIN") << int(c.mode);
    }
  }
}

TEST(Reader, Utf8ValidationOnAndOff) {
  Recorder on;
  on.conn->ValidateUTF8 = true;
  on.conn->FeedAndRead(Frame(0x81, Hex("cebae1bdb9cf83cebcceb5")) + Frame(0x81, Hex("41f4")), 0, false);
  EXPECT_EQ(on.events.size(), 2u);
  EXPECT_FALSE(on.conn->Disconnected());

  // Off: invalid bytes never travel on as UTF-8 text.
  Recorder off;
  off.conn->FeedAndRead(Frame(0x81, Hex("41eda080")), 0, false);
  // ed a0 80 encodes a surrogate, which UTF-8 does not allow. Each of its three bytes becomes one
  // U+FFFD (ef bf bd), and the connection stays open.
  EXPECT_EQ(off.events, (std::vector<std::string>{"msg:A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_FALSE(off.conn->Disconnected());
}

TEST(Reader, PongsMatchPingsAndUnsolicitedOnesAreHarmless) {
  Recorder r;
  r.conn->Ping("a");
  r.conn->Ping("b");
  // Sending b does not replace a; both wait for an answer.
  EXPECT_EQ(r.conn->PendingPings(), 2u);
  r.conn->FeedAndRead(Frame(0x8A, "zz"), 0, false);  // matches nothing
  EXPECT_FALSE(r.conn->Disconnected());
  EXPECT_EQ(r.conn->PendingPings(), 2u);
  r.conn->FeedAndRead(Frame(0x8A, "b"), 0, false);   // answers b and the older a
  EXPECT_EQ(r.conn->Pong(), "b");
  EXPECT_EQ(r.conn->PendingPings(), 0u);
  EXPECT_NE(r.conn->LastPong, 0);
}

TEST(Reader, UnmaskedZeroExtendedLengthDropsSilently) {
  Recorder r;
  // A text frame in the 16-bit length form with length 0. Unlike the errors in the table it raises
  // nothing and sends no close frame.
  r.conn->FeedAndRead(Hex("817e0000"), 0, false);
  EXPECT_TRUE(r.conn->Disconnected());
  EXPECT_TRUE(r.conn->TakeOutput().empty());
}

TEST(Reader, FailedReadReachesTheOwner) {
  Recorder r;
  r.conn->FailReadAt = 1;  // the frame is taken from the input in one read
  // The failure passes through FeedAndRead to its caller, and the frame being read is not
  // delivered.
  EXPECT_THROW(r.conn->FeedAndRead(Frame(0x81, "Hello"), 0, false), std::runtime_error);
  EXPECT_TRUE(r.events.empty());
}

TEST(Reader, Hixie76FramesAndClosingHandshakeSplitAcrossReads) {
  Recorder r;
  r.conn->Specification = spHixie76;
  r.conn->SetTransport(trpHixie76);
  r.conn->FeedAndRead(Hex("00") + "hi" + Hex("ff") + "junk" + Hex("00") + "yo" + Hex("ff"), 1, false);
  // Text stands between 00 and ff with no length or mask. Bytes outside such a pair, here "junk",
  // are dropped without disturbing the next frame.
  EXPECT_EQ(r.events, (std::vector<std::string>{"msg:hi", "msg:yo"}));
  // 0xFF now, 0x00 in a later read: still the closing handshake.
  r.conn->FeedAndRead(Hex("ff"), 0, false);
  // A lone ff is not answered yet, since the closing handshake needs the 00 after it. The
  // connection has to remember it between reads.
  EXPECT_TRUE(r.conn->TakeOutput().empty());
  r.conn->FeedAndRead(Hex("00"), 0, false);
  EXPECT_EQ(ToHex(Str(r.conn->TakeOutput())), "ff00");
}

TEST(Reader, RawTcpEndOfFrameScanning) {
  const std::string crlf = "\r\n";
  struct Case {
    // eofScanAllBytes cuts at each delimiter, even one split between reads, and keeps the
    // unfinished "c" back. eofScanLatestBytes looks at the end of the data, so "a\r\nb" waits and
    // goes out whole once "\r\n" arrives. eofScanNone makes each read a message. Delivered
    // messages keep their delimiter.
    TtcpEOFScanBuffer mode;
    std::vector<std::string> reads;
    std::vector<std::string> events;
  } cases[] = {
      {eofScanAllBytes, {"a\r\nb\r\nc"}, {"bin:" + ToHex("a\r\n"), "bin:" + ToHex("b\r\n")}},
      {eofScanAllBytes, {"a\r", "\nb"}, {"bin:" + ToHex("a\r\n")}},
      {eofScanLatestBytes, {"a\r\nb\r\nc"}, {}},
      {eofScanLatestBytes, {"a\r\nb", "\r\n"}, {"bin:" + ToHex("a\r\nb\r\n")}},
      {eofScanNone, {"ab", "c"}, {"bin:" + ToHex("ab"), "bin:" + ToHex("c")}},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.conn->SetTransport(trpTCP);
    // The two calls build one delimiter in the order given, 13 then 10, so a CR by itself ends
    // nothing.
    r.conn->AddTCPEndOfFrame(13);
    r.conn->AddTCPEndOfFrame(10);
    r.conn->SetTCPEndOfFrameScanBuffer(c.mode);
    // Each string is a read of its own on the same connection, so bytes left over from one are
    // still there for the next.
    for (const auto& read : c.reads) r.conn->FeedAndRead(read, 0, false);
    EXPECT_EQ(r.events, c.events) << int(c.mode);
  }
  // Without a delimiter every read is a message instead of an endless buffer.
  Recorder r;
  r.conn->SetTransport(trpTCP);
  r.conn->SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
  r.conn->FeedAndRead("xy", 0, false);
  EXPECT_EQ(r.events, (std::vector<std::string>{"bin:" + ToHex("xy")}));
}

}  // namespace
