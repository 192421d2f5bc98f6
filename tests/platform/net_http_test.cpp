// The HTTP/1.1 client: the reply parser fed whole and split at every byte,
// its bounds and refusals, the redirect rules against an in-test server, and
// the traffic log's redaction of credentials.
#include <gtest/gtest.h>

#include <mutex>

#include "jxoPlatform_Http.h"
#include "jxoPlatform_NetServer.h"
#include "test_http_stub.h"

using namespace jxo::plat;

namespace {

// Feeds the reply in pieces of aStep bytes (0: whole), then the end of the connection.
HttpResponse ParseIn(const std::string& aReply, size_t aStep, bool aHead = false, size_t aMaxBody = 1 << 20) {
  // The head may take 4096 bytes; the body's bound comes from the caller.
  HttpResponseParser p(4096, aMaxBody);
  // A reply to a HEAD request has no body, whatever its Content-Length says.
  p.Reset(aHead);
  const size_t step = aStep ? aStep : aReply.size();
  // Feeding stops as soon as the reply is complete, so with single bytes EXTRA after "hello" is
  // never fed. Fed whole, the parser itself must leave it out of the body.
  for (size_t i = 0; i < aReply.size() && !p.Done(); i += step) p.Feed(std::string_view(aReply).substr(i, step));
  // The end of the connection completes a reply that has no length and makes one that was cut
  // short throw.
  if (!p.Done()) p.FeedEnd();
  return p.TakeResponse();
}

// Chunk sizes are hexadecimal: 3 and A give 3 + 10 = 13 body bytes, while the chunk extension and
// the trailer stay out of the body. With "gzip, chunked" only the chunking is undone, so the body
// is still the coded "z".
TEST(HttpParser, FramingsWholeAndAtEverySplit) {
  struct Case {
    const char* name;
    std::string reply;
    bool head;
    int code;
    std::string body;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       false, 200, "abc0123456789"},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n", false,
       200, "z"},
      {"to the close", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nuntil the end", false, 200, "until the end"},
      {"404 with body", "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx", false, 404, "x"},
      {"head ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", true, 200, ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, ""},
      {"interim 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", false, 201,
       "ok"},
      {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, 200, ""},
      {"LF only", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, 200, "hi"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(0), size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      HttpResponse r = ParseIn(c.reply, step, c.head);
      EXPECT_EQ(r.StatusCode, c.code);
      EXPECT_EQ(r.Body, c.body);
    }
  }
  // A folded line joins the one before it with a single space, and the lookup ignores the case of
  // the header's name.
  EXPECT_EQ(ParseIn("HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", 0).Header("x"), "a b");
  EXPECT_EQ(ParseIn("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0).StatusText, "Not Found");
}

// The body bound here is 1000 bytes. A Content-Length of 2000 and a chunk size of 7D0, also 2000,
// are refused on the announcement alone, before any body byte comes. Without a length, the 1500
// bytes themselves must trip the bound.
TEST(HttpParser, MalformedRepliesAndBoundsAreRefused) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  } cases[] = {
      {"no status line", "HELLO\r\n\r\n", "Invalid HTTP status line"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", "Invalid HTTP status line"},
      {"header without colon", "HTTP/1.1 200 OK\r\nBad header\r\n\r\n", "Invalid HTTP header line"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "Conflicting Content-Length"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Invalid Content-Length"},
      {"chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Invalid chunk size"},
      {"chunk longer than said", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", "Invalid chunk"},
      {"body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n", "too large"},
      {"chunks over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7D0\r\n", "too large"},
      {"close-delimited over the bound", "HTTP/1.0 200 OK\r\n\r\n" + std::string(1500, 'x'), "too large"},
      {"head over the bound", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'a') + "\r\n\r\n", "head too large"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Connection closed before"},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", "Connection closed before"},
  };
  for (const auto& c : cases) {
    // The same error is due whether the fault arrives in one piece or byte by byte.
    for (size_t step : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      try {
        ParseIn(c.reply, step, false, 1000);
        ADD_FAILURE() << "accepted";
      } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
    }
  }
}

// The zero length lets the client finish the reply without waiting for the connection to close.
std::string Redirect(const std::string& aTo, int aCode = 302) {
  return "HTTP/1.1 " + std::to_string(aCode) + " Moved\r\nLocation: " + aTo + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(HttpClientRedirects, FollowedWithinTheRules) {
  jxo::test::HttpStub stub;
  const std::string base = stub.Base();
  // "localhost" is the same server under another host name: credentials stay behind.
  const std::string other = "http://localhost:" + std::to_string(stub.Port());
  // Picks the reply by path; a path not named here, such as /landed, gets the final 200.
  stub.reply = [&](const std::string& path) -> std::string {
    if (path == "/loop") return Redirect("/loop");
    if (path == "/post") return Redirect("/landed", 303);
    if (path == "/keep") return Redirect("/landed", 307);
    if (path == "/away") return Redirect(other + "/landed");
    if (path == "/to-tls") return Redirect("https://127.0.0.1:1/x");
    return "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded";
  };
  HttpClient http;
  http.Request.CustomHeaders.Add("Authorization: Bearer secret");
  http.Request.CustomHeaders.Add("X-Plain: kept");

  EXPECT_EQ(http.Post(base + "/post", "data"), "landed");
  // The stub keeps the heads of all requests so far, so later indexes run on: /post takes 0 and 1,
  // /keep 2 and 3, /away 4 and 5.
  auto heads = stub.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[1].substr(0, 12), "GET /landed ");  // 303: a GET without the body
  EXPECT_EQ(heads[1].find("Content-Length"), std::string::npos);

  EXPECT_EQ(http.Put(base + "/keep", "data"), "landed");
  EXPECT_EQ(stub.Heads()[3].substr(0, 12), "PUT /landed ");  // 307 keeps method and body

  EXPECT_EQ(http.Get(base + "/away"), "landed");
  heads = stub.Heads();
  EXPECT_NE(heads[4].find("Authorization: Bearer secret"), std::string::npos);
  EXPECT_EQ(heads[5].find("Authorization"), std::string::npos) << heads[5];
  EXPECT_NE(heads[5].find("X-Plain: kept"), std::string::npos);

  // This path redirects to itself for ever, so only the client's limit on hops ends it.
  EXPECT_THROW(http.Get(base + "/loop"), HttpError);
  EXPECT_EQ(stub.Heads().size(), 6u + 6u);  // the first request and five hops

  // With both switches off the 302 is handed back like any other reply: empty body, code and
  // Location readable, and no attempt to reach the target.
  http.HandleRedirects = false;
  http.RaiseProtocolErrors = false;
  EXPECT_EQ(http.Get(base + "/to-tls"), "");
  EXPECT_EQ(http.ResponseCode(), 302);
  EXPECT_EQ(http.Response().Header("Location"), "https://127.0.0.1:1/x");
}

TEST(HttpClientRequest, HeadLinesAndRefusals) {
  jxo::test::HttpStub stub;
  stub.reply = [](const std::string&) { return std::string("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody"); };
  HttpClient http;
  http.Request.UserAgent = "agent/1";
  http.Request.ContentType = "text/plain";
  try {
    http.Patch(stub.Base() + "/p?q=1", "abc");
    ADD_FAILURE() << "500 taken as success";
  } catch (const HttpProtocolError& e) {
    // For an error status the exception carries the reply's body as its message, while what()
    // gives the status line.
    EXPECT_EQ(e.ErrorCode, 500);
    EXPECT_EQ(e.ErrorMessage, "body");
    EXPECT_STREQ(e.what(), "HTTP/1.1 500 Oops");
  }
  const std::string head = stub.Heads().at(0);
  EXPECT_EQ(head.substr(0, head.find('\n')), "PATCH /p?q=1 HTTP/1.1");
  for (const char* line : {"Host: 127.0.0.1:", "User-Agent: agent/1", "Content-Type: text/plain", "Content-Length: 3",
                           "Connection: close"})
    EXPECT_NE(head.find(line), std::string::npos) << line;

  // The embedded line break would put a second header on the wire, so the request is refused
  // before it is sent.
  http.Request.CustomHeaders.Add("X-Bad: a\r\nInjected: b");
  EXPECT_THROW(http.Get(stub.Base()), HttpError);
  // Cleared so that the refusals below come from their URLs and not from the bad header.
  http.Request.CustomHeaders.Clear();
  // A space would end the target early in the request line. The next two fail on an unsupported
  // scheme and on a port above 65535.
  EXPECT_THROW(http.Get(stub.Base() + "/a b"), HttpError);
  EXPECT_THROW(http.Get("ftp://127.0.0.1/x"), HttpError);
  EXPECT_THROW(http.Get("http://127.0.0.1:99999/x"), HttpError);
  // The one head is that of the PATCH above.
  EXPECT_EQ(stub.Heads().size(), 1u);  // none of these reached the wire
}

TEST(HttpClientRequest, ReadTimeOutEndsASilentServer) {
  // Accepts the connection but never writes, so only the client's own time-out can end the
  // request.
  TcpServer silent;
  silent.AddBinding("127.0.0.1", 0);
  silent.OnExecute = [](const TcpServerConnectionPtr& c) { c->Io().CheckForDataOnSource(100); };
  silent.Start();
  HttpClient http;
  http.ReadTimeoutMs = 200;
  EXPECT_THROW(http.Get("http://127.0.0.1:" + std::to_string(silent.Bindings[0].BoundPort) + "/"), ReadTimeoutError);
}

// Some cases must come through unchanged: an @ after the host's slash is no user name, zipcode
// merely ends in "code", and a numeric "code" in JSON is a status, not a credential. Where a path
// is masked, the query after it stays.
TEST(TrafficLog, RedactsCredentialsInPathsFormsAndJSON) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET /jxo/auth/url/user/pw HTTP/1.1\r\n", "GET /jxo/auth/url/*** HTTP/1.1\r\n"},
      {"GET /jxo/req/auth/session/u/p?x HTTP/1.1", "GET /jxo/req/auth/session/***?x HTTP/1.1"},
      {"GET /jxo/auth/session/0123ABC HTTP/1.1", "GET /jxo/auth/session/*** HTTP/1.1"},
      {"see https://user:pw@host/x", "see https://***@host/x"},
      {"https://host/x@y", "https://host/x@y"},
      {"grant_type=code&code=abc&client_secret=s3&x=1", "grant_type=code&code=***&client_secret=***&x=1"},
      {"password=p%20w", "password=***"},
      {"zipcode=12345", "zipcode=12345"},
      {R"({"access_token": "t0k", "token_type":"Bearer","refresh_token":"r"})",
       R"({"access_token": "***", "token_type":"Bearer","refresh_token":"***"})"},
      {R"({"code":404,"message":"x"})", R"({"code":404,"message":"x"})"},
      {"Authorization: Bearer t\r\n", "Authorization: ***\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficLogIntercept::Redact(c.in), c.out) << c.in;
}

}  // namespace
