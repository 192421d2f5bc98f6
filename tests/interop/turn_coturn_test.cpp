// The STUN and TURN clients against a loopback coturn, with turnutils_peer as
// the UDP peer behind the relay. Each test starts and stops its own processes
// on ports chosen at run time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_STUN_Message.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"
#include "test_coturn.h"
#include "test_log.h"
#include "test_timing.h"

namespace {

using jxo::test::EventLog;
using jxo::test::WaitUntil;  // for state the reading thread settles just after an event

// Collects what the clients report, from whatever thread they report it on.
class CoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(coturn_.Start("u", "p", 10000, ExtraOptions())) << "coturn did not answer";
    port_ = coturn_.Port();
  }
  virtual std::vector<std::string> ExtraOptions() const { return {}; }
  void TearDown() override { peer_.reset(); }
  uint16_t StartPeer() {
    const uint16_t p = jxo::test::FreeUdpPort();
    peer_ = std::make_unique<jxo::test::ChildProcess>();
    peer_->Start({"turnutils_peer", "-L", "127.0.0.1", "-p", std::to_string(p)});
    // Up once it echoes.
    jxo::plat::UdpSocket s;
    s.Open("127.0.0.1", 0);
    const uint64_t end = jxo::plat::TickCount64() + 10000;
    const TBytes probe{'x'};
    TBytes data;
    std::string from;
    uint16_t fromPort;
    bool up = false;
    while (!up && jxo::plat::TickCount64() < end) {
      s.SendTo("127.0.0.1", p, probe);
      up = s.ReceiveFrom(data, from, fromPort, 100);
    }
    EXPECT_TRUE(up) << "turnutils_peer did not echo";
    return p;
  }
  void Configure(TjxoTURNClient_Base& c, const std::string& password, EventLog& log) {
    c.SetHost("127.0.0.1");
    c.SetPort(port_);
    c.TURNOptions().Authentication.Credentials = stauLongTermCredential;
    c.TURNOptions().Authentication.Username = "u";
    c.TURNOptions().Authentication.Password = password;
    c.OnSTUNBeforeSend = [&log](void*, TjxoSTUN_Message* m) {
      log.Add("send " + std::to_string(m->Header().FMessageType_Method) + (m->FCredentials ? " auth" : ""));
    };
    c.OnSTUNResponseError = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseError* e) {
      log.Add("error " + std::to_string(e->FCode) + " " + e->FReason);
    };
    c.OnSTUNException = [&log](void*, const std::exception& e) { log.Add(std::string("exception ") + e.what()); };
  }

  // "allocate", "permission", "channel <number>", "refresh <lifetime>".
  static void LogOutcomes(TjxoTURNClient_Base& c, EventLog& log) {
    c.OnTURNAllocate = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation*) {
      log.Add("allocate");
    };
    c.OnTURNCreatePermission = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseCreatePermission*) {
      log.Add("permission");
    };
    c.OnTURNChannelBind = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseChannelBind* b) {
      log.Add("channel " + std::to_string(b->FChannel));
    };
    c.OnTURNRefresh = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh* r) {
      log.Add("refresh " + std::to_string(r->FLifetime));
    };
  }
  // With the right password and every outcome logged; false if no allocation came.
  bool ConfiguredAndAllocated(TjxoTURNClient_Base& c, EventLog& log) {
    Configure(c, "p", log);
    LogOutcomes(c, log);
    c.Allocate();
    return log.WaitFor("allocate");
  }

  jxo::test::Coturn coturn_;
  uint16_t port_ = 0;
  std::unique_ptr<jxo::test::ChildProcess> peer_;
};

TEST_F(CoturnTest, BindingGivesOurLoopbackAddress) {
  EventLog log;
  TjxoSTUNClient_Base c;
  c.SetHost("127.0.0.1");
  c.SetPort(port_);
  c.STUNOptions().Fingerprint = true;
  c.OnSTUNResponseSuccess = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseBinding* b) {
    log.Add("binding " + b->FRemoteIP + ":" + std::to_string(b->FRemotePort));
  };
  c.OnSTUNException = [&](void*, const std::exception& e) { log.Add(std::string("exception ") + e.what()); };
  ASSERT_TRUE(c.SendRequest());
  ASSERT_TRUE(log.WaitFor("binding"));
  EXPECT_EQ(log.Find("binding"), "binding 127.0.0.1:" + std::to_string(c.UDPClient().GetSocket()->GetLocalPort()));
  EXPECT_EQ(log.Count("exception"), 0u);
  EXPECT_EQ(c.Requests().Count(), 0u);
}

TEST_F(CoturnTest, AllocateRelayChannelAndRelease) {
  const uint16_t peerPort = StartPeer();
  EventLog log;
  TjxoTURNClient_Base c;
  Configure(c, "p", log);
  std::string relayed;
  c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation* a) {
    log.Add("allocate " + a->FRelayedIP + " " + std::to_string(a->FLifetime));
  };
  c.OnTURNCreatePermission = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseCreatePermission* p) {
    log.Add("permission " + p->FIPAddresses.at(0));
  };
  c.OnTURNDataIndication = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseDataIndication* d) {
    log.Add("data " + std::string(d->FData.begin(), d->FData.end()) + " " + d->FPeerIP + ":" +
            std::to_string(d->FPeerPort));
  };
  c.OnTURNChannelBind = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseChannelBind* b) {
    log.Add("channel " + std::to_string(b->FChannel));
  };
  c.OnTURNChannelData = [&](void*, TjxoUDPSocket*, TjxoTURNChannelData* d) {
    log.Add("chdata " + std::to_string(d->FChannelID) + " " + std::string(d->FData.begin(), d->FData.end()));
  };
  c.OnTURNRefresh = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh* r) {
    log.Add("refresh " + std::to_string(r->FLifetime));
  };

  c.Allocate();
  ASSERT_TRUE(log.WaitFor("allocate")) << log.Find("exception");
  EXPECT_EQ(log.Find("allocate"), "allocate 127.0.0.1 600");
  // One 401 answered with credentials, and no error reported.
  EXPECT_EQ(log.Count("send 3"), 2u);
  EXPECT_EQ(log.Count("send 3 auth"), 1u);
  EXPECT_EQ(log.Count("error"), 0u);

  c.CreatePermission("127.0.0.1");
  ASSERT_TRUE(log.WaitFor("permission"));
  // Started on the reading thread after the allocate event, before the next answer was read.
  EXPECT_TRUE(c.AutoRefreshRunning());
  c.SendIndication("127.0.0.1", peerPort, std::string("ping"));
  ASSERT_TRUE(log.WaitFor("data"));
  EXPECT_EQ(log.Find("data"), "data ping 127.0.0.1:" + std::to_string(peerPort));

  c.ChannelBind("127.0.0.1", peerPort);
  ASSERT_TRUE(log.WaitFor("channel"));
  EXPECT_EQ(log.Find("channel"), "channel " + std::to_string(0x4000));
  c.SendChannelData(0x4000, std::string("hello"));
  ASSERT_TRUE(log.WaitFor("chdata"));
  EXPECT_EQ(log.Find("chdata"), "chdata 16384 hello");

  c.Refresh(0);
  ASSERT_TRUE(log.WaitFor("refresh"));
  EXPECT_EQ(log.Find("refresh"), "refresh 0");
  EXPECT_FALSE(c.AutoRefreshRunning());
  EXPECT_TRUE(WaitUntil([&] { return !c.HasAllocation(); }, 5000));
  EXPECT_EQ(log.Count("exception"), 0u) << log.Find("exception");
  EXPECT_EQ(log.Count("error"), 0u) << log.Find("error");
}

// Gathering again releases the allocation and asks for a new one at once; the
// server refuses that (437) until it has dropped the old one.
TEST_F(CoturnTest, AllocateRightAfterReleaseGetsANewRelay) {
  EventLog log;
  TjxoTURNClient_Base c;
  Configure(c, "p", log);
  c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation* a) {
    log.Add("allocate " + std::to_string(a->FRelayedPort));
  };
  c.OnTURNRefresh = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh* r) {
    log.Add("refresh " + std::to_string(r->FLifetime));
  };
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("allocate"));
  const std::string first = log.Find("allocate");

  // Without a release of ours, a second allocation is refused and reported.
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("error"));
  EXPECT_EQ(log.Find("error"), "error 437 Mismatched allocation: wrong transaction ID");

  c.Refresh(0);
  c.Clear();
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("allocate", 2, 5000 * jxo::test::kSlowFactor)) << log.All();
  EXPECT_TRUE(WaitUntil([&] { return c.AutoRefreshRunning(); }, 5000));
  // Late answers to the earlier tries change nothing and are not reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(log.Count("allocate"), 2u) << log.All();
  EXPECT_EQ(log.Count("error"), 1u) << log.All();
  EXPECT_EQ(log.Count("exception"), 0u) << log.All();
}

TEST_F(CoturnTest, WrongPasswordGivesOneErrorAndStops) {
  EventLog log;
  TjxoTURNClient_Base c;
  Configure(c, "wrong", log);
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("error"));
  EXPECT_EQ(log.Find("error"), "error 401 Unauthorized");
  // Nothing more goes out: wait past the first retransmission time-out.
  const size_t sends = log.Count("send");
  EXPECT_FALSE(log.WaitFor("send", sends + 1, 1200));
  EXPECT_EQ(sends, 2u);
  EXPECT_EQ(log.Count("error"), 1u);
  EXPECT_FALSE(c.AutoRefreshRunning());
}

// A server whose nonces go stale after a second answers requests that carry
// an old one with 438 and a new nonce.
class CoturnStaleNonceTest : public CoturnTest {
 protected:
  std::vector<std::string> ExtraOptions() const override { return {"--stale-nonce=1"}; }
  // The nonce that the last answer brought is stale once the server's clock,
  // which counts whole seconds, has moved on by more than its lifetime.
  static void LetTheNonceGoStale() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }
};

TEST_F(CoturnStaleNonceTest, RequestsWithAStaleNonceAreSentAgainWithTheNewOne) {
  const uint16_t peerPort = StartPeer();
  EventLog log;
  TjxoTURNClient_Base c;
  ASSERT_TRUE(ConfiguredAndAllocated(c, log)) << log.All();

  // Both go out with the stale nonce; the permission is asked for again with
  // the new one, and the channel, still unbound, by the next refresh tick.
  LetTheNonceGoStale();
  c.CreatePermission("127.0.0.1");
  c.ChannelBind("127.0.0.1", peerPort);
  ASSERT_TRUE(log.WaitFor("permission")) << log.All();
  ASSERT_TRUE(log.WaitFor("channel")) << log.All();
  EXPECT_EQ(log.Count("send 8 auth"), 2u) << log.All();
  EXPECT_EQ(log.Find("channel"), "channel " + std::to_string(0x4000));

  // A release has no next request to carry the new nonce: it is sent again.
  LetTheNonceGoStale();
  c.Refresh(0);
  ASSERT_TRUE(log.WaitFor("refresh")) << log.All();
  EXPECT_EQ(log.Find("refresh"), "refresh 0");
  EXPECT_TRUE(WaitUntil([&] { return !c.HasAllocation(); }, 5000));
  EXPECT_EQ(log.Count("error"), 0u) << log.All();
  EXPECT_EQ(log.Count("exception"), 0u) << log.All();
}

// A server that asks for credentials on Binding requests too.
class CoturnSecureStunTest : public CoturnTest {
 protected:
  std::vector<std::string> ExtraOptions() const override { return {"--secure-stun"}; }
};

TEST_F(CoturnSecureStunTest, ChallengedBindingIsAnsweredOnceWithCredentials) {
  for (const char* password : {"p", "wrong"}) {
    SCOPED_TRACE(password);
    const bool right = std::string(password) == "p";
    EventLog log;
    TjxoSTUNClient_Base c;
    c.SetHost("127.0.0.1");
    c.SetPort(port_);
    c.STUNOptions().Authentication.Credentials = stauLongTermCredential;
    c.STUNOptions().Authentication.Username = "u";
    c.STUNOptions().Authentication.Password = password;
    c.OnSTUNBeforeSend = [&log](void*, TjxoSTUN_Message* m) { log.Add(m->FCredentials ? "send auth" : "send"); };
    c.OnSTUNResponseSuccess = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseBinding* b) {
      log.Add("binding " + b->FRemoteIP + ":" + std::to_string(b->FRemotePort));
    };
    c.OnSTUNResponseError = [&log](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseError* e) {
      log.Add("error " + std::to_string(e->FCode));
    };
    ASSERT_TRUE(c.SendRequest());
    ASSERT_TRUE(log.WaitFor(right ? "binding" : "error")) << log.All();
    if (right) {
      EXPECT_EQ(log.Find("binding"), "binding 127.0.0.1:" + std::to_string(c.UDPClient().GetSocket()->GetLocalPort()));
    } else {
      EXPECT_EQ(log.Find("error"), "error 401");
    }
    EXPECT_EQ(c.Realm(), "jxo.test");
    // The bare request, then one with credentials, and nothing after a refusal
    // (waited for past the first retransmission time).
    if (!right) {
      EXPECT_FALSE(log.WaitFor("send", 3, 1200)) << log.All();
    }
    EXPECT_EQ(log.Lines().front(), "send");
    EXPECT_EQ(log.Count("send auth"), 1u) << log.All();
  }
}

// A server that relays to no peer at 127.0.0.2.
class CoturnDeniedPeerTest : public CoturnTest {
 protected:
  std::vector<std::string> ExtraOptions() const override { return {"--denied-peer-ip=127.0.0.2"}; }
};

TEST_F(CoturnDeniedPeerTest, RefusedPermissionAndChannelAreReportedOnce) {
  EventLog log;
  TjxoTURNClient_Base c;
  ASSERT_TRUE(ConfiguredAndAllocated(c, log)) << log.All();
  c.CreatePermission("127.0.0.2");
  ASSERT_TRUE(log.WaitFor("error")) << log.All();
  c.ChannelBind("127.0.0.2", 9);
  ASSERT_TRUE(log.WaitFor("error", 2, 5000)) << log.All();
  // Past a refresh tick: the refused channel is not asked for again.
  EXPECT_FALSE(log.WaitFor("send 9", 2, 1500)) << log.All();
  EXPECT_EQ(log.Count("error 403"), 2u) << log.All();
  EXPECT_EQ(log.Count("permission") + log.Count("channel"), 0u) << log.All();
}

// A server that sends every allocation to another one (300 with
// ALTERNATE-SERVER); the client follows and allocates there.
class CoturnRedirectTest : public CoturnTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.Start("u", "p")) << "the second coturn did not answer";
    CoturnTest::SetUp();
  }
  std::vector<std::string> ExtraOptions() const override {
    return {"--alternate-server=127.0.0.1:" + std::to_string(target_.Port())};
  }
  jxo::test::Coturn target_;
};

TEST_F(CoturnRedirectTest, AllocationFollowsTheAlternateServer) {
  EventLog log;
  TjxoTURNClient_Base c;
  Configure(c, "p", log);
  c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation* a) {
    log.Add("allocate " + a->FRelayedIP);
  };
  c.Allocate();
  ASSERT_TRUE(log.WaitFor("allocate")) << log.All();
  EXPECT_EQ(c.Port(), target_.Port());
  EXPECT_EQ(log.Count("error"), 0u) << log.All();
}

}  // namespace
