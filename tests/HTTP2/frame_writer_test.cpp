// The frame writer: payloads cut into frames within a byte limit, padding,
// header blocks longer than one frame, the control frames octet for octet, and
// new stream identifiers. What is written reads back through the reader.
#include <gtest/gtest.h>

#include <limits>

#include "frame_test_util.h"

using namespace h2test;

namespace {

using Strings = std::vector<std::string>;

TBytes Pattern(size_t aSize) {
  TBytes out(aSize);
  for (size_t i = 0; i < aSize; ++i) out[i] = uint8_t(i * 31 + i / 251);
  return out;
}

TEST(H2Writer, DataWithinALimit) {
  WriteLog w;
  TjxoHTTP2_Frame_Data d(h2frServerWrite);
  d.OnWriteBytes = w.Sink();
  d.StreamIdentifier = 1;
  d.EndStream = true;
  d.Data = Pattern(40000);
  EXPECT_EQ(d.WriteData(65535), 40000u);
  EXPECT_EQ(w.Frames(0), (Strings{"0/0/1/16384", "0/0/1/16384", "0/1/1/7232"}));
  EXPECT_TRUE(d.Written());
  EXPECT_EQ(d.WriteData(65535), 0u);  // nothing after the end of the stream
  EXPECT_EQ(w.calls.size(), 1u);

  // Without a limit one call writes one frame; DATA goes on where it stopped.
  d.Clear();
  d.Data = Pattern(40000);
  EXPECT_EQ(d.WriteFrames(h2ftDATA, kH2FlagEndStream, 0, d.Data, 1, 0), 23616u);
  EXPECT_EQ(d.WriteFrames(h2ftDATA, kH2FlagEndStream, -1, d.Data, 1, 0), 7232u);
  EXPECT_EQ(d.WriteData(1000), 1000u);
  EXPECT_EQ(d.Unwritten(), 6232u);
  EXPECT_EQ(d.WriteData(0), 6232u);
  EXPECT_EQ(w.Frames(1), Strings{"0/0/1/16384"});
  EXPECT_EQ(w.Frames(3), Strings{"0/0/1/1000"});
  EXPECT_EQ(w.Frames(4), Strings{"0/1/1/6232"});
  // The frames read back as the payload.
  LoggingReader r;
  r.Feed(Cat({w.calls[1], w.calls[2], w.calls[3], w.calls[4]}));
  std::string data;
  for (const auto& line : r.Log) data += line.substr(line.find("pad=0 ") + 6);
  EXPECT_EQ(data, std::string(d.Data.begin(), d.Data.end()));
}

// Every frame of a padded payload carries its own pad-length octet and
// padding, and the limit counts them.
TEST(H2Writer, PaddedData) {
  WriteLog w;
  TjxoHTTP2_Frame_Data d(h2frClientWrite);
  d.OnWriteBytes = w.Sink();
  d.StreamIdentifier = 3;
  d.EndStream = d.Padded = true;
  d.PadLength = 10;
  d.Data = Pattern(20000);
  EXPECT_EQ(d.WriteData(11), 0u);  // room for padding alone moves nothing
  EXPECT_TRUE(w.calls.empty());
  EXPECT_EQ(d.WriteData(100000), 20000u + 2 * 11);
  EXPECT_EQ(w.Frames(0), (Strings{"0/8/3/16384", "0/9/3/3638"}));
  LoggingReader r;
  r.Feed(w.All(), 7);
  ASSERT_EQ(r.Log.size(), 2u);
  EXPECT_EQ(r.Log[1].substr(0, 24), "DATA s=3 end=1 pad=10 " + std::string(1, char(d.Data[16373])) + char(d.Data[16374]));
  TjxoHTTP2_Frame_Data empty(h2frClientWrite);
  empty.OnWriteBytes = w.Sink();
  empty.StreamIdentifier = 5;
  empty.SetStream(nullptr);
  empty.EndStream = true;
  empty.WriteBytes();
  EXPECT_EQ(w.Frames(1), Strings{"0/1/5/0"});
}

TEST(H2Writer, DataFromAStream) {
  jxo::plat::MemoryStream s("abc");
  s.SetPosition(2);
  TjxoHTTP2_Frame_Data d(h2frServerWrite);
  d.SetStream(&s);
  EXPECT_EQ(d.DataString(), "abc");
  EXPECT_TRUE(d.EndStream);
  d.SetStream(nullptr);
  EXPECT_TRUE(d.Data.empty());
}

// A block longer than one frame goes out as HEADERS then CONTINUATION frames in
// one write; the first frame carries padding and priority; it all reads back.
TEST(H2Writer, LongHeaderBlock) {
  WriteLog w;
  TjxoHTTP2_Frame out(h2frClientWrite);
  out.OnWriteBytes = w.Sink();
  TjxoHTTP2_Frame_Headers& h = out.Frame_Headers();
  h.HPACK().HuffmanStrategy = h2huNever;
  for (const char* l : {":method: POST", ":scheme: https", ":path: /upload", ":authority: example"}) h.Headers.Add(l);
  for (int i = 0; i < 4; ++i) h.Headers.Add("x-big-" + std::to_string(i) + ": " + std::string(9000, char('a' + i)));
  h.EndStream = h.Padded = h.Priority = true;
  h.PadLength = 5;
  h.StreamDependency = 3;
  h.Weight = 7;
  h.WriteBytes();
  ASSERT_EQ(w.calls.size(), 1u);
  const Strings frames = w.Frames(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], "1/41/1/16384");  // END_STREAM, PADDED, PRIORITY; no END_HEADERS
  EXPECT_EQ(frames[1], "9/0/1/16384");
  EXPECT_EQ(frames[2].substr(0, 6), "9/4/1/");
  EXPECT_EQ(h.StreamIdentifier, 1u);
  EXPECT_TRUE(h.EndHeaders);

  LoggingReader r;
  r.Feed(w.All(), 1000);
  ASSERT_EQ(r.Log.size(), 3u);
  std::string want = "HEADERS s=1 end=1 dep=3 w=7 :method=POST|:scheme=https|:path=/upload|:authority=example";
  for (int i = 0; i < 4; ++i) want += "|x-big-" + std::to_string(i) + "=" + std::string(9000, char('a' + i));
  EXPECT_EQ(r.Log[2], want);
}

TEST(H2Writer, NewStreamIdentifiers) {
  WriteLog w;
  TjxoHTTP2_Frame out(h2frServerWrite);
  out.OnWriteBytes = w.Sink();
  TjxoHTTP2_Frame_Headers& h = out.Frame_Headers();
  for (uint32_t want : {1u, 3u, 5u}) {
    h.Clear();
    h.StreamIdentifier = 0;
    h.Headers.Add(":status: 200");
    h.WriteBytes();
    EXPECT_EQ(h.StreamIdentifier, want);
  }
  TjxoHTTP2_StreamIdentifierCounter reading(h2frServerRead);
  EXPECT_EQ(reading.GetNewIdentifier(), 2u);
  EXPECT_EQ(reading.GetNewIdentifier(), 4u);
  EXPECT_EQ(reading.GetNewIdentifier(), 6u);
  reading.LastStreamIdentifier = 2147483646;
  EXPECT_EQ(ErrorOf([&] { reading.GetNewIdentifier(); }).code, h2erNO_ERROR);
}

// The control frames octet for octet (9-octet header, then the payload).
TEST(H2Writer, ControlFrames) {
  WriteLog w;
  TjxoHTTP2_Frame out(h2frServerWrite);
  out.OnWriteBytes = w.Sink();
  auto hexOfLast = [&] { return ToHex(w.calls.back()); };

  TjxoHTTP2_Frame_Settings& s = out.Frame_Settings();
  s.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000000" "04" "00" "00000000");
  s.EnablePush = false;
  s.MaxConcurrentStreams = 100;
  s.WriteBytes();
  EXPECT_EQ(hexOfLast(), "00000c" "04" "00" "00000000" "000200000000" "000300000064");
  s.InitialWindowSize = 1000;
  s.EnableConnectProtocol = true;
  s.HeaderTableSize = 0;
  s.MaxFrameSize = 32768;
  s.MaxHeaderListSize = 8000;
  EXPECT_EQ(ToHex(s.Entries()), "000100000000" "000200000000" "000300000064" "0004000003e8" "000500008000"
                                "000600001f40" "000800000001");
  s.ACK = true;
  s.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000000" "04" "01" "00000000");

  TjxoHTTP2_Frame_Ping& p = out.Frame_Ping();
  p.SetPayLoad(std::span<const uint8_t, 8>(Bytes("abcdefgh").data(), 8));
  p.ACK = true;
  p.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000008" "06" "01" "00000000" "6162636465666768");

  TjxoHTTP2_Frame_GoAway& g = out.Frame_GoAway();
  g.LastStreamid = 5;
  g.ErrorCode = h2erPROTOCOL_ERROR;
  g.AdditionalDebugData = "x";
  g.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000009" "07" "00" "00000000" "00000005" "00000001" "78");
  g.LastStreamid = 0x80000000;  // beyond 31 bits: written as zeros
  g.AdditionalDebugData = std::string(20000, 'd');
  g.WriteBytes();
  EXPECT_EQ(ToHex(w.calls.back()).substr(0, 38), "004000" "07" "00" "00000000" "00000000" "00000001" "6464");

  TjxoHTTP2_Frame_RSTStream& rst = out.Frame_RSTStream();
  rst.StreamIdentifier = 3;
  rst.ErrorCode = h2erREFUSED_STREAM;
  rst.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000004" "03" "00" "00000003" "00000007");

  TjxoHTTP2_Frame_WindowUpdate& wu = out.Frame_WindowUpdate();
  wu.StreamIdentifier = 0;
  wu.WindowSizeIncrement = 65535;
  wu.WriteBytes();
  EXPECT_EQ(hexOfLast(), "000004" "08" "00" "00000000" "0000ffff");

  // PRIORITY and CONTINUATION are never written on their own.
  const size_t calls = w.calls.size();
  out.Frame_Priority().WriteBytes();
  out.Frame_Continuation().WriteBytes();
  EXPECT_EQ(w.calls.size(), calls);
}

TEST(H2Writer, PushPromise) {
  WriteLog w;
  TjxoHTTP2_Frame out(h2frServerWrite);
  out.OnWriteBytes = w.Sink();
  TjxoHTTP2_Frame_PushPromise& pp = out.Frame_PushPromise();
  EXPECT_EQ(ErrorOf([&] { pp.WriteBytes(); }).code, h2erINTERNAL_ERROR);  // no promised stream
  pp.OnRequestPromisedStreamId = [](TjxoHTTP2_Frame_PushPromise&, uint32_t& id) { id = 2; };
  pp.StreamIdentifier = 1;
  for (const char* l : {":method: GET", ":scheme: https", ":authority: a", ":path: /x.js"}) pp.Headers.Add(l);
  pp.WriteBytes();
  EXPECT_EQ(pp.PromisedStreamid, 2u);
  LoggingReader client(h2frClientRead);
  client.Feed(w.All(), 3);
  EXPECT_EQ(client.Log, Strings{"PUSH_PROMISE s=1 promised=2 :method=GET|:scheme=https|:authority=a|:path=/x.js"});
  EXPECT_EQ(client.F.Frame_PushPromise().URL(), "/x.js");
  EXPECT_EQ(client.F.Frame_PushPromise().Method(), h2meGet);
}

// TjxoHTTP2_Frame hands every frame object's octets to its own OnWriteBytes;
// DATA goes through DoWriteDataFrame, which sends it whole.
TEST(H2Writer, OwnerWritesForItsFrames) {
  TjxoHTTP2_Frame out(h2frServerWrite);
  EXPECT_THROW(out.Frame_Ping().WriteBytes(), jxo::plat::Exception);  // nobody to send to
  WriteLog w;
  out.OnWriteBytes = w.Sink();
  TjxoHTTP2_Frame_Data& d = out.Frame_Data();
  d.StreamIdentifier = 1;
  d.EndStream = true;
  d.Data = Pattern(70000);
  d.WriteBytes();
  // DATA goes out as far as the peer's windows allow (65535 octets at first).
  ASSERT_EQ(w.calls.size(), 1u);
  EXPECT_EQ(w.Frames(0), (Strings{"0/0/1/16384", "0/0/1/16384", "0/0/1/16384", "0/0/1/16383"}));
  out.SetWriteDataFramesWindowSize(0, 10000);
  EXPECT_EQ(w.calls.size(), 1u);
  out.SetWriteDataFramesWindowSize(1, 10000);
  EXPECT_EQ(w.Frames(1), Strings{"0/1/1/4465"});
  // WriteBytes of the reading side writes the frame object of the type last read.
  LoggingReader r;
  r.F.OnWriteBytes = w.Sink();
  r.Feed(Frame(h2ftPING, 0, 0, Bytes("pingpong")));
  r.F.WriteBytes();
  EXPECT_EQ(ToHex(w.calls.back()), "000008" "06" "00" "00000000" + ToHex(Bytes("pingpong")));
}

TEST(H2Writer, AssignCopiesValues) {
  TjxoHTTP2_Frame_Settings a(h2frServerRead), b(h2frServerWrite);
  a.InitialWindowSize = 1000;
  a.EnablePush = false;
  a.StreamIdentifier = 0;
  bool bound = false;
  b.OnWriteBytes = [&](TjxoHTTP2_Frame_Base&, std::span<const uint8_t>) { bound = true; };
  b.Assign(a);
  EXPECT_EQ(b.InitialWindowSize, 1000u);
  EXPECT_FALSE(b.EnablePush);
  EXPECT_EQ(b.FrameRole(), h2frServerRead);
  b.WriteBytes();
  EXPECT_TRUE(bound);  // the binding stays
  TjxoHTTP2_Frame_Headers h1(h2frServerRead), h2(h2frServerRead);
  h1.Headers.Add(":method=GET");
  h1.EndStream = h1.EndHeaders = true;
  h1.StreamIdentifier = 7;
  h2.Assign(h1);
  EXPECT_EQ(h2.Headers.Text(), h1.Headers.Text());
  EXPECT_TRUE(h2.EndStream && h2.EndHeaders);
  EXPECT_EQ(h2.StreamIdentifier, 7u);
  EXPECT_THROW(h2.Assign(a), jxo::plat::Exception);
}

}  // namespace
