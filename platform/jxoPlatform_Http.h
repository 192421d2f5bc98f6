#pragma once
// HTTP/1.1 client: a response parser fed from a buffer (status line, header
// lines, bodies framed by Content-Length, by chunks or by the end of the
// connection) and a client that writes a request over plain TCP or TLS,
// optionally through a proxy tunnel, and reads the reply with the parser.
//
// Threads: a client serves one request at a time on its caller's thread; it
// holds nothing between requests but its settings and the last response.
// Every request has a connect time-out, a read time-out for each wait for
// bytes and a bound on the reply's size. Redirects are followed at most
// MaxRedirects hops, never from https to http, and credentials (custom
// Authorization and Cookie lines) never go to another host.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_StringList.h"
#include "jxoPlatform_TLS.h"
#include "jxoPlatform_URI.h"

namespace jxo::plat {

// A reply that breaks the protocol or a bound (head or body too large).
class HttpError : public Exception {
 public:
  using Exception::Exception;
};

// A reply whose status is not 2xx: Message is "<code> <reason>", ErrorMessage the body.
class HttpProtocolError : public HttpError {
 public:
  HttpProtocolError(int aCode, const std::string& aMessage, std::string aBody)
      : HttpError(aMessage), ErrorCode(aCode), ErrorMessage(std::move(aBody)) {}
  int ErrorCode;
  std::string ErrorMessage;
};

struct HttpResponse {
  std::string Version;  // "HTTP/1.1"
  int StatusCode = 0;
  std::string StatusText;
  StringList RawHeaders;  // "Name: value", folded lines joined
  std::string Body;
  // The first value of a header, trimmed; empty when absent.
  std::string Header(std::string_view aName) const;
};

class HttpResponseParser {
 public:
  explicit HttpResponseParser(size_t aMaxHeadSize = 65536, size_t aMaxBodySize = size_t(64) << 20);
  // aHeadRequest: the reply to a HEAD request has no body whatever it announces.
  void Reset(bool aHeadRequest = false);
  // Takes bytes; returns how many it took (fewer than offered only once Done()).
  // Raises HttpError for a malformed reply or one over a bound.
  size_t Feed(const uint8_t* aData, size_t aCount);
  size_t Feed(std::string_view aText) { return Feed(reinterpret_cast<const uint8_t*>(aText.data()), aText.size()); }
  // The connection ended: completes a body that runs to the close; raises
  // HttpError when the reply was cut short.
  void FeedEnd();
  bool Done() const { return FState == kDone; }
  const HttpResponse& Response() const { return FResponse; }
  HttpResponse TakeResponse() { return std::move(FResponse); }

 private:
  enum State { kStatus, kHeaders, kBody, kBodyToClose, kChunkSize, kChunkData, kChunkEnd, kTrailers, kDone };
  // Collects one line of at most aLimit bytes (else aError); True when aLine
  // holds a whole line (without CR LF).
  bool TakeLine(const uint8_t*& p, const uint8_t* end, size_t aLimit, const char* aError, std::string& aLine);
  void FeedLine(const uint8_t*& p, const uint8_t* end);
  void FeedBody(const uint8_t*& p, const uint8_t* end);
  void OnStatusLine(const std::string& aLine);
  void OnHeaderLine(const std::string& aLine);
  void OnHeadEnd();
  void OnChunkSize(const std::string& aLine);
  void AppendBody(const uint8_t* p, size_t n);

  size_t FMaxHead, FMaxBody;
  bool FHeadRequest = false;
  State FState = kStatus;
  std::string FLine;
  size_t FHeadSize = 0;
  uint64_t FRemaining = 0;
  HttpResponse FResponse;
};

// A request's own settings (Indy's request object in the original design).
struct HttpRequestInfo {
  std::string UserAgent;
  std::string Accept = "*/*";
  std::string ContentType;
  // "Name: value" lines written after the client's own.
  StringList CustomHeaders;
};

class HttpClient {
 public:
  HttpClient();
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The verbs return the reply body; a non-2xx reply raises HttpProtocolError
  // unless RaiseProtocolErrors is off.
  std::string Get(const std::string& aURL) { return DoRequest("GET", aURL, nullptr); }
  std::string Post(const std::string& aURL, const std::string& aBody) { return DoRequest("POST", aURL, &aBody); }
  std::string Put(const std::string& aURL, const std::string& aBody) { return DoRequest("PUT", aURL, &aBody); }
  std::string Patch(const std::string& aURL, const std::string& aBody) { return DoRequest("PATCH", aURL, &aBody); }
  std::string Delete(const std::string& aURL) { return DoRequest("DELETE", aURL, nullptr); }
  std::string Delete(const std::string& aURL, const std::string& aBody) { return DoRequest("DELETE", aURL, &aBody); }
  std::string Head(const std::string& aURL) { return DoRequest("HEAD", aURL, nullptr); }
  std::string Options(const std::string& aURL) { return DoRequest("OPTIONS", aURL, nullptr); }
  // Any method; aBody null sends none.
  std::string DoRequest(const std::string& aMethod, const std::string& aURL, const std::string* aBody);

  HttpRequestInfo Request;
  const HttpResponse& Response() const { return FResponse; }
  int ResponseCode() const { return FResponse.StatusCode; }

  // Settings, read at each request.
  int64_t ConnectTimeoutMs = 10000;  // TCP, proxy tunnel and TLS handshake each
  int64_t ReadTimeoutMs = 60000;     // each wait for reply bytes
  int64_t SendTimeoutMs = 10000;
  size_t MaxResponseSize = size_t(64) << 20;
  int MaxRedirects = 5;
  bool HandleRedirects = true;
  bool RaiseProtocolErrors = true;
  // TLS for https when no context is given (verifies chain and host name).
  TlsOptions TLS;
  std::shared_ptr<TlsContext> TLSContext;  // made from TLS on first https use when null
  std::shared_ptr<ProxyConnector> Tunnel;  // a proxy tunnel for every request (http and https)
  std::shared_ptr<IoIntercept> Intercept;  // traffic log

 protected:
  // Before each request (not before its redirect hops).
  virtual void BeforeRequest(const std::string& aMethod, const std::string& aURL) {
    (void)aMethod;
    (void)aURL;
  }
  // The handler for one connection: TLS for https, else plain.
  virtual IoHandlerPtr MakeIoHandler(bool aTLS);

 private:
  HttpResponse Exchange(const std::string& aMethod, const Uri& aUri, bool aTLS, uint16_t aPort,
                        const std::string* aBody, bool aSendCredentials);
  std::string RequestHead(const std::string& aMethod, const Uri& aUri, bool aTLS, uint16_t aPort,
                          const std::string* aBody, bool aSendCredentials);
  HttpResponse ReadReply(IoHandler& aIo, bool aHeadRequest);

  HttpResponse FResponse;
};

}  // namespace jxo::plat
