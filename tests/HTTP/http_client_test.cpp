// TjxoIdHTTP and the REST client against an in-test HTTP server: the user
// agent, bearer tokens from a stand-in token source (reuse, renewal,
// replacement, time-out, errors), the error message of a failed call, and
// the query, encoding and boundary routines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "jxoHTTP_API.h"
#include "jxoHTTP_Classes.h"
#include "jxoHTTP_Client.h"
#include "test_http_stub.h"
#include "test_token_source.h"

namespace {

using jxo::test::HttpStub;
using jxo::test::TokenSource;

// The value of a header line in a request head ("" when missing); how many there are.
std::string HeaderIn(const std::string& aHead, const std::string& aName, int* aCount = nullptr) {
  // Both results are for the whole head: with repeated lines the value is that of the last one,
  // and the count lets a test tell a replaced header from an added one.
  std::string value;
  int n = 0;
  // The search is case-sensitive and steps on by the length of the name after each hit, also after
  // a skipped one, so the loop always moves forward.
  for (size_t p = 0; (p = aHead.find(aName + ": ", p)) != std::string::npos; p += aName.size()) {
    // A hit counts only at the start of the head or just after a line feed, so looking for
    // "Authorization" passes over the tail of "X-Authorization: ".
    if (p > 0 && aHead[p - 1] != '\n') continue;
    // For "User-Agent: x\n" p is 0 and the name has 10 characters, so the value starts at 12 and
    // has 13 - 0 - 10 - 2 = 1 character, "x".
    value = aHead.substr(p + aName.size() + 2, aHead.find('\n', p) - p - aName.size() - 2);
    ++n;
  }
  if (aCount) *aCount = n;
  return value;
}

TEST(HttpTextRoutines, QueryEncodingAndBoundary) {
  // Two forms of request are covered: an HTTP/1.1 request line, where the query ends at the blank
  // before the version, and HTTP/2 pseudo-headers kept as "name=value", where it runs to the end
  // of the line.
  jxo::plat::StringList http1, http2, none;
  http1.Add("GET /a?b=1&c=2 HTTP/1.1");
  http1.Add("Host: x");
  http2.Add(":method=GET");
  http2.Add(":path=/a?b=1");
  none.Add("GET /a HTTP/1.1");
  EXPECT_EQ(jxoGetQueryText(http1), "b=1&c=2");
  EXPECT_EQ(jxoGetQueryText(http2), "b=1");
  EXPECT_EQ(jxoGetQueryText(none), "");
  // An empty list must give an empty query and not an access to a first line that isn't there.
  EXPECT_EQ(jxoGetQueryText(jxo::plat::StringList()), "");

  // A blank becomes %20 and not the "+" of form encoding; a literal plus therefore has to become
  // %2B, as the next case checks.
  EXPECT_EQ(jxoEncodeQueryValue("openid email"), "openid%20email");
  EXPECT_EQ(jxoEncodeQueryValue("https://h/cb?x=1&y=2+3"), "https%3A%2F%2Fh%2Fcb%3Fx%3D1%26y%3D2%2B3");
  EXPECT_EQ(jxoEncodeQueryValue("a-b._~Z9"), "a-b._~Z9");
  // Encoding goes byte by byte, so the two UTF-8 bytes of one character give two escapes.
  EXPECT_EQ(jxoEncodeQueryValue("\xC3\xA9"), "%C3%A9");

  EXPECT_EQ(jxoGetBoundary("multipart/form-data; boundary=XyZ"), "XyZ");
  // The parameter name is matched in either case, and the quotes go while the blank between them
  // stays.
  EXPECT_EQ(jxoGetBoundary("multipart/form-data;charset=utf-8; Boundary=\"q r\""), "q r");
  EXPECT_EQ(jxoGetBoundary("text/plain"), "");
}

TEST(IdHTTP, UserAgentAndOptions) {
  HttpStub stub;
  stub.reply = [](const std::string&) { return HttpStub::Reply(200, "ok"); };
  TjxoIdHTTP http;
  EXPECT_EQ(http.Get(stub.Base() + "/"), "ok");
  EXPECT_EQ(HeaderIn(stub.Heads()[0], "User-Agent"), "Mozilla/5.0 (jxoWebSockets 2022.8.0)");
  EXPECT_TRUE(http.TLSOptions().VerifyCertificate);  // checked unless turned off

  // Assign from TLS options of a TCP client copies everything but the depth.
  TjxoTCPTLS_Options tcp;
  // The depths differ (7 here, 3 in the target), so a copied depth would show up in the last
  // check.
  tcp.VerifyDepth = 7;
  tcp.RootCertFile = "ca.pem";
  tcp.ALPNProtocols().Add("h2");
  http.TLSOptions().VerifyDepth = 3;
  http.TLSOptions().Assign(tcp);
  EXPECT_EQ(http.TLSOptions().RootCertFile, "ca.pem");
  EXPECT_EQ(http.TLSOptions().ALPNProtocols().Count(), 1u);
  EXPECT_EQ(http.TLSOptions().VerifyDepth, 3);
}

TEST(IdHTTP, JWTTokenIsReusedUntilItsRefreshTimeThenRenewed) {
  HttpStub stub;
  stub.reply = [](const std::string&) { return HttpStub::Reply(200, "ok"); };
  TokenSource jwt;
  jwt.RefreshAfter = 60;
  TjxoIdHTTP http;
  http.Authentication().Token.JWT = &jwt;
  // A header line set by the caller beforehand must give way to the token, otherwise the request
  // would carry two Authorization lines.
  http.Request.CustomHeaders.Add("Authorization: Basic stale");
  http.Get(stub.Base() + "/1");
  http.Get(stub.Base() + "/2");
  int count = 0;
  EXPECT_EQ(HeaderIn(stub.Heads()[0], "Authorization", &count), "Bearer t1");
  EXPECT_EQ(count, 1);  // replaced, not added
  EXPECT_EQ(HeaderIn(stub.Heads()[1], "Authorization"), "Bearer t1");
  // Two requests but one start: the second request took the token already held.
  EXPECT_EQ(jwt.Starts.load(), 1);

  // Past its refresh time a token is renewed before the request, and the new line replaces the old.
  jwt.RefreshAfter = 0;
  // Puts the first token back with the present moment as its time, so it is already due when the
  // next Get looks at it. "Bearer t2" then shows that the source was asked again.
  http.SetAuthToken("Bearer", "t1", std::chrono::steady_clock::now());
  http.Get(stub.Base() + "/3");
  EXPECT_EQ(HeaderIn(stub.Heads()[2], "Authorization", &count), "Bearer t2");
  EXPECT_EQ(count, 1);
}

TEST(IdHTTP, TokenFromAnotherThreadAndTimeOutAndErrors) {
  HttpStub stub;
  stub.reply = [](const std::string&) { return HttpStub::Reply(200, "ok"); };
  TokenSource oauth;
  oauth.Answer = TokenSource::Later;
  TjxoIdHTTP http;
  http.Authentication().Token.OAuth = &oauth;
  http.Get(stub.Base() + "/");
  EXPECT_EQ(HeaderIn(stub.Heads()[0], "Authorization"), "Bearer t1");
  http.Get(stub.Base() + "/");  // an OAuth token is kept: its source refreshes it itself
  EXPECT_EQ(oauth.Starts.load(), 1);

  TokenSource never;
  never.Answer = TokenSource::Never;
  TjxoIdHTTP waiting;
  waiting.Authentication().Token.JWT = &never;
  waiting.Authentication().Token.ReadTimeout = 100;
  // ReadTimeout is in milliseconds. Only the lower bound is checked, since a busy machine may take
  // any time longer.
  const auto start = std::chrono::steady_clock::now();
  waiting.Get(stub.Base() + "/");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Index 2 because the first client sent two requests before. A time-out doesn't stop the
  // request: it goes out without an Authorization line.
  EXPECT_EQ(HeaderIn(stub.Heads()[2], "Authorization"), "");

  TokenSource failing;
  failing.Answer = TokenSource::Later;
  failing.Error = "invalid_grant";
  TjxoIdHTTP refused;
  refused.Authentication().Token.OAuth = &failing;
  try {
    refused.Get(stub.Base() + "/");
    // Reached only when Get returns normally; without it a missing exception would let the test
    // pass.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_grant. scripted failure");
  }
  // Two requests came from the first client and one from the waiting one, so the refused client
  // added none.
  EXPECT_EQ(stub.Heads().size(), 3u);  // the failed token kept the request off the wire
}

TEST(IdHTTP, TokenSourceOutlivingTheClientReachesNobody) {
  // Declared outside the block so that it is destroyed after the client that points to it; the
  // late token then comes when the client no longer exists.
  TokenSource source;
  source.Answer = TokenSource::Never;
  {
    HttpStub stub;
    stub.reply = [](const std::string&) { return HttpStub::Reply(200, "ok"); };
    TjxoIdHTTP http;
    http.Authentication().Token.OAuth = &source;
    // The source doesn't answer by itself here, so this short limit is what ends the wait in Get.
    http.Authentication().Token.ReadTimeout = 10;
    http.Get(stub.Base() + "/");
  }
  source.Give();  // a late token after the client is gone
  EXPECT_EQ(source.Given.load(), 1);
}

TEST(IdHTTP, TrafficLogHidesSecretsAndIsPrivate) {
  HttpStub stub;
  // The reply carries a secret as well, so the log is checked for received text and not only for
  // what was sent.
  stub.reply = [](const std::string&) { return HttpStub::Reply(200, R"({"access_token":"issued-secret"})"); };
  // The process id keeps test runs at the same time from sharing a log file.
  const auto file = std::filesystem::temp_directory_path() / ("jxo_http_" + std::to_string(::getpid()) + ".log");
  TokenSource jwt;
  // Gives the token a text that can be searched for in the log.
  jwt.Prefix = "bearer-secret-";
  {
    TjxoIdHTTP http;
    http.Authentication().Token.JWT = &jwt;
    http.LogOptions().FileName = file.string();
    http.SetLog(true);
    http.Post(stub.Base() + "/token", "grant_type=password&username=u&password=form-secret");
    // Logging is switched off on the same client, so the second request tests the switch and not a
    // fresh object.
    http.SetLog(false);
    http.Get(stub.Base() + "/unlogged");
  }
  // Read only after the block has destroyed the client, when it can no longer write to the log.
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* secret : {"bearer-secret-", "form-secret", "issued-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
  // Also proves that the request was logged at all: on an empty file the searches for secrets
  // above would succeed without testing anything.
  EXPECT_NE(text.find("password=***"), std::string::npos) << text;
  EXPECT_EQ(text.find("/unlogged"), std::string::npos) << text;
  // The mask leaves out the set-id and sticky bits; what remains must be exactly read and write
  // for the owner (0600).
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(file);
}

TEST(HTTPAPIClient, VerbsAndTheErrorMessage) {
  HttpStub stub;
  stub.reply = [](const std::string& path) {
    return path == "/missing" ? HttpStub::Reply(404, "x") : HttpStub::Reply(200, "done");
  };
  TjxoHTTPAPI_client api;
  EXPECT_EQ(api.TLSOptions().Version, tls1_2);
  jxo::plat::StringList headers;
  headers.Add("X-Api: 1");
  EXPECT_EQ(api.Post(stub.Base() + "/p", "{\"a\":1}", &headers), "done");
  // The third argument is sent as the request body, which the stub returns as its second body
  // below.
  EXPECT_EQ(api.Delete(stub.Base() + "/d", nullptr, "gone"), "done");
  EXPECT_EQ(api.Delete(stub.Base() + "/e"), "done");
  const auto heads = stub.Heads();
  EXPECT_EQ(HeaderIn(heads[0], "X-Api"), "1");
  EXPECT_EQ(stub.Bodies()[0], "{\"a\":1}");
  EXPECT_EQ(stub.Bodies()[1], "gone");
  EXPECT_EQ(HeaderIn(heads[2], "Content-Length"), "");  // no body, none announced

  try {
    api.Get(stub.Base() + "/missing");
    ADD_FAILURE() << "404 taken as success";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // The message ends with ". " and the body of the reply, here the "x" sent with the 404.
    EXPECT_EQ(text.substr(text.size() - 3), ". x") << text;
  }
  std::string reported;
  // With a handler set, the same failure no longer leaves Get as an exception: the handler gets it
  // and Get returns an empty string.
  api.OnHTTPAPIException = [&](jxo::plat::Component*, const std::exception& e) { reported = e.what(); };
  EXPECT_EQ(api.Get(stub.Base() + "/missing"), "");
  EXPECT_EQ(reported.substr(reported.size() - 3), ". x");
}

}  // namespace
