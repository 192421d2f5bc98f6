// How the engine drives a negotiated compression extension: which frames are
// compressed and flagged, which payloads are inflated. A byte-reversing fake
// stands in for deflate, so every wrong call shows in the bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "ws_test_util.h"

using namespace wstest;

namespace {

class ReversingExtension : public TjxoWSExtensionSet {
 public:
  bool ExtensionNegotiated() const override { return true; }
  bool Compression() const override { return true; }
  // The pieces of one message are kept until its last one, then reversed as a whole.
  bool ReadFrame(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                 uint64_t) override {
    pending_.append(reinterpret_cast<const char*>(aData), aSize);
    if (!aLast) return true;
    if (!pending_.empty() && pending_[0] == '!') throw std::runtime_error("bad data");
    aOut.Seek(0, jxo::plat::SeekOrigin::End);
    aOut.Write(std::string(pending_.rbegin(), pending_.rend()));
    pending_.clear();
    return true;
  }
  bool WriteStream(jxo::plat::MemoryStream& s) override {
    std::reverse(s.Memory(), s.Memory() + s.Size());
    return true;
  }

 private:
  std::string pending_;
};

std::shared_ptr<Recorder> Compressed() {
  auto r = std::make_shared<Recorder>();
  r->conn->SetExtensionSet(std::make_unique<ReversingExtension>());
  return r;
}

TEST(ExtensionSeam, WholeMessagesCompressedOnceOthersPlain) {
  auto r = Compressed();
  auto& c = *r->conn;
  c.WriteData(std::string("abc"));
  jxo::plat::MemoryStream bin;
  bin.Write(std::string("xyz"));
  c.WriteData(bin);
  c.WriteData(std::string("abcdefghij"), 4);  // cut: sent plain, RSV1 clear
  c.WriteData(bin, 2);
  c.Ping("pp");
  c.WriteData(std::string("st"), 0, stmFirst);
  c.WriteData(std::string("op"), 0, stmLast);
  std::string got;
  for (const auto& f : ParseFrames(c.TakeOutput())) got += ToHex(std::string(1, char(f.b0))) + ":" + f.payload + " ";
  EXPECT_EQ(got, "c1:cba c2:zyx 01:abcd 00:efgh 80:ij 02:xy 80:z 89:pp 01:st 80:op ");
  // The caller's stream is left as it was.
  EXPECT_EQ(bin.ToBytes(), "xyz");
}

TEST(ExtensionSeam, OnlyCompressedDataMessagesAreInflated) {
  auto r = Compressed();
  // Compressed message in two frames with a ping between; then a plain one.
  r->conn->FeedAndRead(Frame(0x41, "dc") + Frame(0x89, "pq") + Frame(0x80, "ba") + Frame(0x81, "plain"), 1, false);
  EXPECT_EQ(r->events, (std::vector<std::string>{"msg:abcd", "msg:plain"}));
  EXPECT_EQ(ToHex(Str(r->conn->TakeOutput())), "8a027071");  // the ping payload untouched

  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"rsv1 on continuation", Frame(0x01, "a") + Frame(0xC0, "b"), "Invalid value of RSV"},
      {"rsv1 on ping", Frame(0xC9, ""), "Invalid value of RSV"},
      {"rsv2", Frame(0xA1, "a"), "Invalid value of RSV"},
  };
  for (const auto& c : cases) {
    auto e = Compressed();
    e->conn->RaiseDisconnectExceptions = false;
    e->conn->FeedAndRead(c.bytes, 0, false);
    EXPECT_EQ(e->conn->MsgError, c.error) << c.name;
  }

  auto bad = Compressed();
  try {
    bad->conn->FeedAndRead(Frame(0xC1, "!x"), 0, false);
    FAIL() << "no exception";
  } catch (const TjxoWSException& e) {
    EXPECT_STREQ(e.what(), "Error Inflating Frame: bad data");
  }
}

}  // namespace
