/*
 * Picks HTTP request heads, URLs and small text and stream formats apart. jxoParseRequestHead
 * turns raw bytes into a list of lines, and the request functions then read the method line, path,
 * credentials or body length from such a list without changing it. Lists come in two forms, "Name:
 * value" lines below a request line or "name=value" entries such as ":method=POST", so several
 * lookups try both separators. The rest converts numbers, Base64 and length-prefixed streams, or
 * passes calls on to the application's main thread.
 */
#include "jxoWebSocket_Helpers.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_URI.h"

using jxo::plat::StringList;

namespace {

constexpr std::string_view kBase64Prefix = "jxo@b64:";
constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Only A to Z change, whatever the locale, so the bytes of UTF-8 text pass through untouched.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualCI(char a, char b) { return LowerAscii(a) == LowerAscii(b); }

// Case-insensitive search without allocating: this runs over every header line
// of every request.
bool ContainsCI(std::string_view text, std::string_view sub) {
  if (sub.empty()) return true;
  if (sub.size() > text.size()) return false;
  // The bound is written as a sum because the sizes are unsigned; the check above already rules
  // out a longer sub.
  for (size_t i = 0; i + sub.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < sub.size() && EqualCI(text[i + k], sub[k])) ++k;
    if (k == sub.size()) return true;
  }
  return false;
}

// Counts every control character, NUL included, as blank. Without the unsigned cast, bytes from
// 0x80 up could be negative and would be trimmed off as well.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The result is a view into the list, so it ends with the next change to that list. An empty list
// gives an empty view.
std::string_view FirstLine(const StringList& h) { return h.Empty() ? std::string_view() : std::string_view(h[0]); }

// The request target of a request line: the text after the method up to " HTTP".
// Split at the method's blank rather than at a fixed offset, so methods of any
// length ("DELETE", "OPTIONS") give their real target.
std::string_view RequestTarget(std::string_view line) {
  size_t h = line.find(" HTTP");
  if (h == std::string_view::npos) return {};
  size_t sp = line.find(' ');
  // The " HTTP" found at h starts with a blank itself, so sp is never behind h and the length
  // cannot wrap. "GET /a?b=1 HTTP/1.1" gives sp 3, h 10 and the target "/a?b=1".
  return Trim(line.substr(sp, h - sp));
}

// The value (trimmed) of the first entry named aName before aSep.
bool FindValue(const StringList& h, std::string_view name, char sep, std::string_view& value) {
  for (const std::string& line : h) {
    // Only the first separator splits the entry, so ":path=/a?b=c" searched with '=' keeps the
    // whole "/a?b=c" as its value.
    size_t p = line.find(sep);
    if (p == std::string::npos) continue;
    if (jxo::plat::SameText(std::string_view(line).substr(0, p), name)) {
      value = Trim(std::string_view(line).substr(p + 1));
      return true;
    }
  }
  return false;
}

std::string ValueOf(const StringList& h, std::string_view name, char sep) {
  std::string_view v;
  return FindValue(h, name, sep, v) ? std::string(v) : std::string();
}

// The credentials of the first Authorization entry (form given by sep) whose
// scheme is aScheme; an empty scheme accepts any.
bool FindAuthorization(const StringList& h, char sep, std::string_view scheme, std::string_view& credentials,
                       std::string_view* aSchemeFound = nullptr) {
  // An entry with another scheme is passed over and the search goes on, so a later Authorization
  // entry can still match. "Authorization: Basic dTpw" gives the token "Basic" and the credentials
  // "dTpw". Both are views into the list.
  for (const std::string& line : h) {
    size_t p = line.find(sep);
    if (p == std::string::npos) continue;
    if (!jxo::plat::SameText(std::string_view(line).substr(0, p), "Authorization")) continue;
    std::string_view value = Trim(std::string_view(line).substr(p + 1));
    size_t sp = value.find_first_of(" \t");
    std::string_view token = value.substr(0, sp);
    if (!scheme.empty() && !jxo::plat::SameText(token, scheme)) continue;
    // A value without a blank is all scheme: it still counts as found, with empty credentials.
    credentials = sp == std::string_view::npos ? std::string_view() : Trim(value.substr(sp));
    if (aSchemeFound) *aSchemeFound = token;
    return true;
  }
  return false;
}

// Compares the case exactly and looks at the first entry only, so ":method" has to lead the list.
bool IsHTTP2Post(const StringList& h) { return FirstLine(h) == ":method=POST"; }

// Decimal digits only, within int64; raises otherwise.
int64_t ParseDecimal(std::string_view text, bool allowSign) {
  std::string_view s = text;
  bool negative = false;
  if (allowSign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw jxo::plat::ConvertError("'" + std::string(text) + "' is not a valid integer value");
  // The negative range reaches one further than the positive one, so the smallest int64 can be
  // read too.
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    // Tests before multiplying, so v never passes the limit. With the limit 9223372036854775807
    // and v at 922337203685477580, a final 7 is accepted, since (limit - 7) / 10 equals v, while a
    // final 8 gives one less than v and raises.
    if (c < '0' || c > '9' || v > (limit - uint64_t(c - '0')) / 10)
      throw jxo::plat::ConvertError("'" + std::string(text) + "' is not a valid integer value");
    v = v * 10 + uint64_t(c - '0');
  }
  // Negating while still unsigned is defined for each value, also for 9223372036854775808, which
  // has no positive int64.
  return negative ? int64_t(0 - v) : int64_t(v);
}

// --- request head grammar -------------------------------------------------

bool IsTChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Tab, printable characters and bytes from 0x80 up pass. A CR inside a line, a NUL or a DEL does
// not.
bool IsFieldChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

// "METHOD SP target SP HTTP/1.d", single blanks.
bool IsRequestLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsTChar(line[i])) ++i;
  if (i == 0 || i >= line.size() || line[i] != ' ') return false;
  size_t t = ++i;
  while (i < line.size() && static_cast<unsigned char>(line[i]) > 0x20 && line[i] != 0x7F) ++i;
  if (i == t || i >= line.size() || line[i] != ' ') return false;
  std::string_view version = line.substr(i + 1);
  // The version has to be exactly eight characters, so a trailing blank or a second blank before
  // it refuses the line.
  return version.size() == 8 && version.substr(0, 7) == "HTTP/1." && version[7] >= '0' && version[7] <= '9';
}

// "name: value"; the name a token right at the line start.
bool IsHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t i = 0;
  while (i < line.size() && IsTChar(line[i])) ++i;
  // The colon must follow the name directly: "Host : x" is refused at its blank, and a line that
  // begins with a blank has no name at all.
  if (i == 0 || i >= line.size() || line[i] != ':') return false;
  name = line.substr(0, i);
  value = line.substr(i + 1);
  return std::all_of(value.begin(), value.end(), IsFieldChar);
}

bool HasOnlyFieldChars(std::string_view s) { return std::all_of(s.begin(), s.end(), IsFieldChar); }

}  // namespace

// ---------------------------------------------------------------------------

TjxoRequestHeadResult jxoParseRequestHead(std::string_view aData, size_t aMaxHeadSize, StringList& aHeaders,
                                          size_t& aHeadLength) {
  // The outputs are reset first and filled only once the head is complete, so any other result
  // leaves an empty list and a length of 0.
  aHeaders.Clear();
  aHeaders.NameValueSeparator = ':';
  aHeadLength = 0;
  // Bytes past the limit are not looked at, so a head whose closing empty line lies beyond it does
  // not count as complete.
  const std::string_view data = aData.substr(0, std::min(aData.size(), aMaxHeadSize));
  std::vector<std::string_view> lines;
  bool haveLength = false;
  int64_t length = 0;
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) {
      // Refuse what can never become a head without waiting for more of it.
      std::string_view partial = data.substr(pos);
      // A CR at the very end may be the first half of a line end whose LF is still to arrive, so
      // it must not count as a bad character.
      if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
      if (!HasOnlyFieldChars(partial)) return rhMalformed;
      // Data that fills the limit without closing the head can never complete, as further bytes
      // would not be examined. Below the limit the caller can try again with more data, and
      // parsing restarts from the beginning.
      return aData.size() >= aMaxHeadSize ? rhTooLarge : rhIncomplete;
    }
    std::string_view line = data.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (lines.empty()) continue;  // empty lines before the request line are allowed
      break;
    }
    if (lines.empty()) {
      if (!IsRequestLine(line)) return rhMalformed;
    } else {
      std::string_view name, value;
      if (!IsHeaderLine(line, name, value)) return rhMalformed;  // also refuses folded lines
      if (jxo::plat::SameText(name, "Content-Length")) {
        // A body length that is no number, or two that disagree, lets two
        // readers of the same bytes see different requests.
        value = Trim(value);
        // Eighteen digits always fit in int64, so ParseDecimal cannot raise here and bad input
        // ends as rhMalformed instead.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return rhMalformed;
        int64_t v = ParseDecimal(value, false);
        // Repeated lengths are accepted while their numbers agree, so "5" and "05" pass together.
        if (haveLength && v != length) return rhMalformed;
        haveLength = true;
        length = v;
      }
    }
    lines.push_back(line);
  }
  // Until here the lines are views into aData; the list gets its own copies and outlives the
  // buffer.
  for (std::string_view l : lines) aHeaders.Add(std::string(l));
  // Counts everything up to and including the closing empty line, also empty lines skipped at the
  // front, so the body starts at this offset. "GET / HTTP/1.1\r\nA: b\r\n\r\n" gives 24.
  aHeadLength = pos;
  return rhComplete;
}

// ---------------------------------------------------------------------------

bool jxoMatchesMask(std::string_view aText, std::string_view aMask) {
  // Greedy with one backtrack point: linear in practice, never exponential.
  size_t t = 0, m = 0;
  // starM is the last '*' seen and starT the text position up to which it has matched. Returning
  // to the last star is enough, as an earlier one could not take anything that the later one
  // cannot.
  size_t starM = std::string_view::npos, starT = 0;
  while (t < aText.size()) {
    // The star is tested before the literal comparison, so a '*' in the mask stays a wildcard even
    // where the text holds a '*' too.
    if (m < aMask.size() && aMask[m] == '*') {
      starM = m++;
      starT = t;
    } else if (m < aMask.size() && (aMask[m] == '?' || EqualCI(aMask[m], aText[t]))) {
      ++m;
      ++t;
    } else if (starM != std::string_view::npos) {
      // Lets the star take one more character and retries the rest of the mask. For "aab" with
      // "*ab" the first try fails at the second 'a'; then starT becomes 1 and "ab" matches.
      m = starM + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (m < aMask.size() && aMask[m] == '*') ++m;
  // The text is used up here, so what is left of the mask may only have been stars, which match
  // nothing.
  return m == aMask.size();
}

bool jxoStartsText(std::string_view aText, std::string_view aSubText) {
  return aText.size() >= aSubText.size() && jxo::plat::SameText(aText.substr(0, aSubText.size()), aSubText);
}

// The mask ignores letter case and needs the blank after the method. Any other first line gives an
// empty text, which the callers take as "not a GET".
std::string jxoGetGETRequestLine(const StringList& aHeaders) {
  std::string_view l = FirstLine(aHeaders);
  return jxoMatchesMask(l, "GET *") ? std::string(l) : std::string();
}

std::string jxoGetPOSTRequestLine(const StringList& aHeaders) {
  std::string_view l = FirstLine(aHeaders);
  return jxoMatchesMask(l, "POST *") ? std::string(l) : std::string();
}

std::string jxoGetGETRequestURI(const StringList& aHeaders) {
  // RequestTarget returns a view into the temporary line, so it is copied before this statement
  // ends.
  return std::string(RequestTarget(jxoGetGETRequestLine(aHeaders)));
}

std::string jxoGetGETRequestQuery(const StringList& aHeaders) {
  std::string uri = jxoGetGETRequestURI(aHeaders);
  size_t q = uri.find('?');
  return q == std::string::npos ? std::string() : std::string(Trim(std::string_view(uri).substr(q + 1)));
}

std::string jxoGetPOSTRequestURI(const StringList& aHeaders) {
  std::string uri(RequestTarget(jxoGetPOSTRequestLine(aHeaders)));
  // A list in the "name=value" form has no request line, so its target comes from the ":path"
  // entry.
  if (uri.empty() && IsHTTP2Post(aHeaders)) uri = ValueOf(aHeaders, ":path", '=');
  return uri;
}

std::string jxoGetRequestPath(const StringList& aHeaders) {
  std::string path;
  // The HTTP server variant lists an HTTP/2 request under a request line too.
  if (jxoIsHTTP1Request(aHeaders) || jxoMatchesMask(FirstLine(aHeaders), "* HTTP/2"))
    path = RequestTarget(FirstLine(aHeaders));
  // Also reached when a request line yields no target. The result keeps a query, if the target has
  // one.
  if (path.empty()) path = ValueOf(aHeaders, ":path", '=');
  return path;
}

std::string jxoGetRequestFileName(std::string_view aLine) {
  std::string_view target = RequestTarget(aLine);
  size_t slash = target.rfind('/');
  // "GET /js/app.js HTTP/1.1" gives "app.js", and a target that ends in a slash gives an empty
  // name.
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

bool jxoIsHTTP1Request(const StringList& aHeaders) { return jxoMatchesMask(FirstLine(aHeaders), "*HTTP/1.*"); }

bool jxoIsWebSocketUpgrade(const StringList& aHeaders) {
  if (!jxoIsHTTP1Request(aHeaders) || jxoGetGETRequestLine(aHeaders).empty()) return false;
  // The opening handshake needs HTTP/1.1 or later.
  std::string_view line = Trim(FirstLine(aHeaders));
  size_t lastBlank = line.rfind(' ');
  std::string_view version = lastBlank == std::string_view::npos ? line : line.substr(lastBlank + 1);
  // Seven characters are "HTTP/1." with no minor number behind it, which the digit test below
  // would let through because it holds for an empty text.
  if (!jxoStartsText(version, "HTTP/1.") || version.size() == 7) return false;
  std::string_view minor = version.substr(7);
  if (!std::all_of(minor.begin(), minor.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // A minor of only zeros is HTTP/1.0 and is refused; "1" and "10" pass.
  if (minor.find_first_not_of('0') == std::string_view::npos) return false;
  // Upgrade is a comma list of protocol names in any letter case.
  for (size_t i = 1; i < aHeaders.Count(); ++i) {
    std::string_view l = aHeaders[i];
    size_t p = l.find(':');
    if (p == std::string_view::npos || !jxo::plat::SameText(l.substr(0, p), "Upgrade")) continue;
    std::string_view v = l.substr(p + 1);
    while (!v.empty()) {
      size_t c = v.find(',');
      if (jxo::plat::SameText(Trim(v.substr(0, c)), "websocket")) return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
  }
  return false;
}

bool jxoHasAuthorization(const StringList& aHeaders) {
  std::string_view c;
  // Neither separator finds the other form by mistake: in "Authorization: Basic dTo=" the text
  // before the '=' is not the bare name.
  return FindAuthorization(aHeaders, ':', {}, c) || FindAuthorization(aHeaders, '=', {}, c);
}

bool jxoHasBasicAuthorization(const StringList& aHeaders) {
  std::string_view c;
  return FindAuthorization(aHeaders, ':', "Basic", c);
}

std::string jxoGetBasicAuthorization(const StringList& aHeaders) {
  std::string_view c;
  std::string credentials;
  // Credentials that are no Base64 are none at all.
  if (!FindAuthorization(aHeaders, ':', "Basic", c) || !jxoTryDecodeBase64(c, credentials)) return {};
  return credentials;
}

std::string jxoGetBearerToken(const StringList& aHeaders) {
  std::string_view c;
  if (FindAuthorization(aHeaders, ':', "Bearer", c) || FindAuthorization(aHeaders, '=', "Bearer", c))
    return std::string(c);
  return {};
}

bool jxoGetAuthorization(const StringList& aHeaders, std::string& aAuthType, std::string& aAuthData) {
  std::string_view c, scheme;
  if (!FindAuthorization(aHeaders, ':', {}, c, &scheme) && !FindAuthorization(aHeaders, '=', {}, c, &scheme))
    return false;
  aAuthType = std::string(scheme);
  aAuthData = std::string(c);
  return true;
}

bool jxoIsRequestAuthSession(const StringList& aHeaders) {
  // The searched text is either empty or begins with "GET ", so other methods give False.
  return ContainsCI(jxoGetGETRequestLine(aHeaders), "GET /jxo/req/auth/session/");
}

bool jxoIsAuthURL(const StringList& aHeaders) {
  return ContainsCI(jxoGetGETRequestLine(aHeaders), "GET /jxo/auth/url/");
}

bool jxoIsAuthSession(const StringList& aHeaders) {
  return ContainsCI(jxoGetGETRequestLine(aHeaders), "GET /jxo/auth/session/");
}

bool jxoIsFlashPolicyRequest(const StringList& aHeaders) {
  // The player ends its request with a NUL byte instead of a line end.
  std::string_view l = FirstLine(aHeaders);
  // The length 23 is given explicitly, since a view built from the literal alone would stop before
  // the NUL and repeat the first comparison.
  return l == "<policy-file-request/>" || l == std::string_view("<policy-file-request/>\0", 23);
}

bool jxoIsEventStreamRequest(const StringList& aHeaders) {
  // The mask holds no wildcard, so the whole entry has to equal it, apart from letter case.
  return std::any_of(aHeaders.begin(), aHeaders.end(),
                     [](const std::string& l) { return jxoMatchesMask(l, "Accept: text/event-stream"); });
}

bool jxoIsXHRRequest(const StringList& aHeaders) {
  // In the request line the path must follow the method directly, while the ":path" form below
  // allows a prefix before it.
  if (jxoMatchesMask(jxoGetPOSTRequestLine(aHeaders), "POST /jxo/xhr/*")) return true;
  return IsHTTP2Post(aHeaders) && jxoMatchesMask(ValueOf(aHeaders, ":path", '='), "*/jxo/xhr/*");
}

bool jxoIsHTTPProtocolRequest(const StringList& aHeaders) {
  if (jxoMatchesMask(jxoGetPOSTRequestLine(aHeaders), "POST /jxo/protocol/*")) return true;
  return IsHTTP2Post(aHeaders) && jxoMatchesMask(ValueOf(aHeaders, ":path", '='), "*/jxo/protocol/*");
}

// substr stops at the end of a shorter text, which then simply compares unequal; bytes behind the
// preface are ignored.
bool jxoIsHTTP2Preface(std::string_view aText) { return aText.substr(0, kHTTP2Preface.size()) == kHTTP2Preface; }

bool jxoMatchesRequestPath(const StringList& aHeaders, std::string_view aPath) {
  // The mask adds the slash, so aPath comes without a leading one. A '*' or '?' in aPath acts as a
  // wildcard.
  return jxoMatchesMask(FirstLine(aHeaders), "*/" + std::string(aPath) + "*");
}

bool jxoMatchesRequest(const StringList& aHeaders, std::string_view aPath, std::string_view aMethod) {
  std::string mask = "*" + std::string(aMethod) + "*" + std::string(aPath) + "*";
  for (const std::string& l : aHeaders)
    if (jxoMatchesMask(l, mask)) return true;
  // In the "name=value" form the method is an entry of its own, so this compares the path alone.
  return jxoMatchesMask(ValueOf(aHeaders, ":path", '='), "*" + std::string(aPath) + "*");
}

int64_t jxoGetContentLength(const StringList& aHeaders) {
  // Read-only lookup of both forms: the list may be shared, so its separator stays.
  std::string value = ValueOf(aHeaders, "Content-Length", ':');
  if (value.empty()) value = ValueOf(aHeaders, "content-length", '=');
  // -1 means that no length was given, which differs from a body of 0 bytes. Text that is not a
  // plain number raises ConvertError.
  if (value.empty()) return -1;
  // A signed or oversized length would turn into a bogus body size.
  return ParseDecimal(value, false);
}

int64_t jxoStrToInt64Def(std::string_view aText) {
  // Only a truly empty text gives -1; one of nothing but blanks raises. " -7 " gives -7.
  if (aText.empty()) return -1;
  std::string_view t = Trim(aText);
  if (t.empty()) throw jxo::plat::ConvertError("'" + std::string(aText) + "' is not a valid integer value");
  return ParseDecimal(t, true);
}

// ---------------------------------------------------------------------------

std::string jxoTrimText(std::string_view aText) {
  // Strips just these four characters, whereas Trim above also takes other control characters.
  const size_t b = aText.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = aText.find_last_not_of(" \t\r\n");
  return std::string(aText.substr(b, e - b + 1));
}

std::vector<std::string> jxoSplitText(std::string_view aText, char aDelimiter) {
  std::vector<std::string> out;
  for (size_t pos = 0;;) {
    const size_t next = aText.find(aDelimiter, pos);
    // Empty parts are kept, so n delimiters give n + 1 parts: "a,,b" gives "a", "" and "b", and an
    // empty text gives one empty part.
    out.emplace_back(aText.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) return out;
    pos = next + 1;
  }
}

std::string jxoHexToBase64(std::string_view aHex) {
  TBytes bytes;
  jxoHexToBytes(aHex, bytes);
  return jxoEncodeBase64Bytes(bytes);
}

char jxoBase64Char(int aValue) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The mask keeps the index within the 64 letters for any value: 64 wraps round to 'A'.
  return kAlphabet[aValue & 63];
}

void jxoStreamToUTF8String(jxo::plat::Stream& aStream, std::string& aText) {
  std::string bytes = aStream.ToBytes();
  // Valid bytes are handed over as they are; others go through UTF-16 and back instead of reaching
  // the caller raw.
  aText = jxo::plat::IsValidUtf8(bytes) ? std::move(bytes) : jxo::plat::Utf16ToUtf8(jxo::plat::Utf8ToUtf16(bytes));
}

void jxoAppendBytes(const TBytes& aSource, TBytes& aDest) {
  if (aSource.empty()) return;
  // The two must be different vectors, as insert does not accept a range from the vector it
  // changes.
  aDest.insert(aDest.end(), aSource.begin(), aSource.end());
}

void jxoKeepStreamTail(jxo::plat::Stream& aStream, int64_t aCount) {
  int64_t size = aStream.Size();
  if (aCount < 0) aCount = 0;
  if (aCount < size) {
    // The bytes are copied out before the stream is emptied. With a size of 10 and aCount 3, the
    // bytes from offset 7 on are written back.
    std::string bytes = aStream.ToBytes();
    aStream.SetSize(0);
    aStream.SetPosition(0);
    aStream.Write(std::string_view(bytes).substr(size_t(size - aCount)));
  }
  // Rewinds in every case, also when the stream was short enough to stay unchanged.
  aStream.SetPosition(0);
}

void jxoWriteStreamHeader(std::string_view aHeader, jxo::plat::Stream& aStream) {
  std::string header = jxoTextToAnsiBytes(aHeader);
  std::string old = aStream.ToBytes();
  char digits[32];
  // The length is padded with zeros to ten digits, the fixed width that jxoReadStreamHeader
  // expects. It counts the converted bytes, not the characters of aHeader: "abc" gives
  // "0000000003abc" ahead of the old content.
  std::snprintf(digits, sizeof digits, "%.10zu", header.size());
  aStream.SetSize(0);
  aStream.SetPosition(0);
  aStream.Write(std::string_view(digits));
  aStream.Write(header);
  aStream.Write(old);
  aStream.SetPosition(0);
}

bool jxoReadStreamHeader(jxo::plat::Stream& aStream, std::string& aHeader) {
  // The digits come from the peer: check them against what is really there.
  aHeader.clear();
  std::string bytes = aStream.ToBytes();
  aStream.SetPosition(0);
  // Also keeps the subtraction of 10 further down from wrapping. Each False return leaves the
  // content in place, rewound, with aHeader empty.
  if (bytes.size() < 10) return false;
  std::string_view digits = std::string_view(bytes).substr(0, 10);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Ten digits fit in int64, so this cannot raise after the digit test.
  int64_t count = ParseDecimal(digits, false);
  if (count > int64_t(bytes.size() - 10)) return false;
  // Ten zeros are an empty header that jxoWriteStreamHeader put there: take them off too.
  aHeader = jxoAnsiBytesToText(std::string_view(bytes).substr(10, size_t(count)));
  aStream.SetSize(0);
  aStream.SetPosition(0);
  // Only what follows the header stays: "0000000003abcXYZ" gives the header "abc" and leaves
  // "XYZ".
  aStream.Write(std::string_view(bytes).substr(10 + size_t(count)));
  aStream.SetPosition(0);
  return true;
}

std::string jxoWrapBase64Text(std::string_view aText) {
  // Text that already carries the prefix is returned unchanged, so wrapping twice does no more
  // than wrapping once.
  if (aText.substr(0, kBase64Prefix.size()) == kBase64Prefix) return std::string(aText);
  return std::string(kBase64Prefix) + jxoEncodeBase64(aText, false);
}

std::string jxoUnwrapBase64Text(std::string_view aText) {
  if (aText.substr(0, kBase64Prefix.size()) != kBase64Prefix) return std::string(aText);
  return jxoAnsiBytesToText(jxoDecodeBase64(aText.substr(kBase64Prefix.size())));
}

bool jxoParseWebSocketURL(std::string_view aURL, std::string& aHost, int& aPort, bool& aTLS) {
  std::string_view parts[3];
  size_t n = 0, start = 0;
  for (;;) {
    size_t c = aURL.find(':', start);
    // Tested before storing, so a fourth part gives False instead of running past the array.
    if (n == 3) return false;
    parts[n++] = aURL.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start);
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (n != 3) return false;
  int64_t port = ParseDecimal(Trim(parts[2]), true);
  if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
    throw jxo::plat::ConvertError("'" + std::string(parts[2]) + "' is not a valid integer value");
  aTLS = jxo::plat::SameText(parts[0], "WSS");
  aHost.clear();
  // Drops the slashes that the split left in front of the host, and any others in that part.
  for (char c : parts[1])
    if (c != '/') aHost += c;
  aPort = int(port);
  return true;
}

void jxoParseURL(std::string_view aURL, std::string& aProtocol, std::string& aHost, std::string& aPort,
                 std::string& aPath, std::string& aParams) {
  jxo::plat::Uri u = jxo::plat::Uri::Parse(aURL);
  aProtocol = std::move(u.Protocol);
  aHost = std::move(u.Host);
  aPort = std::move(u.Port);
  // Path and document are joined again, so aPath holds the full path without the parameters.
  aPath = u.Path + u.Document;
  aParams = std::move(u.Params);
}

// ---------------------------------------------------------------------------

void jxoQueueInMainThread(const void* aOwner, std::function<void()> aMethod) {
  // aOwner is the key for the queued call: pass the same pointer to jxoCancelInMainThread to
  // cancel by it.
  jxo::plat::Application::Instance().Queue(aOwner, std::move(aMethod));
}

bool jxoSynchronizeInMainThread(const void* aOwner, std::function<void()> aMethod) {
  return jxo::plat::Application::Instance().Synchronize(aOwner, std::move(aMethod));
}

void jxoCancelInMainThread(const void* aOwner) { jxo::plat::Application::Instance().CancelOwner(aOwner); }
