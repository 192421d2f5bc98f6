// The file transfer sub-protocol on the live server against python3-websockets
// peers (tests/data/protocols/files_peer.py): uploads and downloads at every
// level with the bytes checked, a resumed level-2 upload after a dropped
// connection, the resend of an unanswered request, and hostile names.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "json_subprotocol_clients.h"
#include "jxoWebSocket_Protocol_Files_Server.h"
#include "test_log.h"
#include "test_process.h"
#include "test_proxies.h"
#include "test_timing.h"

namespace fs = std::filesystem;

namespace {

// Large enough for many chunks at every level; sanitizer builds, which run the
// same paths several times slower, move a smaller one.
constexpr size_t kBigFile = jxo::test::kSanitized ? 8u << 20 : 50u << 20;

// The receiving peer's "RECEIVED ..." lines, whole ones only: its output may be
// read in the middle of a line.
size_t ReceivedLines(const std::string& aOutput) {
  // Each hit counts only if a newline follows it somewhere, so "RECEIVED a 1 x\nRECEIVED b" gives
  // 1: the second line is still being written. Callers can then search the output for a whole
  // line, digest included.
  size_t n = 0;
  for (size_t at = 0; (at = aOutput.find("RECEIVED ", at)) != std::string::npos; ++at)
    if (aOutput.find('\n', at) != std::string::npos) ++n;
  return n;
}

// Reads the whole file into memory and gives its SHA-256 as lowercase hex, the form the expected
// "RECEIVED" lines below are built with. A file that cannot be opened reads as no bytes and gives
// the digest of an empty file.
std::string Sha256Of(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High half of the byte first, then the low half: 0x3f becomes "3f".
  for (unsigned char c : md) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

// The size is also the seed, so every run writes the same bytes and two files of one size have the
// same content. Size 0 makes an empty file.
fs::path MakeFile(const fs::path& aDir, const std::string& aName, size_t aSize) {
  std::mt19937 rng{static_cast<unsigned>(aSize)};
  std::string bytes(aSize, '\0');
  for (char& c : bytes) c = char(rng());
  const fs::path p = aDir / aName;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed to a peer or to the protocol.
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return p;
}

// The protocol under test with a temporary folder, its events turned into log lines that tests
// wait for. The handlers capture this, so a test declares its LiveServer after the Fixture: it is
// then destroyed first, while the log, the lock and the folder still exist.
struct Fixture {
  TjxoWSProtocol_Files_Server protocol;
  jxo::test::EventLog log;
  fs::path dir = jxo::test::MakeTempDir("files_peers");
  // Built from dir, so it must stay declared after it. Received files land here, apart from the
  // sources in dir, so an upload never meets its own source under the same name.
  fs::path save = dir / "save";
  // Guards lastGuid, which the connect handler writes and the test's thread reads.
  std::mutex guidLock;
  std::string lastGuid;
  Fixture() {
    fs::create_directory(save);
    protocol.Files().SetSaveDirectory(save.string());
    protocol.OnConnect = [this](TjxoWSConnection* c) {
      std::lock_guard g(guidLock);
      // Stored before "connect" is logged: a test that has waited for that entry finds the guid
      // already set.
      lastGuid = c->Guid();
      log.Add("connect");
    };
    protocol.OnFileReceived = [this](TjxoWSConnection*, const TjxoWSMessageFile& m) {
      // The trailing space in "received " keeps these entries apart from "receive error", so each
      // kind can be counted by its own text.
      log.Add("received " + m.FileName);
    };
    protocol.OnFileReceivedError = [this](TjxoWSConnection*, const TjxoWSMessageFile& m, const std::string& e) {
      log.Add("receive error " + m.FileName + ": " + e);
    };
    protocol.OnFileSent = [this](TjxoWSConnection*, const TjxoWSMessageFile& m) { log.Add("sent " + m.FileName); };
  }
  ~Fixture() { fs::remove_all(dir); }
  // The guid of the latest connection, copied under the lock; empty until one has connected.
  std::string Guid() {
    std::lock_guard g(guidLock);
    return lastGuid;
  }
};

// Runs one sending peer and waits up to 60 s for aWaitFor in its output, then up to 10 s for its
// end. A missed text is a non-fatal failure, so the caller's own checks still run and print the
// output. The result holds the whole output as a single string, not one per line; callers that
// need the text pass aOutput.
std::vector<std::string> Upload(const std::string& aUrl, const fs::path& aFile, int aLevel, int aBuffer,
                                std::vector<std::string> aExtra, const std::string& aWaitFor,
                                std::string* aOutput = nullptr) {
  // The peer takes these by position: mode, URL, file, level, chunk size. Options from aExtra must
  // follow them.
  std::vector<std::string> args = {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/files_peer.py",
                                   "send", aUrl, aFile.string(), std::to_string(aLevel), std::to_string(aBuffer)};
  args.insert(args.end(), aExtra.begin(), aExtra.end());
  jxo::test::ChildProcess p;
  p.Start(args);
  const bool ok = p.WaitForOutput(aWaitFor, 60000);
  p.Wait(10000);
  // Copied after the wait for the exit, so lines printed after the awaited one, such as "AFTER
  // ...", are included.
  if (aOutput) *aOutput = p.Output();
  EXPECT_TRUE(ok) << p.Output();
  return {p.Output()};
}

}  // namespace

TEST(FilesPeers, UploadsAtEveryLevelArriveByteIdentical) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  const fs::path big = MakeFile(f.dir, "big.bin", kBigFile);
  const fs::path empty = MakeFile(f.dir, "empty.bin", 0);
  const std::string bigSum = Sha256Of(big), emptySum = Sha256Of(empty);
  for (int level : {0, 1, 2}) {
    SCOPED_TRACE("level " + std::to_string(level));
    // Each level saves under its own names, because a file that already exists is refused when no
    // authorization handler is set.
    const std::string suffix = "." + std::to_string(level);
    // The log keeps the entries of earlier levels, so the wait below counts from here: level 0
    // waits for 2 entries in all, level 1 for 4, level 2 for 6.
    const size_t before = f.log.Count("received ");
    Upload(live.Url(), big, level, 1 << 20, {"--name", "big" + suffix}, "RESULT");
    Upload(live.Url(), empty, level, 1 << 20, {"--name", "empty" + suffix}, "RESULT");
    // The peer's RESULT tells what the peer saw; this entry tells that the server is done with the
    // file, so the saved copies are read only after it.
    ASSERT_TRUE(f.log.WaitFor("received ", before + 2, 30000)) << f.log.All();
    EXPECT_EQ(Sha256Of(f.save / ("big" + suffix)), bigSum);
    // The digest alone would not tell an empty file from a missing one, as both hash as no bytes.
    // file_size throws when the file is missing.
    EXPECT_EQ(fs::file_size(f.save / ("empty" + suffix)), 0u);
    EXPECT_EQ(Sha256Of(f.save / ("empty" + suffix)), emptySum);
  }
  EXPECT_EQ(f.log.Count("receive error"), 0u) << f.log.All();
  // Polled, since the record of a transfer may go a little after its event was logged.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return f.protocol.ReceivedCount() == 0; }, 10000));
}

TEST(FilesPeers, DownloadsAtEveryLevelArriveByteIdentical) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  const fs::path big = MakeFile(f.dir, "down.bin", kBigFile);
  const fs::path empty = MakeFile(f.dir, "zero.bin", 0);
  const fs::path out = f.dir / "out";
  fs::create_directory(out);
  // One receiving peer stays connected through all three levels, so its output grows and the
  // counts below are running totals.
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/files_peer.py", "recv", live.Url(),
           out.string()});
  ASSERT_TRUE(p.WaitForOutput("READY", 20000)) << p.Output();
  // READY comes from the peer, "connect" from the server's handler. Only the second shows that
  // Guid() has a value to send to.
  ASSERT_TRUE(f.log.WaitFor("connect", 1, 30000)) << f.log.All();
  const std::string guid = f.Guid();
  const std::string bigLine = "RECEIVED down.bin " + std::to_string(kBigFile) + " " + Sha256Of(big);
  const std::string emptyLine = "RECEIVED zero.bin 0 " + Sha256Of(empty);
  // Lines expected so far: 2 after level 0, 4 after level 1, 6 after level 2.
  size_t seen = 0;
  for (TwsQoS level : {qosLevel0, qosLevel1, qosLevel2}) {
    SCOPED_TRACE("level " + std::to_string(int(level)));
    f.protocol.SendFile(guid, big.string(), 1 << 20, level);
    f.protocol.SendFile(guid, empty.string(), 1 << 20, level);
    seen += 2;
    // Waits for whole lines, so the searches that follow cannot meet a digest cut off in the
    // middle.
    ASSERT_TRUE(jxo::test::WaitUntil(
        [&] { return ReceivedLines(p.Output()) >= seen; }, 60000))
        << p.Output();
    EXPECT_NE(p.Output().find(bigLine), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find(emptyLine), std::string::npos) << p.Output();
  }
  // Levels 1 and 2 end with the receiver's notice; level 2's record goes with it.
  EXPECT_TRUE(f.log.WaitFor("sent down.bin", 2, 30000)) << f.log.All();
  // Checked only after both "sent" entries, when the last level-2 transfer has been confirmed and
  // its record can go.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return f.protocol.SentCount() == 0; }, 30000));
  p.CloseStdin();
  p.Wait(10000);
}

TEST(FilesPeers, ADroppedLevel2UploadResumesWhereItStopped) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  // Raised in the protocol's handler and read by the test's thread, hence atomic.
  std::atomic<int> consents{0};
  // Leaves the name and the flag as they come, which lets the transfer go on. Having a handler at
  // all is what allows an existing file to be continued; the end of this test shows the refusal
  // without one.
  f.protocol.OnFileReceivedAuthorization = [&](TjxoWSConnection*, const TjxoWSMessageFile&, std::string&, bool&) {
    ++consents;
  };
  // Held by pointer so that the server can be taken down and started again in mid-test while the
  // protocol and its state live on.
  auto live = std::make_unique<subproto::LiveServer>(f.protocol);
  const fs::path src = MakeFile(f.dir, "resume.bin", 5u << 20);
  Upload(live->Url(), src, 2, 1 << 20, {"--file-id", "F1", "--drop-after", "2"}, "DROPPED");
  // Two chunks of 1 MiB were sent before the drop, so the partial file must reach exactly 2097152
  // bytes. Without this wait the second connection could arrive before both chunks are on disk and
  // be asked for an earlier offset. exists comes first because file_size throws on a missing file.
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return fs::exists(f.save / "resume.bin") &&
                                                fs::file_size(f.save / "resume.bin") == (2u << 20); }, 10000));
  std::string output;
  // The same file id as before the drop, F1, with the same source.
  Upload(live->Url(), src, 2, 1 << 20, {"--file-id", "F1"}, "RESULT jxo@file_received", &output);
  // The second connection is asked for the third chunk first.
  EXPECT_NE(output.find("REQUEST " + std::to_string(2u << 20)), std::string::npos) << output;
  EXPECT_EQ(output.find("REQUEST 0\n"), std::string::npos) << output;
  EXPECT_EQ(Sha256Of(f.save / "resume.bin"), Sha256Of(src));
  // Asked once for each connection: the dropped one and the one that resumed.
  EXPECT_EQ(consents.load(), 2);

  // A file already whole completes at once; without the application's consent
  // an existing file is refused and kept.
  Upload(live->Url(), src, 2, 1 << 20, {"--file-id", "F2"}, "RESULT jxo@file_received", &output);
  // The saved file already has all 5 MiB, so not one chunk is requested.
  EXPECT_EQ(output.find("REQUEST"), std::string::npos) << output;
  live.reset();  // handlers change only while no connection runs them
  f.protocol.OnFileReceivedAuthorization = nullptr;
  // A new server on the same protocol; its address is read again through live->Url() below.
  live = std::make_unique<subproto::LiveServer>(f.protocol);
  Upload(live->Url(), src, 2, 1 << 20, {"--file-id", "F3"}, "RESULT jxo@file_sent_error", &output);
  EXPECT_NE(output.find("the file exists"), std::string::npos) << output;
  EXPECT_EQ(Sha256Of(f.save / "resume.bin"), Sha256Of(src));
}

TEST(FilesPeers, AnUnansweredRequestIsSentAgain) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  // One clock second per real millisecond; a look every 20 ms.
  f.protocol.Clock = [] { return int64_t(jxoGetTickCount()) * 1000; };
  f.protocol.TimerUnitMs = 20;
  // All of these are set before Loaded() and before the server starts, so no connection runs with
  // other values.
  f.protocol.Files().QoS.Interval = 1;
  f.protocol.Files().QoS.Timeout = 50;
  f.protocol.Loaded();
  subproto::LiveServer live(f.protocol);
  // 3000 bytes in chunks of 1000 give three requests, at offsets 0, 1000 and 2000. The two later
  // files are cut the same way.
  const fs::path src = MakeFile(f.dir, "slow.bin", 3000);
  std::string output;
  Upload(live.Url(), src, 2, 1000, {"--ignore-requests", "1"}, "RESULT jxo@file_received", &output);
  // The first request went unanswered, so the same one came again.
  const size_t first = output.find("REQUEST 0\n");
  ASSERT_NE(first, std::string::npos) << output;
  // The search starts one past the first hit, so only a second request for offset 0 satisfies it.
  EXPECT_NE(output.find("REQUEST 0\n", first + 1), std::string::npos) << output;
  EXPECT_EQ(Sha256Of(f.save / "slow.bin"), Sha256Of(src));
  // Nothing may stay queued for resending once the file is complete.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return f.protocol.QoSCount() == 0; }, 10000));

  // A request answered late, after it was asked again, brings its chunk twice:
  // the second is taken for what it is, and every later chunk is asked for once.
  const fs::path twice = MakeFile(f.dir, "twice.bin", 3000);
  Upload(live.Url(), twice, 2, 1000, {"--late-requests", "1"}, "RESULT jxo@file_received", &output);
  // Holds output by reference, so each call counts in the latest upload's text.
  auto count = [&output](const std::string& aLine) {
    size_t n = 0;
    for (size_t at = output.find(aLine); at != std::string::npos; at = output.find(aLine, at + 1)) ++n;
    return n;
  };
  // Only the first request is answered late, so only offset 0 is asked for twice. A duplicate
  // chunk taken for progress would show as a wrong count at 1000 or 2000.
  EXPECT_EQ(count("REQUEST 0\n"), 2u) << output;
  EXPECT_EQ(count("REQUEST 1000\n"), 1u) << output;
  EXPECT_EQ(count("REQUEST 2000\n"), 1u) << output;
  EXPECT_EQ(Sha256Of(f.save / "twice.bin"), Sha256Of(twice));
  // Every request answered late: the last chunk comes again after the file is
  // complete, and is acknowledged and left alone (no error notice follows the
  // result).
  const fs::path last = MakeFile(f.dir, "last.bin", 3000);
  Upload(live.Url(), last, 2, 1000, {"--late-requests", "3"}, "RESULT jxo@file_received", &output);
  // With all three requests late, the last offset is repeated too, and its second copy reaches a
  // transfer that has already ended.
  EXPECT_EQ(count("REQUEST 2000\n"), 2u) << output;
  EXPECT_NE(output.find("AFTER jxo@acknowledgment"), std::string::npos) << output;
  EXPECT_EQ(output.find("AFTER jxo@file_sent_error"), std::string::npos) << output;
  EXPECT_EQ(Sha256Of(f.save / "last.bin"), Sha256Of(last));
  // Covers all three uploads: no duplicate chunk was reported to the application as an error.
  EXPECT_EQ(f.log.Count("receive error"), 0u) << f.log.All();
}

TEST(FilesPeers, HostileNamesAndBrokenFramesAreRefused) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  const fs::path src = MakeFile(f.dir, "x.bin", 10);
  fs::create_directory(f.dir / "outside");
  // A link to a file that does not exist. A check that follows links would call the name free, and
  // writing through it would create "target" outside the save folder; the test looks for that file
  // further down.
  fs::create_symlink(f.dir / "outside" / "target", f.save / "link");
  // 7 bytes against the 10 of the upload, so the size at the end shows whether the file was
  // overwritten.
  MakeFile(f.save, "kept", 7);
  struct Case {
    std::string name, want;
  };
  // Names with no usable last part, a control character, and one of 256 characters, a single one
  // over the usual limit of 255 for a file name. The last two are good names that are already
  // taken.
  const std::vector<Case> cases = {
      {"..", "not accepted"},          {".", "not accepted"},         {"a/..", "not accepted"},
      {"dir/", "not accepted"},        {"ctl\x01name", "not accepted"}, {std::string(256, 'n'), "not accepted"},
      {"link", "the file exists"},     {"kept", "the file exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    Upload(live.Url(), src, 1, 0, {"--name", c.name}, "RESULT", &output);
    EXPECT_NE(output.find("RESULT jxo@file_sent_error"), std::string::npos) << output;
    EXPECT_NE(output.find(c.want), std::string::npos) << output;
  }
  // Folders a peer names are dropped: the bare name lands in the folder.
  for (const char* name : {"../../escape.bin", "..\\..\\win.bin", "/etc/abs.bin"}) {
    std::string output;
    // "../../escape.bin" is saved as "escape.bin". The backslash form is cut as well, though on
    // Linux a backslash is an ordinary character in a name.
    Upload(live.Url(), src, 1, 0, {"--name", name}, "RESULT", &output);
    EXPECT_NE(output.find("RESULT jxo@file_received"), std::string::npos) << output;
  }
  for (const char* saved : {"escape.bin", "win.bin", "abs.bin"}) EXPECT_TRUE(fs::exists(f.save / saved)) << saved;
  EXPECT_FALSE(fs::exists(f.dir / "outside" / "target"));
  EXPECT_FALSE(fs::exists(f.dir / "escape.bin"));
  EXPECT_EQ(fs::file_size(f.save / "kept"), 7u);

  // Frames that are no frame, or whose header does not have twelve fields,
  // are reported and answered with nothing.
  auto hex = [](const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) o += {d[c >> 4], d[c & 15]};
    return o;
  };
  // Eleven fields, one short of the twelve a header has. Adding "|c|x" makes thirteen, so the
  // count is missed on both sides.
  const std::string eleven = "a|b|c|1|0|0|d|stmFirst|qosLevel1|jxo@file|t";
  // Besides the two wrong counts: a length prefix far larger than the text after it, a prefix that
  // is too short, and a header of twelve fields with the word "big" where a number belongs.
  for (const std::string& bad : {jxoWriteFileFrame(eleven), jxoWriteFileFrame(eleven + "|c|x"),
                                 std::string("9999999999abc"), std::string("12x"),
                                 jxoWriteFileFrame("i|f|n|big|0|0|d|stmFirst|qosLevel1|jxo@file||")}) {
    jxo::test::ChildProcess p;
    p.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/files_peer.py", "frame", live.Url(),
             hex(bad)});
    ASSERT_TRUE(p.WaitForOutput("END", 20000)) << p.Output();
    // The peer prints GOT for an answer, so END without it shows that the server stayed silent.
    EXPECT_EQ(p.Output().find("GOT"), std::string::npos) << p.Output();
  }
  // A size over the limit is refused before anything is written.
  f.protocol.MaxFileSize = 5;
  std::string output;
  Upload(live.Url(), src, 1, 0, {"--name", "toolarge"}, "RESULT", &output);
  EXPECT_NE(output.find("is not accepted"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(f.save / "toolarge"));
}

TEST(FilesPeers, NothingIsReceivedWithoutAFolder) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  // Undoes what the Fixture's constructor set, before the server starts.
  f.protocol.Files().SetSaveDirectory("");
  subproto::LiveServer live(f.protocol);
  const fs::path src = MakeFile(f.dir, "nofolder.bin", 10);
  std::string output;
  Upload(live.Url(), src, 1, 0, {}, "RESULT", &output);
  EXPECT_NE(output.find("no folder to save files in"), std::string::npos) << output;
  // A relative path, so this looks in the test's working directory, where a bare name would land
  // if it were opened with no folder in front of it.
  EXPECT_FALSE(fs::exists("nofolder.bin"));
}

TEST(FilesPeers, BroadcastsReachTheChannelsSubscribersAtEveryLevel) {
  if (!subproto::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing";
  Fixture f;
  subproto::LiveServer live(f.protocol);
  // 200000 bytes in pieces of 65536 make four chunks, the last of 3392 bytes, so every broadcast
  // takes several frames.
  const fs::path src = MakeFile(f.dir, "cast.bin", 200000);
  const std::string line = "RECEIVED cast.bin 200000 " + Sha256Of(src);
  // Starts a receiving peer with a folder of its own, so the two copies do not meet. With no
  // channel name the peer only connects.
  auto start = [&](jxo::test::ChildProcess& p, const char* aName, const std::string& aChannel) {
    fs::create_directory(f.dir / aName);
    std::vector<std::string> args = {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/files_peer.py",
                                     "recv", live.Url(), (f.dir / aName).string()};
    if (!aChannel.empty()) args.push_back(aChannel);
    p.Start(args);
    ASSERT_TRUE(p.WaitForOutput("READY", 20000)) << p.Output();
  };
  jxo::test::ChildProcess in, out;
  start(in, "in", "c");
  start(out, "out", "");
  // The subscription must have been confirmed before the first broadcast, or the peer could miss
  // it.
  EXPECT_NE(in.Output().find(R"("result":{"method":"jxo@subscribe","channel":"c"})"), std::string::npos)
      << in.Output();
  auto count = [](jxo::test::ChildProcess& p) { return ReceivedLines(p.Output()); };
  // Levels 0 and 1 to the channel: only its subscriber.
  f.protocol.BroadcastFile(src.string(), 65536, "d", qosLevel0, "c");
  // Sent after the level-0 copy to the same channel; the wait below needs both.
  f.protocol.BroadcastFile(src.string(), 65536, "d", qosLevel1, "c");
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return count(in) >= 2; }, 30000)) << in.Output();
  // Level 2 to every connection: each asks for its own chunks.
  f.protocol.BroadcastFile(src.string(), 65536, "d", qosLevel2);
  // The subscriber has two copies from the channel and one from the broadcast to all; the other
  // peer has only the last.
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return count(in) >= 3 && count(out) >= 1; }, 30000))
      << in.Output() << out.Output();
  // Exactly one: a copy sent to the channel that also reached this peer would raise the count.
  EXPECT_EQ(count(out), 1u) << out.Output();
  EXPECT_NE(in.Output().find(line), std::string::npos) << in.Output();
  EXPECT_NE(out.Output().find(line), std::string::npos) << out.Output();
  EXPECT_TRUE(f.log.WaitFor("sent cast.bin", 3)) << f.log.All();  // level 1 once, level 2 twice
  // Both polled together: neither a record of a sent file nor a message waiting for its answer may
  // remain.
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return f.protocol.SentCount() == 0 && f.protocol.QoSCount() == 0; }, 10000));
  // Both inputs are closed before either wait, so the two peers can end side by side.
  in.CloseStdin();
  out.CloseStdin();
  in.Wait(10000);
  out.Wait(10000);
}
