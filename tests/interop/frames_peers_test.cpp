// Frames against two frame codecs that no one here wrote: python3-websockets
// (websockets.frames) and node-ws (Sender / Receiver). No network: each peer
// runs as a short process over temporary files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "../WebSocket/ws_test_util.h"
#include "test_process.h"

using namespace wstest;

namespace {

const std::string kPeers = std::string(JXO_TEST_DATA_DIR) + "/ws_peers/";

// A file with the given content that is removed when the object goes, so it must outlive the peer
// that reads it.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/jxo_frames_XXXXXX";
    // mkstemp creates the file and writes the chosen name into tmpl. The descriptor is closed and
    // the file opened again by name; the temporary stream below closes it at the end of its
    // statement, so a peer finds the content complete.
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Runs a command (our own fixed text and temp paths only) and returns its
// output lines. "exec" makes the peer itself the test's child.
std::vector<std::string> RunPeer(const std::string& cmd) {
  // The exit status is not used: a peer that is missing or fails gives lines other than the
  // expected ones.
  std::string all;
  jxo::test::RunProgram({"/bin/sh", "-c", "exec " + cmd}, &all);
  std::vector<std::string> lines;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The import is tried in the same interpreter the tests run; "1" is printed only if it succeeds.
bool HavePython() {
  return RunPeer("/usr/bin/python3 -c 'import websockets.frames; print(1)' 2>/dev/null") == std::vector<std::string>{"1"};
}
bool HaveNode() {
  return RunPeer("env NODE_PATH=/usr/share/nodejs node -e 'require(\"ws\"); console.log(1)' 2>/dev/null") ==
         std::vector<std::string>{"1"};
}

std::string PythonCmd() { return "/usr/bin/python3 " + kPeers + "frames_peer.py"; }
std::string NodeCmd() { return "env NODE_PATH=/usr/share/nodejs node " + kPeers + "frames_peer.js"; }

// One frame to be built by a peer. op is the opcode from RFC 6455: 0 continuation, 1 text, 2
// binary, 8 close, 9 ping, 10 pong.
struct SpecFrame {
  int op;
  bool fin;
  std::string payload;
};

// Has the peer encode the frames and returns the raw bytes. Each frame is one line of opcode, fin,
// mask and payload in hex: a masked {1, true, "Hello"} becomes "1 1 1 48656c6c6f". An empty
// payload leaves the last field empty.
std::string Serialize(const std::string& peer, const std::vector<SpecFrame>& frames, bool mask) {
  std::string spec;
  for (const auto& f : frames)
    spec += std::to_string(f.op) + " " + (f.fin ? "1" : "0") + " " + (mask ? "1" : "0") + " " + ToHex(f.payload) + "\n";
  TempFile file(spec);
  const auto out = RunPeer((peer == "python" ? PythonCmd() : NodeCmd()) + " serialize " + file.path);
  // The peer prints all frames as a single line of hex. Any other number of lines counts as a
  // failure and gives an empty string, which the callers assert against.
  return out.size() == 1 ? Hex(out[0]) : std::string();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // Bytes run 3, 10, 17 and so on, modulo 256, and repeat only after 256, so a lost, doubled or
  // shifted piece changes the content.
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
  return s;
}

class FramesPeers : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (GetParam() == "python" && !HavePython()) GTEST_SKIP() << "python3-websockets missing";
    if (GetParam() == "node" && !HaveNode()) GTEST_SKIP() << "node-ws missing";
  }
};

TEST_P(FramesPeers, TheirFramesGiveTheSameEventsAtEveryChunking) {
  // UTF-8 text with characters of two and three bytes, so small chunks cut it inside a character
  // while validation is on.
  const std::string kosme = Hex("cebae1bdb9cf83cebcceb5");
  const std::string b300 = Pattern(300);
  // Pings and a pong stand between the fragments of a message: they must neither end it nor add to
  // it. The thirteen frames carry six messages, and the pong on its own gets neither an event nor
  // an answer.
  const std::vector<SpecFrame> frames = {
      {1, true, "Hello"},
      {1, false, "Hel"}, {9, true, "p1"}, {0, false, "l"}, {10, true, "zz"}, {0, true, "o"},
      {2, true, b300},
      {1, true, ""},
      {2, false, "\x01\x02"}, {9, true, ""}, {0, true, "\x03"},
      {1, true, kosme},
      {8, true, Hex("03e8") + "bye"},
  };
  const std::vector<std::string> events = {"msg:Hello", "msg:Hello", "bin:" + ToHex(b300), "msg:",
                                           "bin:010203", "msg:" + kosme};
  for (bool mask : {false, true}) {
    const std::string bytes = Serialize(GetParam(), frames, mask);
    ASSERT_FALSE(bytes.empty());
    std::string firstOut;
    // From one byte at a time up to everything at once, so a cut falls at every place in headers,
    // masks and payloads.
    for (size_t chunk = 1; chunk <= bytes.size(); ++chunk) {
      // A new connection for each size, so nothing is carried over from the last one.
      Recorder r;
      r.conn->ValidateUTF8 = true;
      r.conn->FeedAndRead(bytes, chunk, mask);
      ASSERT_EQ(r.events, events) << "mask " << mask << " chunk " << chunk;
      const auto out = ParseFrames(r.conn->TakeOutput());
      // Pongs for both pings, then the reply to the close.
      ASSERT_EQ(out.size(), 3u);
      // 0x8a is fin with the pong opcode, and the pong must return the ping's payload, "p1". The
      // second ping was empty, so its pong is the first byte alone.
      EXPECT_EQ(ToHex(std::string(1, char(out[0].b0))) + out[0].payload, "8a" "p1");
      EXPECT_EQ(ToHex(std::string(1, char(out[1].b0))) + out[1].payload, "8a");
      // 0x88 is a final close frame. The reply repeats the code, 1000 as 03e8, but not the reason
      // "bye".
      EXPECT_EQ(ToHex(std::string(1, char(out[2].b0))) + ToHex(out[2].payload), "88" "03e8");
      EXPECT_EQ(r.conn->CloseCode(), 1000);
      EXPECT_EQ(r.conn->CloseReason(), "bye");
    }
  }
}

TEST_P(FramesPeers, TheirLongFramesInPiecesOfAnySize) {
  const std::string big = Pattern(70000);  // 64-bit length form
  const std::string mid = Pattern(65535);  // largest 16-bit form
  for (bool mask : {false, true}) {
    const std::string bytes = Serialize(GetParam(), {{2, true, big}, {2, false, mid}, {0, true, "x"}}, mask);
    ASSERT_FALSE(bytes.empty());
    // Size 1 cuts every header at each byte, and 9 ends inside the first one, which is 10 bytes
    // long unmasked and 14 masked. The larger sizes cut payloads, and the last feeds everything in
    // one go.
    for (size_t chunk : {size_t(1), size_t(9), size_t(4096), size_t(16385), bytes.size()}) {
      Recorder r;
      r.conn->FeedAndRead(bytes, chunk, mask);
      // The second message is in two frames, 65535 bytes and "x", and arrives as one of 65536
      // bytes.
      ASSERT_EQ(r.events, (std::vector<std::string>{"bin:" + ToHex(big), "bin:" + ToHex(mid + "x")}))
          << "chunk " << chunk;
    }
  }
}

// What we send, written by a connection in client (masked) or server mode.
std::string OurFrames(bool masked, const std::string& big, const std::string& b300) {
  // Puts each way of sending into one stream, and both lists in the test below follow the order of
  // these calls. A change here needs the same change there.
  TjxoWSConnection_Memory c;
  c.Masked = masked;
  c.WriteData(std::string("Hello"));
  // Pieces of 4: "abcd", "efgh" and "ij", one message in three frames.
  c.WriteData(std::string("abcdefghij"), 4);
  // Here the caller does the splitting: three calls, three frames, one message "abcdef".
  c.WriteData(std::string("ab"), 0, stmFirst);
  c.WriteData(std::string("cd"), 0, stmContinue);
  c.WriteData(std::string("ef"), 0, stmLast);
  jxo::plat::MemoryStream s1, s2;
  s1.Write(big);
  s2.Write(b300);
  c.WriteData(s1);
  // 300 bytes in pieces of 128 give frames of 128, 128 and 44 bytes.
  c.WriteData(s2, 128);
  c.Ping("hb");
  c.WriteData(Hex("cebae1bdb9cf83cebcceb5"));
  // The last frame, with the code as its payload: 1001 is 03e9.
  c.Close(1001);
  return Str(c.TakeOutput());
}

TEST_P(FramesPeers, OurFramesParseWithTheirParser) {
  const std::string big = Pattern(70000), b300 = Pattern(300);
  for (bool masked : {false, true}) {
    TempFile file(OurFrames(masked, big, b300));
    std::vector<std::string> expect;
    if (GetParam() == "python") {
      // This peer reports single frames, fourteen of them, so the list checks where each message
      // was split: opcode first, then fin, with the payload in hex at the end.
      expect = {"1 1 0 " + ToHex("Hello"), "1 0 0 " + ToHex("abcd"), "0 0 0 " + ToHex("efgh"),
                "0 1 0 " + ToHex("ij"),    "1 0 0 " + ToHex("ab"),   "0 0 0 " + ToHex("cd"),
                "0 1 0 " + ToHex("ef"),    "2 1 0 " + ToHex(big),    "2 0 0 " + ToHex(b300.substr(0, 128)),
                "0 0 0 " + ToHex(b300.substr(128, 128)), "0 1 0 " + ToHex(b300.substr(256)),
                "9 1 0 " + ToHex("hb"),    "1 1 0 cebae1bdb9cf83cebcceb5", "8 1 0 03e9"};
      EXPECT_EQ(RunPeer(PythonCmd() + " parse " + (masked ? "1" : "0") + " " + file.path), expect) << masked;
    } else {
      // This peer reports whole messages, so the same bytes give eight lines: the fragments are
      // joined, and the number after "message" is 1 for binary and 0 for text.
      expect = {"message 0 " + ToHex("Hello"), "message 0 " + ToHex("abcdefghij"), "message 0 " + ToHex("abcdef"),
                "message 1 " + ToHex(big),     "message 1 " + ToHex(b300),         "ping " + ToHex("hb"),
                "message 0 cebae1bdb9cf83cebcceb5", "conclude 1001 "};
      EXPECT_EQ(RunPeer(NodeCmd() + " parse " + (masked ? "1" : "0") + " " + file.path), expect) << masked;
    }
  }
}

// A test added to the suite above runs once for each of these names, and SetUp, Serialize and the
// parser test choose their commands by them.
INSTANTIATE_TEST_SUITE_P(Peers, FramesPeers, ::testing::Values("python", "node"));

}  // namespace
