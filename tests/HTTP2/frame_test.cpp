// The frame layer: the reader at every split, the rules that span frames, the
// table of malformed frames with their error codes, and the writer.
#include <gtest/gtest.h>

#include "frame_test_util.h"

using namespace h2test;

namespace {

// Encodes with a fresh encoder on each call, so the block can refer to nothing but the static
// table and entries it adds itself. That is what lets tests send the same octets on several
// streams, or as the first block of a new reader. Callers slice it as far as octet 5, so a shorter
// request here would break them.
TBytes RequestBlock() {
  TjxoHTTP2_HPACK enc;
  return Block(enc, {":method: GET", ":scheme: https", ":path: /", ":authority: a"});
}

// One SETTINGS entry: a 2-octet identifier and a 4-octet value, both big-endian. Setting(3, 100)
// gives 00 03 00 00 00 64, which the log shows as 000300000064.
TBytes Setting(uint16_t aId, uint32_t aValue) { return Cat({{uint8_t(aId >> 8), uint8_t(aId)}, U32(aValue)}); }

// One of every frame type, a header block cut across CONTINUATION frames and
// an unknown frame between blocks.
TBytes Conversation() {
  // Kept in a variable because the three slices below take iterators from it; separate
  // RequestBlock() calls would pair iterators of different vectors.
  const TBytes block = RequestBlock();
  // A padded DATA payload of 8 octets: the pad length 3, the 4 octets of "body" and 3 octets of
  // padding. The reader must strip both ends, so the log reads "pad=3 body".
  const TBytes padded = Cat({{3}, Bytes("body"), {0, 0, 0}});
  // The order matters. Frame 0x42 comes after the CONTINUATION with END_HEADERS, since inside the
  // block even an unknown type is refused. The cuts at 3 and 5 spread the block over three frames,
  // the middle one 2 octets long.
  return Cat({Frame(h2ftSETTINGS, 0, 0, Setting(3, 100)),
              Frame(h2ftSETTINGS, kH2FlagAck, 0),
              Frame(h2ftHEADERS, 0, 1, TBytes(block.begin(), block.begin() + 3)),
              Frame(h2ftCONTINUATION, 0, 1, TBytes(block.begin() + 3, block.begin() + 5)),
              Frame(h2ftCONTINUATION, kH2FlagEndHeaders, 1, TBytes(block.begin() + 5, block.end())),
              Frame(0x42, 0xFF, 7, Bytes("ignored")),
              Frame(h2ftDATA, kH2FlagPadded | kH2FlagEndStream, 1, padded),
              Frame(h2ftPRIORITY, 0, 3, Cat({U32(0x80000001), {15}})),
              Frame(h2ftWINDOW_UPDATE, 0, 0, U32(0x80000400)),  // reserved bit masked
              Frame(h2ftPING, 0, 0, Bytes("12345678")),
              Frame(h2ftRST_STREAM, 0, 1, U32(h2erCANCEL)),
              Frame(h2ftGOAWAY, 0, 0, Cat({U32(1), U32(h2erNO_ERROR), Bytes("bye")}))});
}

// Twelve frames give eleven lines, as the unknown one leaves none. The CONTINUATION lines precede
// HEADERS because HEADERS is delivered once its block is complete. The ACK has an empty payload
// yet shows 000300000064, the entries left from the SETTINGS before it. The PRIORITY dependency
// 0x80000001 keeps its top bit (2147483649), while the window increment 0x80000400 loses it
// (1024).
const std::vector<std::string> kConversationLog = {
    "SETTINGS s=0 ack=0 000300000064",
    "SETTINGS s=0 ack=1 000300000064",
    "CONTINUATION s=1 end=0",
    "CONTINUATION s=1 end=1",
    "HEADERS s=1 end=0 dep=0 w=0 :method=GET|:scheme=https|:path=/|:authority=a",
    "DATA s=1 end=1 pad=3 body",
    "PRIORITY s=3 dep=2147483649 w=15",
    "WINDOW_UPDATE s=0 inc=1024",
    "PING s=0 ack=0 3132333435363738",
    "RST_STREAM s=1 code=8",
    "GOAWAY s=0 last=1 code=0 bye",
};

// Reads the wire in one call first and stops there if the log is wrong, so that a plain decoding
// fault is not reported again as a fault of splitting.
TEST(H2Reader, EverySplitGivesTheSameFrames) {
  const TBytes wire = Conversation();
  LoggingReader whole;
  whole.Feed(wire);
  const std::vector<std::string>& want = kConversationLog;
  ASSERT_EQ(whole.Log, want);
  // Being back in the header state with an empty buffer shows that GOAWAY, the last frame, was
  // consumed to its final octet.
  EXPECT_EQ(whole.F.ReadState(), h2rsHeader);
  EXPECT_EQ(whole.F.BufferedBytes(), 0u);
  // Runs from 1 to size - 1, so neither piece is empty and the cut falls at every place inside a
  // header, inside a payload and between two frames.
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    // Each cut needs its own reader: the log, the header table and the last stream identifier
    // would otherwise carry over from the previous pass.
    LoggingReader r;
    r.F.ReadBytes(wire.data(), cut);
    r.F.ReadBytes(wire.data() + cut, wire.size() - cut);
    ASSERT_EQ(r.Log, want) << "cut at " << cut;
  }
  // Sizes around the 9-octet frame header: less than a header, exactly one, one octet more, and
  // 17, a header with an 8-octet payload such as PING.
  for (size_t piece : {1, 2, 5, 9, 10, 17}) {
    LoggingReader r;
    r.Feed(wire, piece);
    ASSERT_EQ(r.Log, want) << "pieces of " << piece;
  }
}

TEST(H2Reader, HeaderInTwoPiecesAndEmptyFrameAtOnce) {
  const TBytes ack = Frame(h2ftSETTINGS, kH2FlagAck, 0);
  LoggingReader r;
  // Four of the nine header octets: the reader has to keep them and wait, without delivering
  // anything.
  r.F.ReadBytes(ack.data(), 4);
  EXPECT_EQ(r.F.ReadState(), h2rsHeaderWait);
  EXPECT_TRUE(r.Log.empty());
  // The fifth octet here completes the header. With length 0 there is no payload to wait for, so
  // the frame must be delivered in this same call and not at the next read.
  r.F.ReadBytes(ack.data() + 4, 5);
  // The line ends in a space because no entries follow it: this reader has had no earlier SETTINGS
  // whose entries could remain.
  EXPECT_EQ(r.Log, std::vector<std::string>{"SETTINGS s=0 ack=1 "});
  const TBytes ping = Frame(h2ftPING, 0, 0, Bytes("abcdefgh"));
  // Twelve octets are the 9 of the header and 3 of the 8 in the payload. The frame type is already
  // known at this point, although the event has not fired.
  r.F.ReadBytes(ping.data(), 12);
  EXPECT_EQ(r.F.ReadState(), h2rsPayloadWait);
  EXPECT_EQ(r.F.FrameType(), h2ftPING);
  r.F.ReadBytes(ping.data() + 12, ping.size() - 12);
  EXPECT_EQ(r.Log.size(), 2u);
}

// The rules that span frames, with legal sequences next to the refused ones.
TEST(H2Reader, StreamOrderOnAServer) {
  const TBytes req = RequestBlock();
  LoggingReader r;
  // An upload on stream 1 goes on after stream 3 was opened.
  r.Feed(Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders, 1, req), Frame(h2ftHEADERS, kH2FlagEndHeaders, 3, req),
              Frame(h2ftDATA, 0, 1, Bytes("a")), Frame(h2ftDATA, kH2FlagEndStream, 3, Bytes("b"))}));
  EXPECT_EQ(r.Log.size(), 4u);
  EXPECT_EQ(r.F.LastStreamIdentifierRecv(), 3u);
  // A reserved bit on the identifier is not part of it.
  r.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders, 0x80000005, req));
  EXPECT_EQ(r.Log.back().substr(0, 11), "HEADERS s=5");
  EXPECT_EQ(r.F.LastStreamIdentifierRecv(), 5u);
  // Stream 3 was opened before, but HEADERS below the last identifier, now 5, are refused. DATA on
  // stream 1 after stream 3 was accepted above, so the order rule does not apply to DATA in the
  // same way.
  const H2Error e = ErrorOf([&] { r.Feed(Frame(h2ftHEADERS, kH2FlagEndHeaders, 3, req)); });
  EXPECT_EQ(e.message, "StreamIdentifier is lower than LAST Stream Received.");
}

TEST(H2Reader, UnknownFramesAndHeaderBlocks) {
  const TBytes req = RequestBlock();
  LoggingReader r;
  // Two unknown types, one with a payload and one without, must be skipped by their length;
  // otherwise the HEADERS behind them would be read from the wrong octet.
  r.Feed(Cat({Frame(0xEE, 0, 0, Bytes("x")), Frame(0x0A, 0, 9), Frame(h2ftHEADERS, kH2FlagEndHeaders, 1, req)}));
  EXPECT_EQ(r.Log.size(), 1u);
  EXPECT_FALSE(r.F.InHeaderBlock());
  // Two octets of the block and no END_HEADERS: the block stays open until a CONTINUATION ends it.
  r.Feed(Frame(h2ftHEADERS, 0, 3, TBytes(req.begin(), req.begin() + 2)));
  EXPECT_TRUE(r.F.InHeaderBlock());
  // The unknown frame is even on the block's own stream, 3. It is refused all the same, while the
  // same type was skipped at the start of this test.
  const H2Error e = ErrorOf([&] { r.Feed(Frame(0xEE, 0, 3)); });
  EXPECT_EQ(e.message, "UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  EXPECT_EQ(e.code, h2erPROTOCOL_ERROR);
}

// A stream error leaves the reader at the next frame and the decoder's table in
// step: the refused block's indexed field is used by the next block.
TEST(H2Reader, StreamErrorsKeepTheConnection) {
  // One encoder makes both blocks, as on a real connection: the first puts "x-key: v" into the
  // table and the second refers to it by index.
  TjxoHTTP2_HPACK enc;
  const TBytes first = Block(enc, {":method: GET", ":scheme: https", ":path: /", ":authority: a", "x-key: v"});
  const TBytes second = Block(enc, {":method: GET", ":scheme: https", ":path: /", ":authority: a", "x-key: v"});
  ASSERT_LT(second.size(), first.size());  // the second refers to the table
  LoggingReader r;
  // The priority fields before the block name stream 1 as the dependency, and the frame is sent on
  // stream 1, so it depends on itself. The block behind them is valid and must still be decoded.
  const TBytes selfDependent = Cat({U32(1), {16}, first});
  const TBytes wire = Cat({Frame(h2ftHEADERS, kH2FlagEndHeaders | kH2FlagPriority, 1, selfDependent),
                           Frame(h2ftWINDOW_UPDATE, 0, 1, U32(0)), Frame(h2ftHEADERS, kH2FlagEndHeaders, 3, second)});
  // All three frames go in with one call. The first one throws, which leaves the other two in the
  // reader's buffer.
  H2Error e = ErrorOf([&] { r.Feed(wire); });
  EXPECT_EQ(e.message, "Stream cannot depends on itself.");
  EXPECT_EQ(e.response, h2errRST_STREAM);
  EXPECT_EQ(e.stream, 1u);
  // An empty feed still calls ReadBytes with no octets, and so resumes at the buffered frames.
  // This call reaches the WINDOW_UPDATE with increment 0 and throws; the next one reads the
  // HEADERS of stream 3.
  e = ErrorOf([&] { r.Feed({}); });
  EXPECT_EQ(e.response, h2errRST_STREAM);
  EXPECT_EQ(e.code, h2erPROTOCOL_ERROR);
  r.Feed({});
  // "x-key=v" can be there only if the refused block went through the decoder. The two refused
  // frames leave no line of their own.
  EXPECT_EQ(r.Log, std::vector<std::string>{
                       "HEADERS s=3 end=0 dep=0 w=0 :method=GET|:scheme=https|:path=/|:authority=a|x-key=v"});
}

TEST(H2Reader, SettingsChangeOnlyWhatTheyCarry) {
  LoggingReader r;
  // Identifier 256 is unknown and must not make the frame fail; the entry after it, 8, still has
  // to be applied.
  r.Feed(Frame(h2ftSETTINGS, 0, 0, Cat({Setting(4, 1000), Setting(1, 0), Setting(256, 7), Setting(8, 1)})));
  // A reference to the reader's own settings object, so the later feeds show through it. A copy
  // would hold the values of the first frame.
  TjxoHTTP2_Frame_Settings& s = r.F.Frame_Settings();
  EXPECT_EQ(s.InitialWindowSize, 1000u);
  EXPECT_EQ(s.HeaderTableSize, 0u);
  EXPECT_TRUE(s.EnableConnectProtocol);
  EXPECT_TRUE(s.Carries(4) && s.Carries(1) && s.Carries(8) && !s.Carries(2));
  r.Feed(Frame(h2ftSETTINGS, 0, 0, Setting(2, 0)));
  EXPECT_FALSE(s.EnablePush);
  EXPECT_EQ(s.InitialWindowSize, 1000u);  // not carried this time: unchanged
  // Values last from frame to frame, but Carries tells about the latest frame alone: 2 is now
  // present and 4 is not, though its value of 1000 stays.
  EXPECT_TRUE(s.Carries(2) && !s.Carries(4));
  // An ACK sets the flag and must leave the peer's values as they are, so the table size stays 0.
  r.Feed(Frame(h2ftSETTINGS, kH2FlagAck, 0));
  EXPECT_TRUE(s.ACK);
  EXPECT_EQ(s.HeaderTableSize, 0u);
}

// Every way a frame can be malformed or out of place: the error code, whether
// it ends the connection or the stream, and the text.
TEST(H2Reader, MalformedFrames) {
  const TBytes req = RequestBlock();
  const uint8_t P = kH2FlagPadded, EH = kH2FlagEndHeaders, PR = kH2FlagPriority;
  const auto GO = h2errGO_AWAY;
  const auto RST = h2errRST_STREAM;
  TjxoHTTP2_HPACK enc;
  // Decodes without error but lacks :scheme, so the fault lies in the request and not in the
  // compression. That is why its row expects a stream error where the undecodable blocks expect a
  // connection error.
  const TBytes partial = Block(enc, {":method: GET"});
  // The rows give frame types as numbers: 0 DATA, 1 HEADERS, 2 PRIORITY, 3 RST_STREAM, 4 SETTINGS,
  // 5 PUSH_PROMISE, 6 PING, 7 GOAWAY, 8 WINDOW_UPDATE, 9 CONTINUATION.
  const struct {
    const char* what;
    // PUSH_PROMISE rows use the client role, as a server is the side that sends that frame.
    Th2FrameRole role;
    TBytes before;  // fed first, accepted
    // Many rows sit right at a limit. Payload {3, 0, 0} claims 3 octets of padding where 2 are
    // left after the pad length. Padded HEADERS with priority need 1 + 5 octets, so 5 is too
    // short, and 6 leaves no room for a padding of 1. Enable push 256 has a low octet of 0 and
    // would pass if the value were cut to 8 bits.
    TBytes frame;
    Th2ErrorCodes code;
    Th2ErrorResponse response;
    // 0 in the rows that end the connection; in the rows that reset a stream, the identifier of
    // the refused frame.
    uint32_t stream;
    const char* message;
  } rows[] = {
      // Payloads shorter than their fixed fields and padding.
      {"DATA padded, length 0", h2frServerRead, {}, Frame(0, P, 1), h2erFRAME_SIZE_ERROR, GO, 0, "Frame Size Error."},
      {"DATA pad length = length", h2frServerRead, {}, Frame(0, P, 1, {3, 0, 0}), h2erPROTOCOL_ERROR, GO, 0,
       "Padding Length is invalid."},
      {"HEADERS padded, length 0", h2frServerRead, {}, Frame(1, P | EH, 1), h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"HEADERS priority, length 3", h2frServerRead, {}, Frame(1, PR | EH, 1, {0, 0, 0}), h2erFRAME_SIZE_ERROR, GO, 0,
       nullptr},
      {"HEADERS padded and priority, length 5", h2frServerRead, {}, Frame(1, P | PR | EH, 1, {0, 0, 0, 0, 0}),
       h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"HEADERS padded and priority, padding into the fields", h2frServerRead, {},
       Frame(1, P | PR | EH, 1, {1, 0, 0, 0, 0, 16}), h2erPROTOCOL_ERROR, GO, 0, "Padding Length is invalid."},
      {"PUSH_PROMISE length 3", h2frClientRead, {}, Frame(5, EH, 1, {0, 0, 2}), h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"PUSH_PROMISE padded, length 4", h2frClientRead, {}, Frame(5, P | EH, 1, {0, 0, 0, 2}), h2erFRAME_SIZE_ERROR, GO,
       0, nullptr},
      {"GOAWAY length 7", h2frServerRead, {}, Frame(7, 0, 0, TBytes(7)), h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"WINDOW_UPDATE length 0", h2frServerRead, {}, Frame(8, 0, 0), h2erFRAME_SIZE_ERROR, GO, 0,
       "WINDOW UPDATE FRAME: Payload must be multiple of 4 octets."},
      {"WINDOW_UPDATE length 3", h2frServerRead, {}, Frame(8, 0, 1, {0, 0, 1}), h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"WINDOW_UPDATE increment 0, connection", h2frServerRead, {}, Frame(8, 0, 0, U32(0x80000000)),
       h2erPROTOCOL_ERROR, GO, 0, "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30"},
      {"WINDOW_UPDATE increment 0, stream", h2frServerRead, {}, Frame(8, 0, 5, U32(0)), h2erPROTOCOL_ERROR, RST, 5,
       nullptr},
      {"PRIORITY length 4", h2frServerRead, {}, Frame(2, 0, 3, TBytes(4)), h2erFRAME_SIZE_ERROR, RST, 3,
       "Frame Size Error."},
      {"RST_STREAM length 3", h2frServerRead, {}, Frame(3, 0, 1, TBytes(3)), h2erFRAME_SIZE_ERROR, GO, 0, nullptr},
      {"PING length 7", h2frServerRead, {}, Frame(6, 0, 0, TBytes(7)), h2erFRAME_SIZE_ERROR, GO, 0,
       "PING FRAME: Frame size must be 8 octets."},
      {"SETTINGS length 7", h2frServerRead, {}, Frame(4, 0, 0, TBytes(7)), h2erFRAME_SIZE_ERROR, GO, 0,
       "SETTINGS FRAME: Payload must be multiple of 6 octets."},
      {"SETTINGS ACK with entries", h2frServerRead, {}, Frame(4, 1, 0, Setting(1, 0)), h2erFRAME_SIZE_ERROR, GO, 0,
       "When Settings FRAME has ACK enabled, payload must be empty."},
      {"frame of 16385 octets", h2frServerRead, {}, Frame(0, 0, 1, TBytes(16385)), h2erFRAME_SIZE_ERROR, GO, 0,
       "Frame size greater than MaxFrameSize: 16384"},
      // Setting values.
      {"SETTINGS max frame size 16383", h2frServerRead, {}, Frame(4, 0, 0, Setting(5, 16383)), h2erPROTOCOL_ERROR, GO,
       0, "Invalid Max Frame Size"},
      {"SETTINGS max frame size 2^24", h2frServerRead, {}, Frame(4, 0, 0, Setting(5, 1 << 24)), h2erPROTOCOL_ERROR, GO,
       0, "Invalid Max Frame Size"},
      {"SETTINGS enable push 2", h2frServerRead, {}, Frame(4, 0, 0, Setting(2, 2)), h2erPROTOCOL_ERROR, GO, 0,
       "Invalid value Enable Push"},
      {"SETTINGS enable push 256", h2frServerRead, {}, Frame(4, 0, 0, Setting(2, 256)), h2erPROTOCOL_ERROR, GO, 0,
       "Invalid value Enable Push"},
      {"SETTINGS initial window 2^31", h2frServerRead, {}, Frame(4, 0, 0, Setting(4, 0x80000000)),
       h2erFLOW_CONTROL_ERROR, GO, 0, "Invalid Initial Window Size"},
      // Stream identifiers.
      {"DATA on stream 0", h2frServerRead, {}, Frame(0, 0, 0), h2erPROTOCOL_ERROR, GO, 0,
       "DATA FRAME: Stream Identifier can not be zero."},
      {"HEADERS on stream 0", h2frServerRead, {}, Frame(1, EH, 0, req), h2erPROTOCOL_ERROR, GO, 0,
       "HEADER FRAME: Stream Identifier can not be zero."},
      {"PRIORITY on stream 0", h2frServerRead, {}, Frame(2, 0, 0, TBytes(5)), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"RST_STREAM on stream 0", h2frServerRead, {}, Frame(3, 0, 0, TBytes(4)), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"PUSH_PROMISE on stream 0", h2frClientRead, {}, Frame(5, EH, 0, U32(2)), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"CONTINUATION on stream 0", h2frServerRead, {}, Frame(9, EH, 0), h2erPROTOCOL_ERROR, GO, 0,
       "CONTINUATION FRAME: Stream Identifier can not be zero."},
      {"SETTINGS on stream 1", h2frServerRead, {}, Frame(4, 0, 1), h2erPROTOCOL_ERROR, GO, 0,
       "SETTINGS FRAME: Stream Identifier can not be greater than zero."},
      {"PING on stream 1", h2frServerRead, {}, Frame(6, 0, 1, TBytes(8)), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"GOAWAY on stream 1", h2frServerRead, {}, Frame(7, 0, 1, TBytes(8)), h2erPROTOCOL_ERROR, GO, 0,
       "GO AWAY: Stream Identifier can not be greater than zero."},
      {"server: HEADERS below the last stream", h2frServerRead, Frame(1, EH, 3, req), Frame(1, EH, 1, req),
       h2erPROTOCOL_ERROR, GO, 0, "StreamIdentifier is lower than LAST Stream Received."},
      {"client: first frame on stream 101", h2frClientRead, {}, Frame(0, 0, 101), h2erPROTOCOL_ERROR, GO, 0,
       "StreamIdentifier is Unexpected."},
      // Header blocks.
      {"DATA inside a header block", h2frServerRead, Frame(1, 0, 1, TBytes(req.begin(), req.begin() + 1)),
       Frame(0, 0, 1), h2erPROTOCOL_ERROR, GO, 0,
       "CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION."},
      {"HEADERS inside a header block", h2frServerRead, Frame(1, 0, 1, TBytes(req.begin(), req.begin() + 1)),
       Frame(1, EH, 3, req), h2erPROTOCOL_ERROR, GO, 0, nullptr},
      {"CONTINUATION of another stream", h2frServerRead, Frame(1, 0, 1, TBytes(req.begin(), req.begin() + 1)),
       Frame(9, EH, 3, TBytes(req.begin() + 1, req.end())), h2erPROTOCOL_ERROR, GO, 0,
       "CONTINUATION frame must be on the stream of its header block."},
      {"CONTINUATION after a complete block", h2frServerRead, Frame(1, EH, 1, req), Frame(9, EH, 1),
       h2erPROTOCOL_ERROR, GO, 0, "CONTINUATION frame must be preceded by Frame with no EndHeaders."},
      {"header block that does not decode", h2frServerRead, {}, Frame(1, EH, 1, {0x80}), h2erCOMPRESSION_ERROR, GO, 0,
       "Table Header item not found."},
      {"header block cut inside a field", h2frServerRead, {}, Frame(1, EH, 1, TBytes(req.begin(), req.end() - 1)),
       h2erCOMPRESSION_ERROR, GO, 0, nullptr},
      {"malformed request", h2frServerRead, {}, Frame(1, EH, 1, partial), h2erPROTOCOL_ERROR, RST, 1,
       "PSEUDO-HEADER :scheme not found."},
  };
  for (const auto& r : rows) {
    // Each row runs twice, whole and octet by octet, because the error must not depend on how the
    // octets arrive.
    for (size_t piece : {size_t(0), size_t(1)}) {
      LoggingReader reader(r.role);
      // Outside ErrorOf on purpose: an exception from the preparing frame fails the test and
      // cannot pass for the expected one.
      reader.Feed(r.before, piece);
      ExpectH2Error(ErrorOf([&] { reader.Feed(r.frame, piece); }), r.code, r.response, r.stream, r.message, r.what);
    }
  }
}

TEST(H2Reader, ClosedStream) {
  LoggingReader r;
  // Stream 7 is marked closed by hand without having been opened, so the refusal comes from the
  // closed list alone.
  r.F.AddClosedStream(7);
  EXPECT_TRUE(r.F.IsClosedStream(7));
  EXPECT_EQ(ErrorOf([&] { r.Feed(Frame(h2ftDATA, 0, 7)); }).message, "DATA FRAME: Stream Identifier already closed.");
}

// The checks of a decoded request or response: each refused list is a stream
// error (PROTOCOL_ERROR) with the Part's text.
TEST(H2HeaderBlock, Checks) {
  // Lines in decoded form, "name=value", joined by '|'. The rows append to it, or put a second
  // :path in front to make a duplicate.
  const char* kRequest = ":method=GET|:scheme=https|:path=/|:authority=a";
  const struct {
    // The role decides which pseudo-headers belong: :status is unknown to a server reading a
    // request, and :path to a client reading a response.
    Th2FrameRole role;
    std::string lines;
    const char* message;  // null: accepted
  } rows[] = {
      {h2frServerRead, kRequest, nullptr},
      {h2frServerRead, std::string(kRequest) + "|te=trailers|accept=*/*", nullptr},
      {h2frClientRead, ":status=200|server=x", nullptr},
      {h2frServerRead, std::string(kRequest) + "|x=1|:foo=2", "PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field."},
      {h2frServerRead, std::string(kRequest) + "|connection=close", "CONNECTION HEADER fields are not allowed."},
      {h2frServerRead, std::string(kRequest) + "|upgrade=h2c", "CONNECTION HEADER fields are not allowed."},
      {h2frServerRead, std::string(kRequest) + "|X-Up=1", "HEADER name cannot contain UPPERCASE letters."},
      {h2frServerRead, std::string(kRequest) + "|te=gzip", "TE HEADER must not contain any value other than \"trailers\"."},
      {h2frServerRead, ":method=get|:scheme=https|:path=/|:authority=a", "PSEUDO-HEADER :method value \"get\" is invalid."},
      {h2frServerRead, ":method=GET|:scheme=https|:path=|:authority=a", "PSEUDO-HEADER :path value \"\" is invalid."},
      {h2frClientRead, ":status=2x", "PSEUDO-HEADER :status value \"2x\" is invalid."},
      {h2frServerRead, ":method=GET|:scheme=https|:path=/", "PSEUDO-HEADER :authority not found."},
      {h2frClientRead, "server=x", "PSEUDO-HEADER :status not found."},
      {h2frServerRead, std::string(":path=/|") + kRequest, "PSEUDO-HEADER field cannot be duplicated."},
      {h2frServerRead, std::string(kRequest) + "|:status=200", "PSEUDO-HEADER field is Unknown."},
      {h2frClientRead, ":status=200|:path=/", "PSEUDO-HEADER field is Unknown."},
  };
  for (const auto& r : rows) {
    jxo::plat::StringList list;
    // No name or value in the rows contains '|'; one that did would be split into two lines.
    list.Delimiter = '|';
    list.StrictDelimiter = true;
    list.SetDelimitedText(r.lines);
    if (!r.message) {
      EXPECT_NO_THROW(jxoH2CheckHeaderBlock(list, r.role, 9)) << r.lines;
      continue;
    }
    // The list itself has no stream, so the 9 passed here must come back in the error.
    const H2Error e = ErrorOf([&] { jxoH2CheckHeaderBlock(list, r.role, 9); });
    EXPECT_EQ(e.message, r.message) << r.lines;
    EXPECT_EQ(e.code, h2erPROTOCOL_ERROR);
    EXPECT_EQ(e.response, h2errRST_STREAM);
    EXPECT_EQ(e.stream, 9u);
  }
}

TEST(H2HeaderBlock, Values) {
  TjxoHTTP2_Frame_Headers h(h2frClientRead);
  // The text goes straight into the list, past the block check, so the accessors are tested alone.
  // "Charset" is found despite its capital and loses its quotes, and the length 12345678901 does
  // not fit in 32 bits.
  h.Headers.SetText(":status=302\nlocation=/x\ncontent-type=text/html; Charset=\"utf-8\"\ncontent-length=12345678901\n");
  EXPECT_EQ(h.Status(), 302);
  EXPECT_EQ(h.Location(), "/x");
  EXPECT_EQ(h.Charset(), "utf-8");
  EXPECT_EQ(h.ContentLength(), 12345678901);
  // SetText replaces the whole list, so content-length is now absent and reads as 0. A status that
  // is not a number also reads as 0 and does not throw.
  h.Headers.SetText(":status=abc\n:method=POST\n");
  EXPECT_EQ(h.Status(), 0);
  EXPECT_EQ(h.ContentLength(), 0);
  EXPECT_EQ(h.Method(), "POST");
  TjxoHTTP2_Frame_PushPromise p(h2frClientRead);
  p.Headers.SetText(":method=PATCH\n:path=/p\n");
  // Here Method() gives an enum value, where the HEADERS frame above returns the text itself.
  EXPECT_EQ(p.Method(), h2mePatch);
  EXPECT_EQ(p.URL(), "/p");
  p.Headers.SetText(":method=BREW\n");
  // A method outside the known ones comes back as h2meHead, so that value alone does not prove
  // that the promise said HEAD.
  EXPECT_EQ(p.Method(), h2meHead);
}

}  // namespace
