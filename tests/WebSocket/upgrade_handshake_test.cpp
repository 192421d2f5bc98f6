// Upgrade requests as real clients send them, malformed ones, sub-protocol and
// origin decisions, and the 101 replies byte for byte, over a loopback socket.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "upgrade_test_util.h"
#include "ws_test_util.h"

using upgradetest::ReadDataFile;
using upgradetest::ServerPair;

namespace {

// Head lines joined with CR LF and ended by the empty line.
std::string Head(const std::vector<std::string>& aLines) {
  std::string s;
  for (const auto& l : aLines) s += l + "\r\n";
  // The second CR LF is the empty line that ends the head. A case that needs bytes behind the head
  // appends them to the result, as "key only after the head" does.
  return s + "\r\n";
}

// A complete RFC 6455 request with aExtra placed after its six own lines. Several cases repeat a
// name that is already there and rely on the later line deciding: "Connection: keep-alive" added
// behind "Connection: Upgrade" gets the request refused. Inserting the extra lines at the front
// would change what those cases test.
std::string RFC6455Head(const std::vector<std::string>& aExtra) {
  std::vector<std::string> lines = {"GET /chat HTTP/1.1", "Host: server.example.com", "Upgrade: websocket",
                                    "Connection: Upgrade", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                    "Sec-WebSocket-Version: 13"};
  lines.insert(lines.end(), aExtra.begin(), aExtra.end());
  return Head(lines);
}

// Runs the handshake on a request head; the error text, empty on success.
std::string HandshakeError(ServerPair& aPair, const std::string& aHead) {
  // The head goes straight into the connection's request, so nothing has to travel over the
  // socket. Only TjxoWSException is turned into text; an exception of another type escapes and
  // fails the test.
  aPair.conn->HeadersRequest().SetText(aHead);
  try {
    aPair.conn->DoHandshake();
  } catch (const TjxoWSException& e) {
    return e.what();
  }
  return {};
}

// The RFC 6455 answer to the key in RFC6455Head, so the two must be changed together.
const char* kAcceptLine = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

}  // namespace

// Heads captured from python3-websockets, node-ws and curl: each is answered
// with the exact RFC 6455 reply, and the connection then reads frames.
TEST(UpgradeHandshake, CapturedClientHeadsGetExactRepliesAndReadFrames) {
  // An empty protocol means that the client offered none that is chosen, and the reply must then
  // have no protocol line at all.
  struct Case {
    const char* file;
    const char* accept;  // computed independently with python's hashlib
    const char* protocol;
    const char* url;
  } cases[] = {
      {"requests/curl_upgrade.http", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "", "/ws"},
      {"requests/python_websockets_upgrade.http", "aRbFWWGEvnChAbNpvSy05s+X8rM=", "rtcpeerconnection.talvoro",
       "/chat?x=1"},
      {"requests/node_ws_upgrade.http", "I13hwv0AKTUljWr8w7dTdTlZFEY=", "rtcpeerconnection.talvoro", "/channel1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ServerPair pair;
    // The list holds two names so that the choice is visible: after the handshake Protocol holds
    // just the chosen one, or nothing for the curl head.
    pair.conn->Protocol = "echo,rtcpeerconnection.talvoro";
    // Counts the update callbacks, which must come exactly once, and with Enabled already true
    // when the callback looks at it.
    int updates = 0;
    pair.conn->SetOnUpdate([&](TjxoWSConnection* conn) {
      ++updates;
      EXPECT_TRUE(conn->Enabled);
    });
    std::vector<std::string> msgs;
    pair.conn->SetOnMessage([&](TjxoWSConnection*, const std::string& t) { msgs.push_back(t); });
    pair.conn->HeadersRequest().SetText(ReadDataFile(c.file));
    // Setting the text parses nothing yet, so there is no handshake object here. ReadData then
    // finds the stored head and runs the handshake itself, unlike the other tests, which call
    // DoHandshake.
    EXPECT_EQ(pair.conn->Handshake(), nullptr);
    pair.conn->ReadData(true);

    // Built in the order in which the server writes its lines, because the comparison is for the
    // whole text: the protocol line, if any, stands between Connection and Sec-WebSocket-Accept.
    std::string expected = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    if (*c.protocol) expected += std::string("Sec-WebSocket-Protocol: ") + c.protocol + "\r\n";
    expected += std::string("Sec-WebSocket-Accept: ") + c.accept + "\r\nServer: jxoWebSockets 2022.8.0\r\n\r\n";
    // Receive returns as soon as the expected length has come, so a correct reply does not wait
    // for the time-out.
    EXPECT_EQ(pair.Receive(expected.size()), expected);
    EXPECT_TRUE(pair.conn->Enabled);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(pair.conn->Transport(), trpRFC6455);
    EXPECT_EQ(pair.conn->Specification, spRFC6455);
    EXPECT_EQ(pair.conn->Protocol, c.protocol);
    EXPECT_EQ(pair.conn->GetURL(), c.url);
    // The open connection parses its kept request again when asked.
    ASSERT_NE(pair.conn->Handshake(), nullptr);
    EXPECT_EQ(pair.conn->Handshake()->FGet, c.url);
    EXPECT_EQ(TjxoWSHandshake::GetWSAcceptKey(pair.conn->Handshake()->FKey), c.accept);

    // 0x81 is a final text frame. It is masked with kKey, as RFC 6455 demands of frames from a
    // client. Delivery over the socket takes time, hence the wait before ReadData.
    pair.Send(wstest::Frame(0x81, "Hello", wstest::kKey));
    ASSERT_TRUE(pair.conn->WaitForData(5000));
    pair.conn->ReadData(true);
    EXPECT_EQ(msgs, std::vector<std::string>{"Hello"});
  }
}

// Every refused upgrade raises its text, writes nothing and leaves the
// connection disabled; the accepted variants beside them pin the edges.
TEST(UpgradeHandshake, MalformedUpgradesAreRefusedWithTheirTexts) {
  // Each refused row breaks one rule, and its error names the part that failed. Rows with an empty
  // error are near misses that must pass, such as a target that itself contains "HTTP".
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // empty: accepted
  } cases[] = {
      {"HTTP/1.0", Head({"GET /chat HTTP/1.0", "Upgrade: websocket", "Sec-WebSocket-Key: x"}),
       "Error Decoding Header: GET"},
      {"no version", Head({"GET /chat", "Sec-WebSocket-Key: x"}), "Error Decoding Header: GET"},
      {"version not last", Head({"GET /chat HTTP/1.1 x", "Sec-WebSocket-Key: x"}), "Error Decoding Header: GET"},
      {"target holding HTTP", Head({"GET /HTTPdocs/a HTTP/1.1", "Sec-WebSocket-Key: x"}), ""},
      {"upgrade with a tail", RFC6455Head({"Upgrade: websocketx"}), "Error Decoding Header: WebSocket"},
      {"upgrade lower case", RFC6455Head({"upgrade: WebSocket"}), ""},
      {"connection without Upgrade", RFC6455Head({"Connection: keep-alive"}), "Error Decoding Header: Upgrade"},
      {"connection listing two", RFC6455Head({"Connection: keep-alive, Upgrade"}), ""},
      {"no key", Head({"GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade"}),
       "Error Decoding Header: WebSocket-Key"},
      {"key only after the head", Head({"GET /chat HTTP/1.1", "Upgrade: websocket"}) + "Sec-WebSocket-Key: x\r\n",
       "Error Decoding Header: WebSocket-Key"},
      {"protocol not offered", RFC6455Head({"Sec-WebSocket-Protocol: chat, superchat"}),
       "Error Protocol: chat\r\nsuperchat\r\n not supported."},
      {"Hixie-76 without key3",
       Head({"GET /demo HTTP/1.1", "Host: example.com", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
             "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"}),
       "Error Decoding Header: WebSocket-Key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPair pair;
    // The Hixie-76 row has no key3 behind its head, so the server looks for it on the socket,
    // where nothing comes. A short time-out keeps that row quick.
    pair.conn->ReadTimeOut = 20;
    pair.conn->Protocol = "echo";
    EXPECT_EQ(HandshakeError(pair, c.head), c.error);
    EXPECT_EQ(pair.conn->Enabled.load(), c.error.empty());
    if (!c.error.empty()) {
      // Pending takes 50 ms of silence as proof that nothing was written. Accepted rows are left
      // out because their 101 reply is waiting there.
      EXPECT_EQ(pair.Pending(), "");
    }
  }
}

// The client's list is walked in its own order, and the first entry also found in the server's
// list wins: "a,b" against "b,a" gives "a". The result keeps the client's spelling, so "B" against
// "a,b" gives "B".
TEST(UpgradeHandshake, SubProtocolIsTheClientsFirstThatTheServerOffers) {
  // The expected result has three states: a name, an empty string for an upgrade without a
  // protocol, and nullptr for a refusal.
  struct Case {
    const char* offer;   // nullptr: no header
    const char* server;  // the connection's Protocol list
    const char* chosen;  // nullptr: refused
  } cases[] = {
      {"a, b", "b", "b"},         // browsers and python3-websockets write ", "
      {"a,b", "b,a", "a"},        // the client's order wins
      {" b ,a", "x, b", "b"},     // both lists trimmed
      {"B", "a,b", "B"},          // letter case ignored
      {"a,,b", "b", "b"},         // empty entries skipped
      {nullptr, "a,b", ""},       // no offer: no protocol
      {"a", "", nullptr},         // an offer the server cannot meet
      {"x, y", "a,b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer ? c.offer : "(none)");
    ServerPair pair;
    pair.conn->Protocol = c.server;
    const std::string head =
        c.offer ? RFC6455Head({std::string("Sec-WebSocket-Protocol: ") + c.offer}) : RFC6455Head({});
    const std::string error = HandshakeError(pair, head);
    if (!c.chosen) {
      // The rest of the text lists the names offered and so differs by row; only its start is
      // compared. A refused row has no reply to read, so the loop moves on.
      EXPECT_EQ(error.rfind("Error Protocol: ", 0), 0u) << error;
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(pair.conn->Protocol, c.chosen);
    const std::string reply = pair.ReceiveUntil("\r\n\r\n");
    // With no protocol chosen the header must be missing, not present with an empty value.
    if (*c.chosen)
      EXPECT_NE(reply.find(std::string("\r\nSec-WebSocket-Protocol: ") + c.chosen + "\r\n"), std::string::npos);
    else
      EXPECT_EQ(reply.find("Sec-WebSocket-Protocol"), std::string::npos);
  }
}

// The check applies only if the request has an Origin line and the allowed list is not empty. The
// list is separated by commas, one matching mask is enough, and letter case does not count.
TEST(UpgradeHandshake, OriginMustMatchAnAllowedMaskWhenSent) {
  struct Case {
    const char* origin;  // nullptr: no Origin line
    const char* allowed;
    bool accepted;
  } cases[] = {
      {"http://app.example.com", "http://*.example.com", true},
      {"HTTP://APP.EXAMPLE.COM", "http://*.example.com", true},
      {"http://evil.test", "http://*.example.com", false},
      {"http://evil.test", "http://a.test, http://evil.test", true},
      {nullptr, "http://*.example.com", true},
      {"http://evil.test", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " / " + c.allowed);
    ServerPair pair;
    pair.conn->FServerOriginsAllowed = c.allowed;
    const std::string head = c.origin ? RFC6455Head({std::string("Origin: ") + c.origin}) : RFC6455Head({});
    const std::string error = HandshakeError(pair, head);
    // Only the chosen branch is evaluated, so the row whose origin is nullptr never reaches the
    // concatenation. A new row that expects a refusal must therefore have an origin.
    EXPECT_EQ(error, c.accepted ? std::string() : std::string("Origin ") + c.origin + " not allowed");
  }
}

// The example of the Hixie-76 draft: the 16-byte answer follows the head, key3
// taken from the bytes that came with the request and, when it was split,
// from the socket; under TLS the location is "wss://", as the client compares
// it with the URL it opened.
TEST(UpgradeHandshake, Hixie76ReplyIsExactWithKey3FromRequestAndSocket) {
  // Key2 stands before Key1 here, so the server has to find the keys by name and not by position.
  const std::string head = Head({"GET /demo HTTP/1.1", "Host: example.com", "Connection: Upgrade",
                                 "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00", "Sec-WebSocket-Protocol: sample",
                                 "Upgrade: WebSocket", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                 "Origin: http://example.com"});
  // The last 16 characters, after the empty line, are the binary answer computed from both keys
  // and key3. They belong to no header and have no line end.
  const std::string expected =
      "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Origin: http://example.com\r\nSec-WebSocket-Location: wss://example.com/demo\r\n"
      "Sec-WebSocket-Protocol: sample\r\nServer: jxoWebSockets 2022.8.0\r\n\r\n8jKS'y:G*Co,Wxa-";
  // The number of key3's eight bytes that came with the request: all of them, three with five
  // still on the socket, or none.
  for (size_t inRequest : {size_t(8), size_t(3), size_t(0)}) {
    SCOPED_TRACE(inRequest);
    ServerPair pair;
    pair.conn->FServerSSL = true;
    pair.conn->Protocol = "sample";
    pair.conn->HeadersRequest().SetText(head);
    const std::string key3 = "^n:ds[4U";
    // With 3, "^n:" is put into the remainder and "ds[4U" is sent. With 8 the second part is empty
    // and Send writes nothing.
    pair.conn->FRequestRemainder = key3.substr(0, inRequest);
    pair.Send(key3.substr(inRequest));
    pair.conn->DoHandshake();
    EXPECT_EQ(pair.Receive(expected.size()), expected);
    EXPECT_EQ(pair.conn->Specification, spHixie76);
    EXPECT_EQ(pair.conn->Transport(), trpHixie76);

    std::vector<std::string> msgs;
    pair.conn->SetOnMessage([&](TjxoWSConnection*, const std::string& t) { msgs.push_back(t); });
    // A Hixie-76 text frame lies between 0x00 and 0xff. The length is given because the literal
    // begins with a zero byte, at which a plain string conversion would stop.
    pair.Send(std::string("\x00hi\xff", 4));
    // The frame counts as arrived whether it is still on the socket or already in the connection's
    // input buffer.
    ASSERT_TRUE(pair.conn->WaitForData(5000) || pair.conn->GetInputBufferSize() > 0);
    pair.conn->ReadData(false);
    EXPECT_EQ(msgs, std::vector<std::string>{"hi"});
  }
  // No protocol chosen: the -76 reply says "*"; without TLS the location is "ws://".
  ServerPair pair;
  pair.conn->HeadersRequest().SetText(Head({"GET /d HTTP/1.1", "Host: h", "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                                            "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00"}));
  // All of key3 is supplied here, so this handshake needs nothing from the socket.
  pair.conn->FRequestRemainder = "^n:ds[4U";
  pair.conn->DoHandshake();
  const std::string reply = pair.ReceiveUntil("\r\n\r\n");
  EXPECT_NE(reply.find("\r\nSec-WebSocket-Protocol: *\r\n"), std::string::npos);
  EXPECT_NE(reply.find("\r\nSec-WebSocket-Location: ws://h/d\r\n"), std::string::npos) << reply;
}

// The handshake callback runs before the reply is written, so a line it adds still goes out, after
// the server's own lines. The added lines are checked before the first byte is sent.
TEST(UpgradeHandshake, ApplicationEditsReachTheWireButNoLineBreaks) {
  {
    ServerPair pair;
    pair.conn->SetOnHandshake([](TjxoWSConnection* conn) { conn->HeadersResponse().Add("X-Test: 1"); });
    pair.conn->HeadersRequest().SetText(RFC6455Head({}));
    pair.conn->DoHandshake();
    const std::string reply = pair.ReceiveUntil("\r\n\r\n");
    EXPECT_NE(reply.find(std::string(kAcceptLine) + "Server: jxoWebSockets 2022.8.0\r\nX-Test: 1\r\n\r\n"),
              std::string::npos);
  }
  {
    ServerPair pair;
    // Written as it is, this one entry would become two header lines. The handshake fails instead,
    // with no output and the connection left disabled.
    pair.conn->SetOnHandshake([](TjxoWSConnection* conn) {
      conn->HeadersResponse().Add("X-Test: 1\r\nSet-Cookie: a=b");
    });
    EXPECT_NE(HandshakeError(pair, RFC6455Head({})), "");
    EXPECT_FALSE(pair.conn->Enabled);
    EXPECT_EQ(pair.Pending(), "");
  }
}

// Authentication that failed with a close code of the application's: the 101
// goes out, then a close frame with that code.
TEST(UpgradeHandshake, AuthenticationCloseCodeClosesAfterTheReply) {
  ServerPair pair;
  pair.conn->SetAuthenticationCloseCode(4001);
  pair.conn->HeadersRequest().SetText(RFC6455Head({}));
  pair.conn->DoHandshake();
  std::string reply = pair.ReceiveUntil("\r\n\r\n");
  const size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // ReceiveUntil may already have taken some or all of the close frame along with the head. Only
  // what is lacking is read: 4 bytes of empty line, 2 of frame header and 2 of code make end + 8.
  if (reply.size() < end + 8) reply += pair.Receive(end + 8 - reply.size());  // close frame: header and code
  EXPECT_EQ(reply.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  const auto frames = wstest::ParseFrames(std::string_view(reply).substr(end + 4));
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode(), 0x8);
  // 4001 is 0x0fa1, high byte first. Just these two bytes are compared, so a reason text after
  // them would not matter.
  EXPECT_EQ(wstest::ToHex(frames[0].payload.substr(0, 2)), "0fa1");
}

// The order of the offered list decides, not the order in the path: "/chat/echo" with "echo,chat"
// gives "echo". Letter case is ignored and the list's spelling is kept, so "CHAT" gives "chat".
// Without a match Protocol ends up empty.
TEST(UpgradeHandshake, ProtocolFromURLTakesTheFirstOfferedNameInTheURL) {
  struct Case {
    const char* line;
    const char* offered;
    const char* chosen;
  } cases[] = {
      {"GET /jxo/events/echo?x=1 HTTP/1.1", "chat, echo", "echo"},
      {"GET /chat/echo HTTP/1.1", "echo,chat", "echo"},
      {"POST /jxo/xhr/CHAT HTTP/1.1", "echo,chat", "chat"},
      {"GET /other HTTP/1.1", "echo,chat", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The choice needs only the request head and the list, so this connection has no socket.
    TjxoWSConnectionServer conn;
    conn.HeadersRequest().SetText(Head({c.line}));
    conn.Protocol = c.offered;
    conn.DoProtocolFromURL();
    EXPECT_EQ(conn.Protocol, c.chosen);
  }
}
