// The peers that tests start never outlive them: not when the test stops
// them, not what they started themselves, and not when the test process
// dies without running a destructor.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_process.h"
#include "test_timing.h"

namespace {

// False once the process is gone (a zombie counts as gone: it runs no more).
bool Running(pid_t aPid) {
  std::ifstream stat("/proc/" + std::to_string(aPid) + "/stat");
  std::string pid, name, state;
  return stat >> pid >> name >> state && state != "Z";
}

pid_t PidAfter(const std::string& aOutput, const std::string& aTag) {
  const size_t p = aOutput.find(aTag);
  return p == std::string::npos ? -1 : pid_t(std::atoi(aOutput.c_str() + p + aTag.size()));
}

TEST(PeerLifetime, StoppingAPeerEndsWhatItStarted) {
  for (const bool exitsFirst : {false, true}) {
    jxo::test::ChildProcess p;
    // A peer with a background child; it waits for it, or leaves it behind.
    p.Start({"/bin/sh", "-c", std::string("sleep 60 & echo bg $!; ") + (exitsFirst ? "exit 0" : "wait")});
    ASSERT_TRUE(p.WaitForOutput("\n", 10000)) << p.Output();
    const pid_t bg = PidAfter(p.Output(), "bg ");
    ASSERT_GT(bg, 0) << p.Output();
    if (exitsFirst)
      EXPECT_EQ(p.Wait(10000), 0);
    else
      p.Stop();
    EXPECT_TRUE(jxo::test::WaitUntil([&] { return !Running(bg); }, 10000)) << "left running: " << bg;
  }
}

TEST(PeerLifetime, APeerDiesWithACrashedTest) {
  if (std::getenv("JXO_PEER_LIFETIME_CRASH")) {
    // The crashing side: starts a peer, says which, and dies without cleaning up.
    jxo::test::ChildProcess peer;
    peer.Start({"sleep", "60"});
    std::printf("peer %d\n", int(peer.Pid()));
    std::fflush(stdout);
    ::kill(getpid(), SIGKILL);
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  jxo::test::ChildProcess crashing;
  crashing.Start({"/usr/bin/env", "JXO_PEER_LIFETIME_CRASH=1", self, "--gtest_filter=PeerLifetime.APeerDiesWithACrashedTest"});
  ASSERT_TRUE(crashing.WaitForOutput("peer ", 30000)) << crashing.Output();
  EXPECT_EQ(crashing.Wait(30000), -1) << crashing.Output();  // killed, not ended
  const pid_t peer = PidAfter(crashing.Output(), "peer ");
  ASSERT_GT(peer, 0) << crashing.Output();
  EXPECT_TRUE(jxo::test::WaitUntil([&] { return !Running(peer); }, 10000)) << "left running: " << peer;
}

}  // namespace
