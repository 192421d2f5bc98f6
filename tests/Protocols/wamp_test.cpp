// WAMP calls the server answers itself: with nobody to answer, or with too
// many calls of one connection waiting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoWebSocket_Protocol_WAMP_Server.h"
#include "protocols_test_util.h"

namespace {

using Texts = std::vector<std::string>;

// Builds the type 4 reply, the WAMP call error, that the server should send: the call id comes
// back, then the error URI and the reason. Nothing is escaped, so both arguments must be free of
// quotes and backslashes.
std::string Refused(const std::string& aCallId, const std::string& aWhy) {
  return "[4,\"" + aCallId + "\",\"" + jxoWAMPErrorURI + "\",\"" + aWhy + "\"]";
}

struct WampFixture : ::testing::Test {
  WampFixture() {
    wamp.SetServer(&server);
    for (auto* p : {&a, &b}) {
      *p = prototest::NewPeer("/", "WAMP");
      (*p)->Enabled = true;
      server.connections.push_back(*p);
    }
  }
  // Detaches while wamp and server both still exist; the members are destroyed after this body.
  ~WampFixture() override { wamp.SetServer(nullptr); }
  void Call(const std::shared_ptr<TjxoWSConnection_Memory>& aPeer, const std::string& aCallId) {
    wamp.DoNotifyMessage(aPeer, "[2,\"" + aCallId + "\",\"http://x/p\",1]");
  }

  prototest::FakeServer server;
  TjxoWSProtocol_WAMP_Server wamp;
  std::shared_ptr<TjxoWSConnection_Memory> a, b;
};

TEST_F(WampFixture, ACallWithoutAHandlerIsRefusedAtOnce) {
  Call(a, "c1");
  EXPECT_EQ(prototest::Frames(*a), Texts{Refused("c1", "No procedure is offered.")});
  EXPECT_EQ(wamp.PendingCalls(), 0u);
}

TEST_F(WampFixture, CallsPastTheLimitOfOneConnectionAreRefused) {
  std::vector<std::string> called;
  wamp.OnCall = [&](TjxoWSConnection*, const std::string& id, const std::string&, const std::string&) {
    called.push_back(id);
  };
  // With two places, c1 and c2 of a fill its share, the repeated c1 still reaches the handler, and
  // c3 is refused without reaching it. One call of b makes the total 3.
  wamp.MaxPendingCalls = 2;
  Call(a, "c1");
  Call(a, "c2");
  Call(a, "c1");  // already waiting: takes no second place
  Call(a, "c3");
  Call(b, "c1");  // another connection has its own places
  EXPECT_EQ(called, (Texts{a->Guid() + "_c1", a->Guid() + "_c2", a->Guid() + "_c1", b->Guid() + "_c1"}));
  EXPECT_EQ(prototest::Frames(*a), Texts{Refused("c3", "Too many calls waiting for an answer.")});
  EXPECT_EQ(wamp.PendingCalls(), 3u);
  // An answer frees a place.
  wamp.CallResult(a->Guid() + "_c1", "r");
  Call(a, "c3");
  // Frames gives what was sent since the last look, so the earlier refusal of c3 is not expected
  // again.
  EXPECT_EQ(prototest::Frames(*a), Texts{R"([3,"c1","r"])"});
  EXPECT_EQ(called.back(), a->Guid() + "_c3");
  EXPECT_TRUE(prototest::Frames(*b).empty());
}

}  // namespace
