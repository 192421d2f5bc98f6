// The JSON message base, the acknowledgment list and the signalling message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Sync.h"
#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_Message.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"
#include "test_process.h"

namespace {

// A descendant that reads two members and can be made to fail half way.
class TestMessage : public TjxoWSMessage_Base {
 public:
  void Read(const std::string& aMessage) override {
    TjxoWSMessageReading reading(*this, aMessage);
    DoReadJSONValue("a", A);
    if (FailAfterA) throw std::runtime_error("conversion failed");
    DoReadJSONValue("b", B);
    TjxoWSMessage_Base::Read(aMessage);
  }
  std::string A, B;
  bool FailAfterA = false;
};

TEST(MessageBase, ReadsMembersAsTextAndObjectsAsJSON) {
  TestMessage m;
  m.DoEnterRead(R"({"s":"x\"y","n":12.50,"t":true,"l":[1,"2",{"k":3}],"o":{"p":[]},"z":null})");
  std::string v;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "x\"y"}, {"n", "12.50"}, {"t", "true"}, {"l", R"([1,"2",{"k":3}])"}, {"o", R"({"p":[]})"}, {"z", "null"}};
  for (auto& [name, want] : cases) {
    v = "unset";
    m.DoReadJSONValue(name, v);
    EXPECT_EQ(v, want) << name;
  }
  v = "kept";
  m.DoReadJSONValue("missing", v);
  EXPECT_EQ(v, "kept");
  // A member of a nested object.
  auto o = m.JSON()->GetNode("o")->GetJSONObject();
  v.clear();
  m.DoReadJSONValue("p", v, o);
  EXPECT_EQ(v, "[]");
  v = "x";
  m.DoReadJSONValue(0, v);
  EXPECT_EQ(v, "x\"y");
  v = "kept";
  m.DoReadJSONValue(99, v);
  EXPECT_EQ(v, "kept");
  m.DoLeaveRead();
  EXPECT_FALSE(m.IsReading());
  EXPECT_EQ(m.JSON()->GetCount(), 0);
}

TEST(MessageBase, WriteBuildsOneTextAndLeavesACleanObject) {
  TestMessage m;
  m.DoEnterWrite(false);
  m.DoWriteJSONValue("s", "[not json");
  m.DoWriteJSONValue("i", int32_t(-5));
  m.DoWriteJSONValue("l", int64_t(1) << 40);
  m.DoWriteJSONValue("d", 0.5);
  m.DoWriteJSONValue("b", false);
  std::shared_ptr<IjxoObjectJSON> member;
  m.DoWriteJSONObject("o", R"({"x":1})", member);
  m.DoWriteJSONObject("o", R"({"y":2})", member);  // the existing member reads the new text
  ASSERT_TRUE(member);
  EXPECT_EQ(m.Write(), R"({"s":"[not json","i":-5,"l":1099511627776,"d":0.5,"b":false,"o":{"y":2}})");
  EXPECT_FALSE(m.IsWriting());
  // The next text is read from a cleared state.
  m.Read(R"({"a":"1"})");
  EXPECT_EQ(m.A, "1");
  EXPECT_EQ(m.Write(), "{}");
}

TEST(MessageBase, ReadingStateIsLeftAfterAnyError) {
  TestMessage m;
  // Not JSON: raises and is not left "reading".
  for (const char* bad : {"", "not json", "{\"a\":", "[1,"}) {
    EXPECT_THROW(m.Read(bad), TjxoWSMessageException) << bad;
    EXPECT_FALSE(m.IsReading()) << bad;
  }
  // A descendant that raises half way leaves the state too, so the next text
  // is parsed and not taken from the stale document.
  m.FailAfterA = true;
  EXPECT_THROW(m.Read(R"({"a":"first","b":"first"})"), std::runtime_error);
  EXPECT_FALSE(m.IsReading());
  m.FailAfterA = false;
  m.A.clear();
  m.B.clear();
  m.Read(R"({"a":"second","b":"second"})");
  EXPECT_EQ(m.A, "second");
  EXPECT_EQ(m.B, "second");
}

// ---- acknowledgment list ----

std::unique_ptr<TjxoWSAckMessage> Ack(const std::string& aID, const std::string& aText,
                                      std::shared_ptr<TjxoWSConnection> aConnection = nullptr) {
  auto m = std::make_unique<TjxoWSAckMessage>();
  m->ID = aID;
  m->Text = aText;
  m->Connection = std::move(aConnection);
  return m;
}

struct AckFixture : testing::Test {
  int64_t now = 1'000'000;
  TjxoWSAckMessageList list;
  std::vector<std::string> sent;
  AckFixture() {
    list.Clock = [this] { return now; };
    list.OnMessage = [this](TjxoWSConnection*, const std::string& t) { sent.push_back(t); };
  }
};

TEST_F(AckFixture, DuplicateIdsAreRefusedAndDeleteFindsById) {
  EXPECT_TRUE(list.Add(Ack("1", "one")));
  EXPECT_FALSE(list.Add(Ack("1", "other")));
  EXPECT_TRUE(list.Add(Ack("2", "two")));
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.GetMessage("1")->Text, "one");
  EXPECT_EQ(list.GetMessage("3"), nullptr);
  EXPECT_TRUE(list.Delete("1"));
  EXPECT_FALSE(list.Delete("1"));
  EXPECT_EQ(list.GetMessage("1"), nullptr);
  EXPECT_EQ(list.Count(), 1u);
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(AckFixture, ResendsOnlyWhenWholeSecondsExceedTheTimeout) {
  list.Add(Ack("a", "A"));
  now += 300'900;  // 300.9 s: not yet
  list.Tick();
  EXPECT_TRUE(sent.empty());
  now += 100;  // 301 s
  list.Tick();
  ASSERT_EQ(sent, std::vector<std::string>{"A"});
  EXPECT_EQ(list.GetMessage("a")->Date, now);  // restamped
  list.Tick();
  EXPECT_EQ(sent.size(), 1u);
  now += 301'000;
  list.Add(Ack("b", "B"));  // new: not due yet
  list.Tick();
  EXPECT_EQ(sent, (std::vector<std::string>{"A", "A"}));
}

TEST_F(AckFixture, HandlerMayChangeTheListAndConnectionsArePurged) {
  auto c1 = std::make_shared<TjxoWSConnection_Memory>();
  auto c2 = std::make_shared<TjxoWSConnection_Memory>();
  list.Add(Ack("1", "one", c1));
  list.Add(Ack("2", "two", c2));
  list.Add(Ack("3", "three", c1));
  // The handler deletes the next due message: it must not be resent, nor deadlock.
  list.OnMessage = [this](TjxoWSConnection*, const std::string& t) {
    sent.push_back(t);
    list.Delete("2");
  };
  now += 400'000;
  list.Tick();
  EXPECT_EQ(sent, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(list.DeleteConnection(c1.get()), 2u);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(AckTimer, StartsOnlyWithAnIntervalAndTicks) {
  jxo::plat::Event resent;  // these outlive the list's timer
  std::atomic<int> count{0};
  TjxoWSAckMessageList list;
  list.Interval = 0;
  list.Start();
  EXPECT_FALSE(list.Running());
  list.Interval = 1;
  list.TimerUnitMs = 50;
  list.Timeout = -1;  // everything is due at once
  list.OnMessage = [&](TjxoWSConnection*, const std::string&) {
    ++count;
    resent.Set();
  };
  list.Add(Ack("x", "X"));
  list.Start();
  EXPECT_TRUE(list.Running());
  EXPECT_TRUE(resent.WaitFor(5000));
  list.Stop();
  EXPECT_FALSE(list.Running());
  EXPECT_GE(count.load(), 1);
}

// ---- signalling message ----

TEST(SignallingMessage, WritesBothMembersInOrder) {
  TjxoWSMessageRTCPeerConnection m;
  m.Command = "bye";
  EXPECT_EQ(m.Write(), R"({"cmd":"bye","data":""})");
  // RFC 4648 section 10 vectors as payloads.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& [plain, b64] : vectors) {
    m.Command = "candidate";
    m.Data = plain;
    EXPECT_EQ(m.Write(), R"({"cmd":"candidate","data":")" + b64 + "\"}");
  }
}

TEST(SignallingMessage, ReadTakesWhatIsThereAndClearsTheRest) {
  TjxoWSMessageRTCPeerConnection m;
  struct Case {
    const char* text;
    const char* command;
    const char* data;
  };
  const Case cases[] = {
      {R"({"cmd":"offer","data":"Zm9v"})", "offer", "foo"},
      {R"({"cmd":"answer"})", "answer", ""},           // only "cmd"
      {R"({"data":"YmFy"})", "", "bar"},               // only "data"
      {R"({"other":1,"cmd":7,"data":""})", "7", ""},    // a number reads as its text
      {R"({"data":"6Q=="})", "", "\xC3\xA9"},          // an ANSI "é" becomes UTF-8
      {R"({"data":"w6k="})", "", "\xC3\xA9"},          // UTF-8 stays
  };
  for (const Case& c : cases) {
    m.Read(c.text);
    EXPECT_EQ(m.Command, c.command) << c.text;
    EXPECT_EQ(m.Data, c.data) << c.text;
  }
  // Not JSON, or "data" that is no Base64: raises, leaving no payload; the
  // next message reads normally.
  for (const char* bad : {"cmd=offer", R"({"cmd":"candidate","data":"%%%"})", R"({"cmd":"offer","data":"Zm9vY"})"}) {
    m.Data = "old";
    EXPECT_THROW(m.Read(bad), TjxoWSMessageException) << bad;
    EXPECT_EQ(m.Data, "") << bad;
    EXPECT_FALSE(m.IsReading());
    m.Read(R"({"cmd":"bye","data":""})");
    EXPECT_EQ(m.Command, "bye");
  }
}

// Python's json and base64 as the reference for the wire form, both ways.
TEST(SignallingMessage, PythonAgreesByteForByte) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;
  const std::vector<std::pair<std::string, std::string>> table = {
      {"sdp-offer", ""},
      {"bye", ""},
      {"offer", "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"candidate", "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ relay raddr 0.0.0.0 rport 0"},
      {"remote-offer", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9D\x84\x9E"},
      {"say \"hi\" \\ a/b\nnext\ttab", "quote \" backslash \\ newline \n end"},
      {"[not json", "{leading brace"},
      {"caf\xC3\xA9", ""},
  };
  std::string input;
  for (auto& [c, d] : table) input += jxoEncodeBase64Bytes(c) + " " + jxoEncodeBase64Bytes(d) + "\n";
  jxo::test::ChildProcess py;
  py.Start({python, "-c",
            "import sys, json, base64\n"
            "for line in sys.stdin:\n"
            "    c, d = line.split(' ')\n"
            "    c = base64.b64decode(c).decode('utf-8'); d = base64.b64decode(d)\n"
            "    o = {'cmd': c, 'data': base64.b64encode(d).decode('ascii')}\n"
            "    print(json.dumps(o, separators=(',', ':'), ensure_ascii=False))\n"
            "print('END')\n"});
  py.WriteStdin(input);
  py.CloseStdin();
  ASSERT_TRUE(py.WaitForOutput("END", 10000)) << py.Output();
  ASSERT_EQ(py.Wait(10000), 0);
  std::istringstream out(py.Output());
  std::string line;
  for (auto& [c, d] : table) {
    ASSERT_TRUE(std::getline(out, line));
    TjxoWSMessageRTCPeerConnection m;
    m.Command = c;
    m.Data = d;
    EXPECT_EQ(m.Write(), line) << c;
    // What Python wrote reads back to the same values.
    TjxoWSMessageRTCPeerConnection r;
    r.Read(line);
    EXPECT_EQ(r.Command, c);
    EXPECT_EQ(r.Data, d);
  }
}

}  // namespace
