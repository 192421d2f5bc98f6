// The file transfer header read from a peer's frame, and what one peer may
// have the server keep open.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "jxoWebSocket_Protocol_Files_Server.h"
#include "protocols_test_util.h"
#include "test_proxies.h"
#include "test_timing.h"

namespace {

// Header fields 3 to 5 (size, position, buffer size) must be whole numbers in
// range; a value past 64 bits must not wrap into a small or negative one.
TEST(FileMessage, NumericFieldsAreWholeNumbersInRange) {
  struct Case {
    std::string size, position, buffer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"5", "0", "0", true},
      {"9223372036854775807", "-9223372036854775808", "2147483647", true},
      {"9223372036854775808", "0", "0", false},
      {"9999999999999999999", "0", "0", false},
      {"0", "18446744073709551621", "0", false},
      {"0", "0", "2147483648", false},
      {"", "0", "0", false},
      {"-", "0", "0", false},
      {"+5", "0", "0", false},
      {"5 ", "0", "0", false},
      {"0x5", "0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + "|" + c.position + "|" + c.buffer);
    TjxoWSMessageFile m;
    const std::string header =
        "i|f|n|" + c.size + "|" + c.position + "|" + c.buffer + "|d|stmFirst|qosLevel1|jxo@file|t|c";
    if (!c.ok) {
      EXPECT_THROW(m.Read(header), TjxoWSMessageException);
      continue;
    }
    EXPECT_NO_THROW(m.Read(header));
    EXPECT_EQ(std::to_string(m.FileSize), c.size);
    EXPECT_EQ(std::to_string(m.FilePosition), c.position);
    EXPECT_EQ(std::to_string(m.BufferSize), c.buffer);
  }
}

// Every file a peer has begun holds an open file until it completes; past
// the limit a new one is refused, and a completed one frees its place.
TEST(FileReceive, OneConnectionReceivesAtMostTheLimitAtOnce) {
  namespace fs = std::filesystem;
  const fs::path dir = jxo::test::MakeTempDir("files_limit");
  TjxoWSProtocol_Files_Server files;
  files.Files().SetSaveDirectory(dir.string());
  files.MaxReceivingFiles = 2;
  std::vector<std::string> errors;
  files.OnFileReceivedError = [&](TjxoWSConnection*, const TjxoWSMessageFile& m, const std::string& e) {
    errors.push_back(m.FileId + ": " + e);
  };
  auto a = prototest::NewPeer("/", "files.talvoro"), b = prototest::NewPeer("/", "files.talvoro");
  auto frame = [&](const std::shared_ptr<TjxoWSConnection_Memory>& aPeer, const std::string& aId,
                   const std::string& aStreaming, const std::string& aChunk = {}) {
    jxo::plat::MemoryStream s(jxoWriteFileFrame(aId + "|" + aId + "|" + aId + ".bin|1|" +
                                                    std::to_string(aChunk.size()) + "|0||" + aStreaming +
                                                    "|qosLevel0|jxo@file||",
                                                aChunk));
    files.DoNotifyBinary(aPeer, s);
  };
  frame(a, "f1", "stmFirst");
  frame(a, "f2", "stmFirst");
  frame(a, "f3", "stmFirst");
  frame(b, "g1", "stmFirst");  // another connection has its own places
  EXPECT_EQ(errors, std::vector<std::string>{"f3: Error receiving file: too many files at once."});
  EXPECT_EQ(files.ReceivedCount(), 3u);
  EXPECT_FALSE(fs::exists(dir / "f3.bin"));
  frame(a, "f1", "stmLast", "x");
  frame(a, "f3", "stmFirst");
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "f3.bin"));
  files.DoNotifyDisconnect(a, 1000);
  files.DoNotifyDisconnect(b, 1000);
  EXPECT_EQ(files.ReceivedCount(), 0u);
  fs::remove_all(dir);
}

// A level-2 file once complete: its last chunk coming again is left alone,
// and no later notice or broken frame under its id removes it.
TEST(FileReceive, ACompletedFileStaysWhateverComesUnderItsId) {
  namespace fs = std::filesystem;
  const fs::path dir = jxo::test::MakeTempDir("files_done");
  TjxoWSProtocol_Files_Server files;
  files.Files().SetSaveDirectory(dir.string());
  std::vector<std::string> events;
  files.OnFileReceived = [&](TjxoWSConnection*, const TjxoWSMessageFile& m) { events.push_back("received " + m.FileId); };
  files.OnFileReceivedError = [&](TjxoWSConnection*, const TjxoWSMessageFile& m, const std::string& e) {
    events.push_back("error " + m.FileId + ": " + e);
  };
  auto a = prototest::NewPeer("/", "files.talvoro");
  auto send = [&](const std::string& aHeader, const std::string& aChunk = {}) {
    jxo::plat::MemoryStream s(jxoWriteFileFrame(aHeader, aChunk));
    files.DoNotifyBinary(a, s);
  };
  send("h1|F|f.bin|2|0|0||stmFirst|qosLevel2|jxo@file||");
  send("c1|F|f.bin|2|2|0||stmLast|qosLevel2|jxo@file||", "ab");
  send("c1|F|f.bin|2|2|0||stmLast|qosLevel2|jxo@file||", "ab");  // the same chunk again
  send("e1|F|f.bin|2|0|0||stmNone|qosLevel2|jxo@file_received_error|no|");
  send("c2|F|f.bin|99999999999999|2|0||stmLast|qosLevel2|jxo@file||", "ab");  // a size refused
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.at(0), "received F");
  EXPECT_EQ(events.at(1).rfind("error F: Error receiving file: a size of", 0), 0u) << events.at(1);
  EXPECT_TRUE(fs::exists(dir / "f.bin"));
  EXPECT_EQ(fs::file_size(dir / "f.bin"), 2u);
  EXPECT_EQ(files.ReceivedCount(), 0u);
  files.DoNotifyDisconnect(a, 1000);
  fs::remove_all(dir);
}

// Counts the QoS timer's looks.
class TickingFiles : public TjxoWSProtocol_Files_Server {
 public:
  ~TickingFiles() override {
    BeginDestroy();
    StopQoSTimer();
  }
  void DoQoSResend() override { ++ticks; }
  std::atomic<int> ticks{0};
};

// A new interval holds for a running timer: from one look in 200 s to one in
// 20 ms.
TEST(FilesQoS, ANewIntervalHoldsForTheRunningTimer) {
  TickingFiles files;
  files.TimerUnitMs = 20;
  TjxoWSFilesServer_Options options;
  options.QoS.Interval = 10000;
  files.SetFiles(options);
  files.StartQoSTimer();
  options.QoS.Interval = 1;
  files.SetFiles(options);
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return files.ticks.load() >= 2; }, 5000));
}

}  // namespace
