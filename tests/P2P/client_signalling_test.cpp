// The signalling client's handling of each server command, without a socket:
// what it raises, what it sends back and when it closes the connection.
#include <gtest/gtest.h>

#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

namespace {

class Recording : public TjxoWSProtocol_RTCPeerConnection_Client {
 public:
  std::vector<std::string> sent;
  ~Recording() override { BeginDestroy(); }

 protected:
  void DoWriteCommand(const std::string& aCommand, const std::string& aData) override {
    sent.push_back(aCommand + " " + aData);
  }
};

std::string Wire(const std::string& cmd, const std::string& data = {}) {
  TjxoWSMessageRTCPeerConnection m;
  m.Command = cmd;
  m.Data = data;
  return m.Write();
}

TEST(SignallingClientCommands, LocalDescriptionIsSentOnlyWhenGiven) {
  struct Case {
    std::string cmd, sdp;
    std::vector<std::string> sent;
  } cases[] = {
      {"sdp-offer", "v=0 o", {"offer v=0 o"}},
      {"sdp-answer", "v=0 a", {"answer v=0 a"}},
      {"sdp-offer", "", {}},  // the handler gave nothing: nothing goes out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + "/" + c.sdp);
    Recording rtc;
    rtc.OnRTCLocalDescription = [&](auto*, TjxoWSConnection*, TjxoICERTCSdpType, std::string& sdp) { sdp = c.sdp; };
    auto conn = std::make_shared<TjxoWSConnection_Indy>();
    rtc.DoNotifyMessage(conn, Wire(c.cmd));
    EXPECT_EQ(rtc.sent, c.sent);
  }
}

TEST(SignallingClientCommands, ByeClosesUnlessTheHandlerKeepsIt) {
  for (bool keep : {false, true}) {
    Recording rtc;
    rtc.OnRTCRemoteDisconnect = [&](auto*, TjxoWSConnection*, bool& d) { d = !keep; };
    auto conn = std::make_shared<TjxoWSConnection_Indy>();
    rtc.DoNotifyMessage(conn, Wire("BYE"));  // case-sensitive: ignored
    EXPECT_FALSE(conn->Disconnected());
    rtc.DoNotifyMessage(conn, Wire("bye"));
    EXPECT_EQ(conn->Disconnected(), !keep);
  }
}

TEST(SignallingClientCommands, RawHandlerTakesEverythingAndBadTextRaises) {
  Recording rtc;
  int events = 0;
  rtc.OnRTCConnectivity = [&](auto*, TjxoWSConnection*) { ++events; };
  auto conn = std::make_shared<TjxoWSConnection_Indy>();
  rtc.DoNotifyMessage(conn, Wire("connectivity"));
  EXPECT_EQ(events, 1);
  EXPECT_THROW(rtc.DoNotifyMessage(conn, "cmd=connectivity"), TjxoWSMessageException);
  rtc.OnRawMessage = [](TjxoWSConnection*, const std::string&, bool& handled) { handled = true; };
  rtc.DoNotifyMessage(conn, Wire("connectivity"));
  EXPECT_EQ(events, 1);
}

TEST(SignallingClientCommands, WritingWithoutClientDoesNothing) {
  TjxoWSProtocol_RTCPeerConnection_Client rtc;
  EXPECT_EQ(rtc.Client(), nullptr);
  EXPECT_NO_THROW(rtc.CreateOffer("v=0"));
}

// A client object moved to another WebSocket client leaves the first one's
// list, and leaves the second one's when it goes: no client keeps routing to
// an object that moved on or was freed. A client that goes first lets its
// object go cleanly too.
TEST(SignallingClientCommands, MovingBetweenClientsLeavesNoStaleEntry) {
  using Objects = std::vector<TjxoWSProtocol*>;
  TjxoWSClient first, second;
  {
    TjxoWSProtocol_RTCPeerConnection_Client rtc;
    rtc.SetClient(&first);
    EXPECT_EQ(first.ProtocolObjects(), Objects{&rtc});
    rtc.SetClient(&second);
    EXPECT_EQ(rtc.Client(), &second);
    EXPECT_TRUE(first.ProtocolObjects().empty());
    EXPECT_EQ(second.ProtocolObjects(), Objects{&rtc});
  }
  EXPECT_TRUE(second.ProtocolObjects().empty());
  TjxoWSProtocol_RTCPeerConnection_Client outliving;
  {
    TjxoWSClient gone;
    outliving.SetClient(&gone);
  }
  EXPECT_EQ(outliving.Client(), nullptr);
}

// Connecting ends the WebSocket client's reconnection attempts and starts
// their count again; a disconnect restarts them only while attempts are left.
TEST(SignallingClientCommands, ConnectAndDisconnectDriveTheClientsWatchDog) {
  TjxoWSClient client;
  client.WatchDog().Enabled = true;
  client.WatchDog().Attempts = 3;
  client.WatchDog().Interval = 3600;  // never fires here
  TjxoWSProtocol_RTCPeerConnection_Client rtc;
  rtc.SetClient(&client);
  auto conn = std::make_shared<TjxoWSConnection_Indy>();
  client.SetWatchDogAttempts(3);
  rtc.DoEventDisconnect(conn);
  EXPECT_FALSE(client.WatchDogRunning());  // the third attempt was the last
  client.SetWatchDogAttempts(2);
  rtc.DoEventDisconnect(conn);
  EXPECT_TRUE(client.WatchDogRunning());
  rtc.DoEventConnect(conn);
  EXPECT_FALSE(client.WatchDogRunning());
  EXPECT_EQ(client.WatchDogAttempts(), 0);
  client.WatchDog().Attempts = 0;  // no limit
  client.SetWatchDogAttempts(100);
  rtc.DoEventDisconnect(conn);
  EXPECT_TRUE(client.WatchDogRunning());
  client.StopWatchDog();
}

}  // namespace
