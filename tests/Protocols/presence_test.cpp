// What one presence connection may register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoWebSocket_Protocol_Presence_Server.h"
#include "protocols_test_util.h"

namespace {

std::string NewMember(const std::string& aId) {
  return R"({"jsonrpc":"2.0","method":"jxo@presence@member@new","member":{"id":")" + aId + R"(","name":"n"}})";
}

size_t Count(const std::vector<std::string>& aFrames, const std::string& aPart) {
  size_t n = 0;
  for (const std::string& f : aFrames) n += f.find(aPart) != std::string::npos;
  return n;
}

// Every member is announced to every member, so one connection's members are
// bounded; a place freed by a removal can be taken again.
TEST(PresenceServer, OneConnectionRegistersAtMostTheLimit) {
  TjxoWSProtocol_Presence_Server presence;
  presence.MaxMembersPerConnection = 2;
  auto a = prototest::NewPeer("/", "presence.talvoro"), b = prototest::NewPeer("/", "presence.talvoro");
  for (const char* id : {"a1", "a2", "a3"}) presence.DoNotifyMessage(a, NewMember(id));
  presence.DoNotifyMessage(b, NewMember("b1"));
  EXPECT_EQ(presence.MemberIds(), (std::vector<std::string>{"a1", "a2", "b1"}));
  const auto frames = prototest::Frames(*a);
  EXPECT_EQ(Count(frames, R"("error":{"code":2,)"), 1u);
  EXPECT_EQ(Count(frames, R"("id":"a3")"), 1u);  // only in the refusal
  presence.DoNotifyMessage(
      a, R"({"jsonrpc":"2.0","method":"jxo@presence@member@remove","member":{"id":"a1","name":"n"}})");
  presence.DoNotifyMessage(a, NewMember("a3"));
  EXPECT_EQ(presence.MemberIds(), (std::vector<std::string>{"a2", "b1", "a3"}));
  presence.DoNotifyDisconnect(a, 1000);
  presence.DoNotifyDisconnect(b, 1000);
  EXPECT_TRUE(presence.MemberIds().empty());
}

}  // namespace
