/*
 * Sends messages from several threads through one in-memory connection and parses the output to
 * prove that no message is cut into by another. Whole, fragmented and streamed sends compete for
 * the same message gate, while pings and pongs may pass between fragments. The second test leaves
 * a streamed message open and checks that the end of the connection frees a waiting sender. A gate
 * that is not released shows up as a join that never returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "ws_test_util.h"

using namespace wstest;

namespace {

// Each pair gives a different text of 40 characters, so a mixed-up message matches none in the
// set. Cut by 7 it makes five full frames and one of 5.
std::string Body(int thread, int i) {
  std::string s = "T" + std::to_string(thread) + "-" + std::to_string(i) + ":";
  while (s.size() < 40) s += char('a' + (thread + i) % 26);
  return s;
}

TEST(WriterConcurrency, MessagesFromManyThreadsNeverInterleave) {
  auto conn = std::make_shared<TjxoWSConnection_Memory>();
  conn->Masked = true;
  constexpr int kPerThread = 200;
  std::set<std::string> sent;
  for (int t = 0; t < 6; ++t)
    for (int i = 0; i < kPerThread; ++i) sent.insert(Body(t, i));

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)  // fragmented by size
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) conn->WriteData(Body(t, i), 7);
    });
  threads.emplace_back([&] {  // whole messages
    for (int i = 0; i < kPerThread; ++i) conn->WriteData(Body(4, i));
  });
  threads.emplace_back([&] {  // streamed in three calls
    for (int i = 0; i < kPerThread; ++i) {
      const std::string b = Body(5, i);
      conn->WriteData(b.substr(0, 10), 0, stmFirst);
      conn->WriteData(b.substr(10, 10), 0, stmContinue);
      conn->WriteData(b.substr(20), 0, stmLast);
    }
  });
  std::thread pinger([&] {  // control frames may go between fragments
    while (!stop) conn->Ping("hb");
  });
  std::atomic<int> pings{0};
  std::thread reader([&] {  // the reading thread answers the peer's pings meanwhile
    while (!stop) {
      conn->FeedAndRead(Frame(0x89, "rd"), 0, false);
      ++pings;
    }
  });
  for (auto& th : threads) th.join();
  // Set only after the senders are done, so that control frames compete with them throughout.
  stop = true;
  pinger.join();
  reader.join();

  std::set<std::string> got;
  std::string current;
  bool inMessage = false;
  int pongs = 0;
  for (const auto& f : ParseFrames(conn->TakeOutput())) {
    ASSERT_TRUE(f.masked);
    if (f.opcode() == 0xA) ++pongs;
    if (f.opcode() >= 0x8) continue;
    if (inMessage) {
      ASSERT_EQ(f.opcode(), 0x0) << "a new message began inside another";
    } else {
      ASSERT_NE(f.opcode(), 0x0) << "continuation outside a message";
    }
    current += f.payload;
    inMessage = !f.fin();
    if (f.fin()) {
      got.insert(current);
      current.clear();
    }
  }
  EXPECT_FALSE(inMessage);
  EXPECT_EQ(got, sent);
  // Each ping fed in must be answered once; the count is final because the reader has been joined.
  EXPECT_EQ(pongs, pings.load());
}

TEST(WriterConcurrency, EndedConnectionReleasesSendersWaitingForAStreamedMessage) {
  auto conn = std::make_shared<TjxoWSConnection_Memory>();
  // No stmLast follows, so only the close can free the gate. The other thread's text is dropped
  // whether it was waiting or came later.
  conn->WriteData(std::string("first"), 0, stmFirst);  // this thread now holds the message gate
  std::atomic<bool> done{false};
  std::thread other([&] {
    conn->WriteData(std::string("blocked"));
    done = true;
  });
  std::thread reader([&] {
    conn->FeedAndRead(Frame(0x88, Hex("03e8")), 0, false);  // the peer closes
  });
  reader.join();
  other.join();
  EXPECT_TRUE(done);
  const auto frames = ParseFrames(conn->TakeOutput());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, "first");
  EXPECT_EQ(frames[1].b0, 0x88);
}

}  // namespace
