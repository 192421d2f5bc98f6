// The served pages and scripts of the JSON sub-protocols in headless chromium,
// against a server in program mode (events on the main thread, which the test
// pumps while it waits for the browser): two "talvoro" pages see each other's
// publication; two WebRTC pages join one room and their peer connections
// connect on this machine (fake media; each page takes only the other's
// loopback candidates) and pass a data-channel text; two AppRTC clients,
// hosted by the index page, join, register and connect; the WAMP page calls
// and hears its own publication; the files page uploads a chosen file and
// receives one; two presence pages see each other; a page whose protocol the
// server does not offer says so. One browser serves the suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "jxoWebSocket_Protocol_Files_Server.h"
#include "jxoWebSocket_Protocol_Presence_Server.h"
#include "jxoWebSocket_Protocol_WAMP_Server.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Server.h"
#include "test_chromium.h"
#include "test_proxies.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs aWork on a thread of its own while this (main) thread runs the
// server's posted events.
template <class Work>
void Pumped(Work&& aWork) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    aWork();
    done = true;
  });
  jxo::plat::Application::Instance().WaitPumping([&] { return done.load(); }, 120000);
  t.join();
}

class Browser {
 public:
  Browser()
      : FChromium({"--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                   "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"}) {}
  // A new tab on aURL; empty when chromium cannot start here.
  std::string Open(const std::string& aURL) {
    std::string session;
    Pumped([&] {
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      session = FChromium.NewPage(deadline);
      if (!session.empty() && !FChromium.Navigate(session, aURL, deadline)) session.clear();
    });
    if (!session.empty()) FPages.push_back(session);
    return session;
  }
  // Every tab opened so far leaves its page (and its connections).
  void Blank() {
    Pumped([&] {
      for (const std::string& s : FPages) FChromium.Navigate(s, "about:blank", Clock::now() + std::chrono::seconds(10));
    });
    FPages.clear();
  }
  // Waits (20 s at most) until aCondition holds in the page; then the value of aReport.
  std::string Until(const std::string& aSession, const std::string& aCondition, const std::string& aReport) {
    const std::string js = "new Promise(function (resolve) { var until = Date.now() + 20000; (function check() { "
                           "var ok = false; try { ok = !!(" + aCondition + "); } catch (e) {} "
                           "if (ok || Date.now() > until) resolve(" + aReport + "); else setTimeout(check, 50); })(); })";
    return Run(aSession, js);
  }
  std::string Run(const std::string& aSession, const std::string& aExpression) {
    std::string value;
    Pumped([&] { value = FChromium.Evaluate(aSession, aExpression, Clock::now() + std::chrono::seconds(40)); });
    return value;
  }
  std::string ErrTail() const { return FChromium.ErrTail(); }
  // Chooses aPath in the page's file input of that id, as a user would.
  bool ChooseFile(const std::string& aSession, const std::string& aInputId, const std::string& aPath) {
    bool ok = false;
    Pumped([&] {
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      const std::string found = FChromium.Call(
          "Runtime.evaluate",
          "{\"expression\":" + jxo::test::JsonString("document.getElementById('" + aInputId + "')") + "}", aSession,
          deadline);
      const std::string object = jxo::test::RegexGroup(found, "\"objectId\":\"([^\"]+)\"");
      if (object.empty()) return;
      const std::string set = FChromium.Call(
          "DOM.setFileInputFiles",
          "{\"files\":[" + jxo::test::JsonString(aPath) + "],\"objectId\":\"" + object + "\"}", aSession, deadline);
      ok = !set.empty() && set.find("\"error\"") == std::string::npos;
    });
    return ok;
  }

 private:
  jxo::test::Chromium FChromium;
  std::vector<std::string> FPages;
};

const char* const kStatus = "document.getElementById('status').textContent";
// The local and remote address of the candidate pair a peer connection uses, "local>remote".
std::string SelectedPair(const std::string& aConnection) {
  return aConnection + ".getStats().then(function (s) { var out = 'none'; s.forEach(function (r) { "
         "if (r.type === 'transport' && r.selectedCandidatePairId) { var p = s.get(r.selectedCandidatePairId); "
         "out = s.get(p.localCandidateId).address + '>' + s.get(p.remoteCandidateId).address; } }); return out; })";
}
// The addresses of this machine's interfaces.
std::set<std::string> OwnAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = i->ifa_addr->sa_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    if (inet_ntop(i->ifa_addr->sa_family, a, text, sizeof text)) out.insert(text);
  }
  freeifaddrs(list);
  return out;
}

// The call stays on this machine: the pair each side uses joins addresses of
// this machine (the remote of a peer-reflexive pair is not shown: it is the
// other side's local address). The pages take loopback candidates only, so a
// pair's remote is a loopback address or the other side's own address.
void ExpectOnThisMachine(Browser& aBrowser, const std::vector<std::string>& aPages, const std::string& aConnection) {
  const std::set<std::string> own = OwnAddresses();
  for (const std::string& page : aPages) {
    const std::string pair = aBrowser.Run(page, SelectedPair(aConnection));
    const size_t gt = pair.find('>');
    ASSERT_NE(gt, std::string::npos) << pair;
    EXPECT_TRUE(own.count(pair.substr(0, gt))) << pair;
    EXPECT_TRUE(gt + 1 == pair.size() || own.count(pair.substr(gt + 1))) << pair;
  }
}
const char* const kStatusAndLog =
    "document.getElementById('status').textContent + ' | ' + document.getElementById('log').textContent";

class PagesChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(jxo::test::kChromiumPath, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    jxo::plat::Application::Instance().BindMainThread();
    server.SetNotifyEvents(neAsynchronous);  // as in a program
    server.Options().HTMLFiles = true;
    server.Options().JavascriptFiles = true;
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    for (TjxoWSProtocol_Server* p : Protocols()) server.RegisterProtocol(p);
    apprtc.AppRTC().MediaConstraints.Video.MinWidth = 320;  // what the fake camera can give
    apprtc.AppRTC().MediaConstraints.Video.MinHeight = 240;
    server.SetActive(true);
    base = "http://127.0.0.1:" + std::to_string(server.BoundPort(0));
  }
  static void SetUpTestSuite() {
    if (access(jxo::test::kChromiumPath, X_OK) == 0) browser = new Browser();
  }
  static void TearDownTestSuite() {
    delete browser;
    browser = nullptr;
  }
  void TearDown() override {
    if (browser) browser->Blank();
    if (!server.GetActive()) return;
    server.SetActive(false);
    for (TjxoWSProtocol_Server* p : Protocols()) server.UnRegisterProtocol(p);
  }
  std::vector<TjxoWSProtocol_Server*> Protocols() { return {&talvoro, &rooms, &apprtc, &wamp, &files, &presence}; }
  // The protocol objects outlive the server that routes to them.
  TjxoWSProtocol_jxo_Server talvoro;
  TjxoWSProtocol_WebRTC_Server rooms;
  TjxoWSProtocol_AppRTC_Server apprtc;
  TjxoWSProtocol_WAMP_Server wamp;
  TjxoWSProtocol_Files_Server files;
  TjxoWSProtocol_Presence_Server presence;
  TjxoWebSocketServer server;
  std::string base;
  static Browser* browser;
};
Browser* PagesChromium::browser = nullptr;

TEST_F(PagesChromium, TalvoroPagesSeeEachOthersPublication) {
  Browser& b = *browser;
  const std::string one = b.Open(base + "/talvoro.html#channel=news"), two = b.Open(base + "/talvoro.html#channel=news");
  if (one.empty() || two.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  for (const std::string& page : {one, two}) {
    ASSERT_EQ(b.Until(page, std::string(kStatus) + " === 'open'", kStatus), "open") << b.ErrTail();
    b.Run(page, "talvoroPage.subscribe()");
    ASSERT_NE(b.Until(page, "document.getElementById('log').textContent.indexOf('subscribed news') >= 0",
                      kStatusAndLog).find("subscribed news"),
              std::string::npos);
  }
  b.Run(one, "document.getElementById('text').value = 'Hello from page one \\u00e9', talvoroPage.publish()");
  const std::string want = "event news: Hello from page one \xc3\xa9";
  EXPECT_NE(b.Until(two, "document.getElementById('log').textContent.indexOf('" + want + "') >= 0", kStatusAndLog)
                .find(want),
            std::string::npos);
  // The script's call and protocol helpers against the server.
  talvoro.OnRPC = [this](TjxoWSConnection*, const std::string& id, const std::string&, const std::string& p) {
    talvoro.RPCResult(id, p);
  };
  EXPECT_EQ(b.Run(one, "talvoroPage.client.call('echo', {a: [1, 2]}).then(function (r) { return JSON.stringify(r); })"),
            R"({"a":[1,2]})");
  EXPECT_EQ(b.Run(one, "talvoroPage.client.protocol()"), "talvoro");
}

TEST_F(PagesChromium, WebRTCPagesConnectThroughARoom) {
  Browser& b = *browser;
  const std::string url = base + "/webrtc.talvoro.html#room1&loopback";
  const std::string one = b.Open(url);
  if (one.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  ASSERT_NE(b.Until(one, std::string(kStatus) + ".indexOf('1 member') >= 0", kStatus).find("1 member"),
            std::string::npos);
  const std::string two = b.Open(url);
  const std::string connected = std::string(kStatus) + " === 'connected' && " +
                                "document.getElementById('log').textContent.indexOf('data channel open') >= 0";
  for (const std::string& page : {one, two})
    ASSERT_EQ(b.Until(page, connected, kStatus), "connected") << b.Run(page, kStatusAndLog) << b.ErrTail();
  ExpectOnThisMachine(b, {one, two}, "webrtcPage.call.pc");
  b.Run(two, "webrtcPage.send('over the data channel')");
  EXPECT_NE(b.Until(one, "document.getElementById('log').textContent.indexOf('received: over the data channel') >= 0",
                    kStatusAndLog)
                .find("received: over the data channel"),
            std::string::npos);
}

TEST_F(PagesChromium, AppRTCClientsJoinRegisterAndConnect) {
  Browser& b = *browser;
  const std::string url = base + "/jxoWebSockets.html#apprtc/r1&loopback";
  const char* status = "document.getElementById('apprtc-status').textContent";
  const std::string one = b.Open(url);
  if (one.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  ASSERT_EQ(b.Until(one, std::string(status) + ".indexOf('registered') === 0", status),
            "registered, waiting for the other client")
      << b.ErrTail();
  const std::string two = b.Open(url);
  for (const std::string& page : {one, two})
    EXPECT_EQ(b.Until(page, std::string(status) + " === 'connected'", status), "connected") << b.ErrTail();
  ExpectOnThisMachine(b, {one, two}, "jxoAppRTCClient.pc");
  // A third client finds the room full.
  const std::string three = b.Open(url);
  EXPECT_EQ(b.Until(three, std::string(status) + ".indexOf('error') === 0", status), "error: the room is full");
}

std::string Sha256Hex(const std::string& aBytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(aBytes.data()), aBytes.size(), md);
  std::string out;
  for (unsigned char c : md) out += {"0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
  return out;
}
std::string ReadAll(const std::filesystem::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
const char* const kLog = "document.getElementById('log').textContent";
std::string LogHas(const std::string& aText) { return std::string(kLog) + ".indexOf(" + jxo::test::JsonString(aText) + ") >= 0"; }

TEST_F(PagesChromium, WampPageCallsAndHearsItsPublication) {
  wamp.OnCall = [this](TjxoWSConnection*, const std::string& id, const std::string& proc, const std::string& args) {
    wamp.CallProgressResult(id, "working");
    if (proc == "http://example.com/add") wamp.CallResult(id, args);
  };
  Browser& b = *browser;
  const std::string page = b.Open(base + "/wamp.talvoro.html");
  if (page.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  ASSERT_EQ(b.Until(page, std::string(kStatus) + " === 'open'", kStatus), "open") << b.ErrTail();
  b.Run(page, "wampPage.call()");
  EXPECT_NE(b.Until(page, LogHas("result [1,2]"), kLog).find("progress 1: \"working\"result [1,2]"), std::string::npos);
  b.Run(page, "wampPage.subscribe(), wampPage.publish()");
  EXPECT_NE(b.Until(page, LogHas("event http://example.com/news: \"Hello\""), kLog).find("event"), std::string::npos);
}

TEST_F(PagesChromium, FilesPageUploadsAChosenFileAndReceivesOne) {
  const std::filesystem::path dir = jxo::test::MakeTempDir("files_page");
  files.Files().SetSaveDirectory((dir / "in").string());
  std::filesystem::create_directory(dir / "in");
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) >> 3);
  std::ofstream(dir / "chosen.bin", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  std::string guid;
  files.OnConnect = [&](TjxoWSConnection* c) { guid = c->Guid(); };
  Browser& b = *browser;
  const std::string page = b.Open(base + "/files.talvoro.html");
  if (page.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  ASSERT_EQ(b.Until(page, std::string(kStatus) + " === 'open'", kStatus), "open") << b.ErrTail();
  ASSERT_TRUE(b.ChooseFile(page, "file", (dir / "chosen.bin").string()));
  b.Run(page, "document.getElementById('level').value = '2', filesPage.send()");
  ASSERT_NE(b.Until(page, LogHas("sent chosen.bin"), kLog).find("sent chosen.bin"), std::string::npos);
  EXPECT_EQ(Sha256Hex(ReadAll(dir / "in" / "chosen.bin")), Sha256Hex(bytes));
  // And the other way: the page shows the file with its digest.
  ASSERT_FALSE(guid.empty());
  files.SendFile(guid, (dir / "chosen.bin").string(), 65536, qosLevel2);
  const std::string want = "received chosen.bin " + std::to_string(bytes.size()) + " " + Sha256Hex(bytes);
  EXPECT_NE(b.Until(page, LogHas(want), kLog).find(want), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(PagesChromium, PresencePagesSeeEachOther) {
  Browser& b = *browser;
  const std::string one = b.Open(base + "/presence.talvoro.html#name=ann");
  if (one.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  const std::string two = b.Open(base + "/presence.talvoro.html#name=bob");
  const char* members = "presencePage.members().join(',')";
  for (const std::string& page : {one, two})
    EXPECT_EQ(b.Until(page, std::string(members) + " === 'ann,bob'", members), "ann,bob") << b.ErrTail();
  b.Run(one, "presencePage.join()");
  b.Run(two, "presencePage.join()");
  b.Run(two, "presencePage.publish()");
  EXPECT_NE(b.Until(one, LogHas("lobby bob: Hello"), kLog).find("lobby bob: Hello"), std::string::npos);
  // A page that closes takes its member with it.
  b.Run(two, "presencePage.client.close()");
  EXPECT_EQ(b.Until(one, std::string(members) + " === 'ann'", members), "ann");
  EXPECT_NE(b.Until(one, LogHas("left: bob"), kLog).find("left: bob"), std::string::npos);
  EXPECT_EQ(presence.MemberIds().size(), 1u);
}

// The server's Base64 carries a text in Windows-1252 where the text fits it
// and in UTF-8 where it does not; the page reads both back as the text.
TEST_F(PagesChromium, PresenceScriptUnwrapsWhatTheServerWraps) {
  Browser& b = *browser;
  const std::string page = b.Open(base + "/presence.talvoro.html#name=ann");
  if (page.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  ASSERT_EQ(b.Until(page, "typeof jxoPresence === 'function'", "typeof jxoPresence"), "function") << b.ErrTail();
  for (const std::string text : {"plain", "zo\xc3\xab", "\xe2\x82\xac 5", "\xe6\x97\xa5\xe6\x9c\xac",
                                 "\xc3\x83\xc2\xa9"}) {
    const std::string wrapped = jxoWrapBase64Text(text);
    EXPECT_EQ(b.Run(page, "jxoPresence.unwrap('" + wrapped + "')"), text) << wrapped;
  }
}

TEST_F(PagesChromium, APageSaysWhenTheServerDoesNotOfferItsProtocol) {
  server.SetActive(false);
  server.UnRegisterProtocol(&talvoro);
  server.SetActive(true);
  base = "http://127.0.0.1:" + std::to_string(server.BoundPort(0));
  Browser& b = *browser;
  const std::string page = b.Open(base + "/talvoro.html");
  if (page.empty()) GTEST_SKIP() << "chromium cannot start here: " << b.ErrTail();
  EXPECT_NE(b.Until(page, std::string(kStatus) + ".indexOf('error') === 0", kStatus)
                .find("does not offer the sub-protocol \"talvoro\""),
            std::string::npos);
}

}  // namespace
