/*
 * Sends HTTP/1.1 requests over a fresh connection each and parses the replies, following redirects
 * when allowed. DoRequest loops over the hops; for each one Exchange builds the head, connects,
 * writes the request and lets ReadReply feed incoming bytes to HttpResponseParser. The parser is a
 * state machine that accepts input cut at any point and goes from status line to headers to a body
 * that is counted, chunked or ended by the close. Its size limits are checked before data is
 * stored, and broken input raises HttpError.
 */
#include "jxoPlatform_Http.h"

#include <algorithm>
#include <cctype>

namespace jxo::plat {

namespace {

std::string LowerCase(std::string s) {
  // The cast matters where char is signed: passing a negative value to tolower is undefined.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name of a "Name: value" line; empty when the line has no colon.
std::string LineName(std::string_view aLine) {
  const size_t colon = aLine.find(':');
  return colon == std::string_view::npos ? std::string() : TrimBlanks(aLine.substr(0, colon));
}

// Accepts only characters allowed in a method or header name. Bytes from 0x80 up are refused
// either way: they are below the space where char is signed and above 127 where it is not.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) return false;
  return true;
}

// A value that the request may carry without adding lines of its own.
void CheckHeaderText(std::string_view aText) {
  if (aText.find_first_of("\r\n") != std::string_view::npos || aText.find('\0') != std::string_view::npos)
    throw HttpError("Header text must not contain line breaks");
}

bool ParseDecimal(std::string_view s, uint64_t& out) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the loop cannot overflow. On
  // failure out may hold a partial number, such as 12 for "12a", and must not be used.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + uint64_t(c - '0');
  }
  return true;
}

bool IsRedirect(int aCode) { return aCode == 301 || aCode == 302 || aCode == 303 || aCode == 307 || aCode == 308; }

// The credentials that stay with the host they were meant for.
bool IsCredentialLine(std::string_view aLine) {
  const std::string name = LineName(aLine);
  return SameText(name, "Authorization") || SameText(name, "Cookie");
}

std::string HostHeader(const Uri& aUri, bool aTLS, uint16_t aPort) {
  // An IPv6 address needs brackets so that its colons are not taken for the port separator. The
  // port is added only when it is not the scheme's default, so 443 is left out under TLS but 8443
  // is written.
  std::string host = aUri.IPv6 ? "[" + aUri.Host + "]" : aUri.Host;
  if (aPort != (aTLS ? 443 : 80)) host += ":" + std::to_string(aPort);
  return host;
}

}  // namespace

// ---------------------------------------------------------------- response

std::string HttpResponse::Header(std::string_view aName) const {
  // The first matching line wins. A missing header and one with a blank value both give an empty
  // string.
  for (const std::string& line : RawHeaders) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(TrimBlanks(std::string_view(line).substr(0, colon)), aName))
      return TrimBlanks(std::string_view(line).substr(colon + 1));
  }
  return {};
}

// ---------------------------------------------------------------- parser

HttpResponseParser::HttpResponseParser(size_t aMaxHeadSize, size_t aMaxBodySize)
    : FMaxHead(aMaxHeadSize), FMaxBody(aMaxBodySize) {}

// The limits set in the constructor stay in force. aHeadRequest has to be passed in because a
// reply to HEAD may announce a length although no body follows.
void HttpResponseParser::Reset(bool aHeadRequest) {
  FHeadRequest = aHeadRequest;
  FState = kStatus;
  FLine.clear();
  FHeadSize = 0;
  FRemaining = 0;
  FResponse = HttpResponse();
}

bool HttpResponseParser::TakeLine(const uint8_t*& p, const uint8_t* end, size_t aLimit, const char* aError,
                                  std::string& aLine) {
  // A line may arrive in pieces: without a line feed the bytes are kept in FLine and false is
  // returned, and the next call goes on from there.
  const uint8_t* lf = std::find(p, end, uint8_t('\n'));
  const size_t take = size_t(lf - p) + (lf != end ? 1 : 0);
  // Checked before appending, so FLine cannot grow past the limit. The limit includes the line
  // ending.
  if (FLine.size() + take > aLimit) throw HttpError(aError);
  FLine.append(reinterpret_cast<const char*>(p), take);
  p += take;
  if (lf == end) return false;
  aLine.swap(FLine);
  FLine.clear();
  aLine.pop_back();
  // A bare line feed is accepted as well as CR LF.
  if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
  return true;
}

// Returns how many bytes were used, which is less than aCount when the reply ends inside the data.
size_t HttpResponseParser::Feed(const uint8_t* aData, size_t aCount) {
  const uint8_t* p = aData;
  const uint8_t* end = aData + aCount;
  while (p < end && FState != kDone) {
    if (FState == kBody || FState == kChunkData || FState == kBodyToClose)
      FeedBody(p, end);
    else
      FeedLine(p, end);
  }
  return size_t(p - aData);
}

void HttpResponseParser::FeedLine(const uint8_t*& p, const uint8_t* end) {
  std::string line;
  if (FState == kChunkSize) {
    if (TakeLine(p, end, 1024, "Invalid chunk size: line too long", line)) OnChunkSize(line);
    return;
  }
  if (FState == kChunkEnd) {
    static const char kLonger[] = "Invalid chunk: data longer than its size";
    // After a chunk only its line ending may follow, hence the limit of 2 bytes for CR LF.
    // Something like "x" and a line feed fits the limit but is caught by the check for an empty
    // line.
    if (!TakeLine(p, end, 2, kLonger, line)) return;
    if (!line.empty()) throw HttpError(kLonger);
    FState = kChunkSize;
    return;
  }
  // The status line, the header lines and the trailers share the head's bound.
  const size_t used = FHeadSize - FLine.size();
  const uint8_t* before = p;
  // FHeadSize already contains the unfinished line in FLine, which TakeLine counts again, so it is
  // taken off first. With 100 bytes read, 20 of them in FLine, used is 80. The std::min keeps the
  // subtraction from wrapping.
  const bool whole = TakeLine(p, end, FMaxHead - std::min(FMaxHead, used), "HTTP reply head too large", line);
  FHeadSize += size_t(p - before);
  if (!whole) return;
  // Trailer lines are read and dropped; the blank line after them ends the reply.
  if (FState == kStatus)
    OnStatusLine(line);
  else if (FState == kHeaders)
    line.empty() ? OnHeadEnd() : OnHeaderLine(line);
  else if (line.empty())
    FState = kDone;
}

void HttpResponseParser::FeedBody(const uint8_t*& p, const uint8_t* end) {
  if (FState == kBodyToClose) {
    AppendBody(p, size_t(end - p));
    p = end;
    return;
  }
  // The minimum is taken in 64 bits, so a large FRemaining is not truncated where size_t is
  // smaller.
  const size_t n = size_t(std::min<uint64_t>(FRemaining, uint64_t(end - p)));
  AppendBody(p, n);
  p += n;
  FRemaining -= n;
  // A counted body is complete here, while a chunk must still be followed by its line ending.
  if (FRemaining == 0) FState = FState == kBody ? kDone : kChunkEnd;
}

void HttpResponseParser::FeedEnd() {
  // The close is a valid end only for a body without a length; in any other unfinished state the
  // reply was cut short.
  if (FState == kBodyToClose) {
    FState = kDone;
    return;
  }
  if (FState != kDone) throw HttpError("Connection closed before the whole HTTP reply arrived");
}

void HttpResponseParser::OnStatusLine(const std::string& aLine) {
  // "HTTP/1.1 200 OK"; the reason may be empty.
  const size_t sp = aLine.find(' ');
  if (aLine.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || aLine.size() < sp + 4)
    throw HttpError("Invalid HTTP status line: " + aLine.substr(0, 80));
  // In "HTTP/1.1 200 OK" sp is 8, the code takes positions 9 to 11, position 12 must be a space
  // and the reason starts at 13.
  uint64_t code = 0;
  if (!ParseDecimal(std::string_view(aLine).substr(sp + 1, 3), code) || code < 100 || code > 999 ||
      (aLine.size() > sp + 4 && aLine[sp + 4] != ' '))
    throw HttpError("Invalid HTTP status line: " + aLine.substr(0, 80));
  FResponse.Version = aLine.substr(0, sp);
  FResponse.StatusCode = int(code);
  FResponse.StatusText = aLine.size() > sp + 5 ? aLine.substr(sp + 5) : std::string();
  FState = kHeaders;
}

void HttpResponseParser::OnHeaderLine(const std::string& aLine) {
  // aLine is not empty, since FeedLine sends blank lines to OnHeadEnd. A folded line before any
  // header falls through and fails the name check below.
  if ((aLine[0] == ' ' || aLine[0] == '\t') && !FResponse.RawHeaders.Empty()) {
    // An obsolete folded line continues the value before it.
    FResponse.RawHeaders[FResponse.RawHeaders.Count() - 1] += " " + TrimBlanks(aLine);
    return;
  }
  const size_t colon = aLine.find(':');
  // The name must touch the colon: a blank before it is not a token character, so the line is
  // refused.
  if (colon == std::string::npos || !IsToken(std::string_view(aLine).substr(0, colon)))
    throw HttpError("Invalid HTTP header line: " + aLine.substr(0, 80));
  FResponse.RawHeaders.Add(aLine.substr(0, colon) + ": " + TrimBlanks(std::string_view(aLine).substr(colon + 1)));
}

void HttpResponseParser::OnHeadEnd() {
  const int code = FResponse.StatusCode;
  if (code >= 100 && code < 200 && code != 101) {
    // An interim reply (100 Continue): the real one follows.
    const bool head = FHeadRequest;
    // Reset sets the count to zero; restoring it makes all interim replies share one head limit
    // with the final reply.
    const size_t used = FHeadSize;
    Reset(head);
    FHeadSize = used;
    return;
  }
  // These replies have no body, whatever length their headers state.
  if (FHeadRequest || code == 101 || code == 204 || code == 304) {
    FState = kDone;
    return;
  }
  const std::string te = LowerCase(FResponse.Header("Transfer-Encoding"));
  if (!te.empty()) {
    // Chunked must be the last coding; any other coding runs to the close.
    const size_t last = te.find_last_not_of(" \t");
    // For "gzip, chunked" last is 12, so the comparison starts at 6 and matches. The length test
    // keeps the subtraction from wrapping on short values.
    FState = last != std::string::npos && last + 1 >= 7 && te.compare(last + 1 - 7, 7, "chunked") == 0 ? kChunkSize
                                                                                                       : kBodyToClose;
    return;
  }
  std::string length;
  for (const std::string& line : FResponse.RawHeaders.Items()) {
    if (!SameText(LineName(line), "Content-Length")) continue;
    const std::string value = TrimBlanks(std::string_view(line).substr(line.find(':') + 1));
    // Repeated headers are accepted when their text is the same.
    if (!length.empty() && value != length) throw HttpError("Conflicting Content-Length headers");
    length = value;
  }
  if (length.empty()) {
    FState = kBodyToClose;
    return;
  }
  if (!ParseDecimal(length, FRemaining)) throw HttpError("Invalid Content-Length: " + length.substr(0, 40));
  // Checked before reserve, so an excessive announced length allocates nothing.
  if (FRemaining > FMaxBody) throw HttpError("HTTP reply body too large");
  FResponse.Body.reserve(size_t(FRemaining));
  FState = FRemaining == 0 ? kDone : kBody;
}

void HttpResponseParser::OnChunkSize(const std::string& aLine) {
  const std::string size = TrimBlanks(std::string_view(aLine).substr(0, aLine.find(';')));
  // Fifteen hex digits stay below 2^60, so neither stoull nor the sum below can overflow. The
  // character test also excludes the signs and the 0x prefix that stoull would take. "1a;x=y"
  // gives 26.
  if (size.empty() || size.size() > 15 || size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw HttpError("Invalid chunk size: " + aLine.substr(0, 40));
  FRemaining = std::stoull(size, nullptr, 16);
  if (FRemaining == 0) {
    FState = kTrailers;
    return;
  }
  if (FResponse.Body.size() + FRemaining > FMaxBody) throw HttpError("HTTP reply body too large");
  FState = kChunkData;
}

void HttpResponseParser::AppendBody(const uint8_t* p, size_t n) {
  // A body that runs to the close has no announced size, so this is its only limit.
  if (FResponse.Body.size() + n > FMaxBody) throw HttpError("HTTP reply body too large");
  FResponse.Body.append(reinterpret_cast<const char*>(p), n);
}

// ---------------------------------------------------------------- client

HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

IoHandlerPtr HttpClient::MakeIoHandler(bool aTLS) {
  if (!aTLS) return std::make_unique<IoHandler>();
  if (!TLSContext) {
    // The options are copied when the first TLS connection is made and the context is then reused,
    // so later changes to TLS or ConnectTimeoutMs do not reach an existing context.
    TlsOptions o = TLS;
    o.HandshakeTimeoutMs = ConnectTimeoutMs;
    TLSContext = std::make_shared<TlsContext>(TlsRole::Client, std::move(o));
  }
  return std::make_unique<TlsIoHandler>(TLSContext);
}

std::string HttpClient::DoRequest(const std::string& aMethod, const std::string& aURL, const std::string* aBody) {
  // Called once per request, before the first hop, and not again for redirects.
  BeforeRequest(aMethod, aURL);
  std::string method = aMethod, url = aURL, origin;
  std::string body = aBody ? *aBody : std::string();
  bool hasBody = aBody != nullptr;
  bool startedTLS = false;
  for (int hop = 0;; ++hop) {
    const Uri uri = Uri::Parse(url);
    const std::string scheme = LowerCase(uri.Protocol);
    if (scheme != "http" && scheme != "https") throw HttpError("Unsupported URL: " + url);
    if (uri.Host.empty()) throw HttpError("URL without a host: " + url);
    const bool tls = scheme == "https";
    // The first hop fixes the host that may receive credentials and whether the later hops must
    // stay on TLS.
    if (hop == 0) {
      startedTLS = tls;
      origin = LowerCase(uri.Host);
    } else if (startedTLS && !tls) {
      throw HttpError("Redirect refused: it would leave TLS for " + url);
    }
    uint64_t port = tls ? 443 : 80;
    if (!uri.Port.empty() && (!ParseDecimal(uri.Port, port) || port == 0 || port > 65535))
      throw HttpError("Invalid port in URL: " + url);
    FResponse = Exchange(method, uri, tls, uint16_t(port), hasBody ? &body : nullptr, LowerCase(uri.Host) == origin);
    const std::string location = FResponse.Header("Location");
    if (!HandleRedirects || !IsRedirect(FResponse.StatusCode) || location.empty()) break;
    // With MaxRedirects at 5, up to six requests are sent, and a redirect in the sixth reply
    // raises the error.
    if (hop >= MaxRedirects) throw HttpError("Too many redirects");
    // A Location with a scheme is used as it stands; one starting with a slash replaces the whole
    // path; any other is appended to the current path, so "c" under "/a/" becomes "/a/c".
    url = location.find("://") != std::string::npos ? location
                                                    : uri.Protocol + "://" + HostHeader(uri, tls, uint16_t(port)) +
                                                          (location[0] == '/' ? location : uri.Path + location);
    // 307 and 308 do not match here, so they repeat the method and the body.
    if (FResponse.StatusCode == 303 ||
        ((FResponse.StatusCode == 301 || FResponse.StatusCode == 302) && method != "GET" && method != "HEAD")) {
      // The common practice of browsers and servers: the next hop is a GET.
      method = method == "HEAD" ? "HEAD" : "GET";
      hasBody = false;
      body.clear();
    }
  }
  const int code = FResponse.StatusCode;
  // FResponse is already set, so the reply can still be read from the client after the exception.
  if (RaiseProtocolErrors && (code < 200 || code > 299))
    throw HttpProtocolError(code, "HTTP/1.1 " + std::to_string(code) + " " + FResponse.StatusText, FResponse.Body);
  return FResponse.Body;
}

std::string HttpClient::RequestHead(const std::string& aMethod, const Uri& aUri, bool aTLS, uint16_t aPort,
                                    const std::string* aBody, bool aSendCredentials) {
  if (!IsToken(aMethod)) throw HttpError("Invalid HTTP method");
  std::string target = aUri.Path + aUri.Document + (aUri.Params.empty() ? "" : "?" + aUri.Params);
  // A blank or line break here would end the target early and change the request line.
  for (char c : target)
    if (c <= ' ' || c == 127) throw HttpError("Invalid character in the request path");
  std::string head = aMethod + " " + target + " HTTP/1.1\r\nHost: " + HostHeader(aUri, aTLS, aPort) + "\r\n";
  auto add = [&head](const std::string& name, const std::string& value) {
    CheckHeaderText(value);
    if (!value.empty()) head += name + ": " + value + "\r\n";
  };
  add("User-Agent", Request.UserAgent);
  add("Accept", Request.Accept);
  // An empty body still sends Content-Length: 0; a null pointer sends neither header.
  if (aBody) {
    add("Content-Type", Request.ContentType);
    head += "Content-Length: " + std::to_string(aBody->size()) + "\r\n";
  }
  head += "Connection: close\r\n";
  for (const std::string& line : Request.CustomHeaders) {
    CheckHeaderText(line);
    // A custom line without a name is skipped silently, and credential lines are left out when the
    // hop goes to another host.
    if (LineName(line).empty() || (!aSendCredentials && IsCredentialLine(line))) continue;
    head += line + "\r\n";
  }
  return head + "\r\n";
}

HttpResponse HttpClient::Exchange(const std::string& aMethod, const Uri& aUri, bool aTLS, uint16_t aPort,
                                  const std::string* aBody, bool aSendCredentials) {
  // Built before connecting, so an invalid method, path or header fails without opening a
  // connection.
  const std::string head = RequestHead(aMethod, aUri, aTLS, aPort, aBody, aSendCredentials);
  TcpClient tcp;
  tcp.Host = aUri.Host;
  tcp.Port = aPort;
  tcp.ConnectTimeoutMs = ConnectTimeoutMs;
  tcp.Proxy = Tunnel;
  IoHandlerPtr io = MakeIoHandler(aTLS);
  // The handler must be configured before the move below, after which io is null.
  io->ReadTimeoutMs = ReadTimeoutMs;
  io->SendTimeoutMs = SendTimeoutMs;
  io->SetIntercept(Intercept);
  tcp.SetIoHandler(std::move(io));
  tcp.Connect();
  try {
    tcp.Io().Write(head + (aBody ? *aBody : std::string()));
    HttpResponse r = ReadReply(tcp.Io(), aMethod == "HEAD");
    tcp.Disconnect(false);
    return r;
  } catch (...) {
    tcp.Disconnect(false);
    throw;
  }
}

HttpResponse HttpClient::ReadReply(IoHandler& aIo, bool aHeadRequest) {
  HttpResponseParser parser(65536, MaxResponseSize);
  parser.Reset(aHeadRequest);
  uint8_t buf[16384];
  while (!parser.Done()) {
    if (aIo.InputBufferIsEmpty() && !aIo.CheckForDataOnSource(ReadTimeoutMs < 0 ? -1 : ReadTimeoutMs)) {
      // The buffer is looked at again because data may have arrived together with the close. With
      // nothing left, FeedEnd decides whether the close completes the reply or cuts it short.
      if (aIo.InputBufferIsEmpty() && (aIo.ClosedGracefully() || !aIo.Opened())) {
        parser.FeedEnd();
        break;
      }
      // Neither data nor a close arrived within the wait, so it counts as a timeout.
      if (aIo.InputBufferIsEmpty()) throw ReadTimeoutError();
    }
    const size_t n = aIo.ReadAvailable(buf, sizeof buf);
    parser.Feed(buf, n);
  }
  return parser.TakeResponse();
}

}  // namespace jxo::plat
