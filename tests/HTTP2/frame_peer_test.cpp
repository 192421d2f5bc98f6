// Frames against Debian's python3-hyperframe (header blocks through
// python3-hpack): random frames it writes read the same with our reader at
// every split, and every kind of frame our writer produces reads the same with
// hyperframe. Both sides describe frames as LoggingReader lines.
#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "h2_peer_util.h"

using namespace h2test;

namespace {

using Strings = std::vector<std::string>;

bool HavePeers() { return HavePythonModule("hyperframe") && HavePythonModule("hpack"); }

// One run of the script: the frames' octets back to back, and the log lines a reader must produce
// from them, in wire order.
struct PeerFrames {
  TBytes wire;
  Strings lines;
};

// Sorts the script's output by prefix. A "W " line holds the wire in hex and replaces an earlier
// one, while "L " lines pile up in order; lines with another prefix are ignored.
PeerFrames PeerWrites(int aSeed, int aCount) {
  PeerFrames out;
  for (const std::string& line :
       RunPeer("frames_peer.py", {"write", std::to_string(aSeed), std::to_string(aCount)}, "")) {
    if (line.rfind("W ", 0) == 0) out.wire = Hex(line.substr(2));
    if (line.rfind("L ", 0) == 0) out.lines.push_back(line.substr(2));
  }
  return out;
}

TEST(H2FramePeer, HyperframeWritesWeReadAtEverySplit) {
  if (!HavePeers()) GTEST_SKIP() << "python3-hyperframe or python3-hpack missing (scripts/setup.sh installs them)";
  // Cut in two at every octet.
  const PeerFrames small = PeerWrites(1, 30);
  // Without this, empty script output would pass: no octets read would match no lines expected.
  ASSERT_GT(small.lines.size(), 20u);
  // Both ends are included, so the first and last cuts hand over an empty piece. Each cut rereads
  // the whole wire, which is why this batch is small.
  for (size_t cut = 0; cut <= small.wire.size(); ++cut) {
    // A new reader for each cut, because half-read frames and header compression state carry over
    // between reads.
    LoggingReader r;
    r.F.ReadBytes(small.wire.data(), cut);
    r.F.ReadBytes(small.wire.data() + cut, small.wire.size() - cut);
    ASSERT_EQ(r.Log, small.lines) << "cut " << cut;
  }
  // Many more frames, whole, octet by octet and in other pieces.
  const PeerFrames big = PeerWrites(4, 2000);
  for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(4096)}) {
    LoggingReader r;
    r.Feed(big.wire, piece);
    ASSERT_EQ(r.Log, big.lines) << "pieces of " << piece;
  }
}

TBytes Letters(size_t aSize, char aFirst) {
  TBytes out(aSize);
  // 7 shares no factor with 26, so each run of 26 octets holds every letter once, and i / 26
  // shifts the next run by one. From 'a' it starts a, h, o, and octet 26 is 'b', so lost or
  // swapped pieces show up.
  for (size_t i = 0; i < aSize; ++i) out[i] = uint8_t(aFirst + (i * 7 + i / 26) % 26);
  return out;
}

// Every frame our writer produces, as a client would send them.
TBytes OurFrames() {
  WriteLog w;
  // One writer makes all the frames, so stream numbers and header compression carry on from call
  // to call. The order of the writes fixes the indexes checked in WeWriteHyperframeReads.
  TjxoHTTP2_Frame out(h2frClientWrite);
  out.OnWriteBytes = w.Sink();
  TjxoHTTP2_Frame_Settings& s = out.Frame_Settings();
  s.EnablePush = false;
  s.MaxConcurrentStreams = 100;
  s.InitialWindowSize = 1000;
  // Announced to the peer only: the DATA below is still cut at 16384 octets.
  s.MaxFrameSize = 32768;
  s.MaxHeaderListSize = 8000;
  s.EnableConnectProtocol = true;
  s.HeaderTableSize = 0;
  s.WriteBytes();
  s.ACK = true;
  s.WriteBytes();

  TjxoHTTP2_Frame_Headers& h = out.Frame_Headers();
  for (const char* l : {":method: GET", ":scheme: https", ":path: /index.html", ":authority: example.org", "Accept: */*"})
    h.Headers.Add(l);
  h.WriteBytes();  // stream 1
  h.Clear();
  // Zero lets the writer pick the next client stream, here 3 after 1.
  h.StreamIdentifier = 0;
  for (const char* l : {":method: POST", ":scheme: https", ":path: /up", ":authority: example.org"}) h.Headers.Add(l);
  for (int i = 0; i < 5; ++i) h.Headers.Add("x-long-" + std::to_string(i) + ": " + std::string(8000, char('a' + i)));
  // Huffman coding would shrink these values to about 27000 octets, which need just one
  // CONTINUATION.
  h.HPACK().HuffmanStrategy = h2huNever;  // 40000 octets of block: two CONTINUATION frames
  h.EndStream = h.Padded = h.Priority = true;
  h.PadLength = 7;
  h.StreamDependency = 1;
  h.Weight = 200;
  h.WriteBytes();  // stream 3, HEADERS and CONTINUATION frames

  TjxoHTTP2_Frame_Data& d = out.Frame_Data();
  d.StreamIdentifier = 1;
  // Three frames: 16384 + 16384 + 7232 octets.
  d.Data = Letters(40000, 'a');
  d.WriteData(65535);
  d.Clear();
  d.Padded = true;
  d.PadLength = 10;
  d.Data = Letters(20000, 'A');
  d.WriteData(1 << 20);
  d.Clear();
  d.Padded = false;
  d.EndStream = true;
  // No data is left after Clear, so this writes one empty frame that only carries END_STREAM.
  d.WriteData(1);

  TjxoHTTP2_Frame_PushPromise& pp = out.Frame_PushPromise();
  pp.StreamIdentifier = 1;
  // Even, as streams started by the server are.
  pp.PromisedStreamid = 2;
  pp.Padded = true;
  pp.PadLength = 3;
  for (const char* l : {":method: GET", ":scheme: https", ":authority: example.org", ":path: /app.js"}) pp.Headers.Add(l);
  pp.WriteBytes();

  TjxoHTTP2_Frame_Ping& ping = out.Frame_Ping();
  ping.SetPayLoad(std::span<const uint8_t, 8>(Letters(8, 'p').data(), 8));
  ping.WriteBytes();
  ping.ACK = true;
  ping.WriteBytes();
  TjxoHTTP2_Frame_WindowUpdate& wu = out.Frame_WindowUpdate();
  wu.WindowSizeIncrement = 65535;
  wu.WriteBytes();
  wu.StreamIdentifier = 3;
  wu.WindowSizeIncrement = 1;
  wu.WriteBytes();
  TjxoHTTP2_Frame_RSTStream& rst = out.Frame_RSTStream();
  rst.StreamIdentifier = 3;
  rst.ErrorCode = h2erCANCEL;
  rst.WriteBytes();
  TjxoHTTP2_Frame_GoAway& g = out.Frame_GoAway();
  g.LastStreamid = 3;
  g.ErrorCode = h2erPROTOCOL_ERROR;
  g.AdditionalDebugData = "done";
  g.WriteBytes();
  return w.All();
}

TEST(H2FramePeer, WeWriteHyperframeReads) {
  if (!HavePeers()) GTEST_SKIP() << "python3-hyperframe or python3-hpack missing (scripts/setup.sh installs them)";
  const TBytes wire = OurFrames();
  const Strings theirs = RunPeer("frames_peer.py", {"read"}, ToHex(wire));
  LoggingReader ours;
  // Pieces of 999 octets also cut inside frames.
  ours.Feed(wire, 999);
  EXPECT_EQ(theirs, ours.Log);
  // And what they read is what was written.
  ASSERT_EQ(theirs.size(), 19u);
  // Each setting is a 2-octet id and a 4-octet value, in id order rather than the order assigned:
  // 0003 00000064 is MaxConcurrentStreams = 100.
  EXPECT_EQ(theirs[0], "SETTINGS s=0 ack=0 000100000000000200000000000300000064"
                       "0004000003e8000500008000000600001f40000800000001");
  EXPECT_EQ(theirs[2], "HEADERS s=1 end=0 dep=0 w=0 :method=GET|:scheme=https|:path=/index.html|"
                       ":authority=example.org|accept=*/*");
  // The CONTINUATION lines precede their HEADERS line, which is logged once the whole block has
  // been read.
  EXPECT_EQ(theirs[3], "CONTINUATION s=3 end=0");
  EXPECT_EQ(theirs[4], "CONTINUATION s=3 end=1");
  EXPECT_EQ(theirs[5].substr(0, 103),
            "HEADERS s=3 end=1 dep=1 w=200 :method=POST|:scheme=https|:path=/up|:authority=example.org|x-long-0=aaaa");
  EXPECT_EQ(theirs[6].substr(0, 24), "DATA s=1 end=0 pad=0 aho");
  EXPECT_EQ(theirs[9].substr(0, 25), "DATA s=1 end=0 pad=10 AHO");
  EXPECT_EQ(theirs[11], "DATA s=1 end=1 pad=0 ");
  EXPECT_EQ(theirs[12], "PUSH_PROMISE s=1 promised=2 :method=GET|:scheme=https|:authority=example.org|:path=/app.js");
  // Letters(8, 'p') in hex: 0x70, then 0x77, and so on; the fifth octet wraps, 28 % 26 = 2, to
  // 0x72.
  EXPECT_EQ(theirs[14], "PING s=0 ack=1 70777e8572798087");
  EXPECT_EQ(theirs[16], "WINDOW_UPDATE s=3 inc=1");
  EXPECT_EQ(theirs[17], "RST_STREAM s=3 code=8");
  EXPECT_EQ(theirs[18], "GOAWAY s=0 last=3 code=1 done");
}

}  // namespace
