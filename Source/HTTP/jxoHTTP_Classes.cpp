/*
 * Passes authorization results to replaceable handlers and converts the small text formats around
 * HTTP requests: query text, form items and the multipart boundary. A token source copies its
 * handler under a lock and calls the copy after releasing it; a binding puts a forwarder in
 * between, whose shared target can be emptied while the source lives on. Form text is split first
 * and decoded afterwards, and the encoder escapes the separators that this split relies on.
 */
#include "jxoHTTP_Classes.h"

namespace {

// The value of ":path" in an HTTP/2 list ("name=value" as read, "name: value" as written).
std::string PathOf(const jxo::plat::StringList& aHeaders) {
  for (const std::string& line : aHeaders) {
    // The length test makes index 5 and substr(6) valid: ":path=/x" gives "/x", while a bare
    // ":path" is skipped.
    if (line.rfind(":path", 0) != 0 || line.size() < 6) continue;
    if (line[5] == '=' || line[5] == ':') return jxo::plat::TrimBlanks(std::string_view(line).substr(6));
  }
  return {};
}

}  // namespace

void TjxoHTTPComponentClientAuthToken_Base::SetOnAuthToken(TjxoOnAuthToken aValue) {
  std::lock_guard g(FEventLock);
  FOnAuthToken = std::move(aValue);
}

void TjxoHTTPComponentClientAuthToken_Base::SetOnAuthTokenError(TjxoOnAuthTokenError aValue) {
  std::lock_guard g(FEventLock);
  FOnAuthTokenError = std::move(aValue);
}

void TjxoHTTPComponentClientAuthToken_Base::DoAuthToken(const std::string& TokenType, const std::string& Token,
                                                        const std::string& Data) {
  TjxoOnAuthToken handler;
  {
    // The handler runs from a copy outside this lock, so it may itself set a new handler; a call
    // already under way finishes with the old one.
    std::lock_guard g(FEventLock);
    handler = FOnAuthToken;
  }
  if (handler) handler(this, TokenType, Token, Data);
}

void TjxoHTTPComponentClientAuthToken_Base::DoAuthTokenError(const std::string& Error,
                                                             const std::string& ErrorDescription,
                                                             const std::string& Data) {
  TjxoOnAuthTokenError handler;
  {
    std::lock_guard g(FEventLock);
    handler = FOnAuthTokenError;
  }
  if (handler) handler(this, Error, ErrorDescription, Data);
}

TjxoAuthTokenBinding::TjxoAuthTokenBinding(TjxoOnAuthToken aOnToken, TjxoOnAuthTokenError aOnError)
    : FTarget(std::make_shared<Target>()) {
  FTarget->OnToken = std::move(aOnToken);
  FTarget->OnError = std::move(aOnError);
}

void TjxoAuthTokenBinding::Bind(TjxoHTTPComponentClientAuthToken_Base& aSource) {
  // The forwarders hold the target, not this binding, so they stay valid when the source outlives
  // the binding.
  const std::shared_ptr<Target> target = FTarget;
  aSource.SetOnAuthToken(
      [target](jxo::plat::Component* s, const std::string& t, const std::string& v, const std::string& d) {
        std::lock_guard g(target->Lock);
        if (target->OnToken) target->OnToken(s, t, v, d);
      });
  aSource.SetOnAuthTokenError(
      [target](jxo::plat::Component* s, const std::string& e, const std::string& t, const std::string& d) {
        std::lock_guard g(target->Lock);
        if (target->OnError) target->OnError(s, e, t, d);
      });
}

void TjxoAuthTokenBinding::Detach() {
  // The forwarders hold this lock while calling, so this waits for a handler running on another
  // thread. Afterwards they remain installed in the source but find empty handlers and do nothing.
  std::lock_guard g(FTarget->Lock);
  FTarget->OnToken = nullptr;
  FTarget->OnError = nullptr;
}

std::string jxoGetQueryText(const jxo::plat::StringList& aHeaders) {
  if (aHeaders.Empty()) return {};
  const std::string& first = aHeaders[0];
  // The path entry is consulted when ":method" opens the list; otherwise the first line is
  // searched itself. "GET /a?x=1 HTTP/1.1" yields "x=1", the blank ending the target.
  const std::string text = first.rfind(":method", 0) == 0 ? PathOf(aHeaders) : first;
  const size_t q = text.find('?');
  if (q == std::string::npos) return {};
  const size_t blank = text.find(' ', q + 1);
  return text.substr(q + 1, blank == std::string::npos ? std::string::npos : blank - q - 1);
}

std::string jxoEncodeQueryValue(std::string_view aText) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(aText.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15. UTF-8 text is escaped byte
  // by byte, and a blank becomes "%20", not "+".
  for (unsigned char c : aText) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += char(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string jxoGetBoundary(std::string_view aContentType) {
  size_t start = 0;
  while (start <= aContentType.size()) {
    size_t semi = aContentType.find(';', start);
    if (semi == std::string_view::npos) semi = aContentType.size();
    const std::string item = jxo::plat::TrimBlanks(aContentType.substr(start, semi - start));
    // Advances before the continue below, which would otherwise loop on the same item. After the
    // last item start is size + 1, which ends the loop.
    start = semi + 1;
    const size_t eq = item.find('=');
    if (eq == std::string::npos ||
        !jxo::plat::SameText(jxo::plat::TrimBlanks(std::string_view(item).substr(0, eq)), "boundary"))
      continue;
    std::string value = jxo::plat::TrimBlanks(std::string_view(item).substr(eq + 1));
    // The size test keeps a lone quote from counting as both opening and closing quote.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Malformed escapes stay as they are: "a%2Bb+c" gives "a+b c", but "100%" and "%zz" come back
// unchanged.
std::string jxoDecodeFormValue(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < aText.size() && HexDigit(aText[i + 1]) >= 0 && HexDigit(aText[i + 2]) >= 0) {
      out += char(HexDigit(aText[i + 1]) * 16 + HexDigit(aText[i + 2]));
      // Skips both digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its item. "a=1&&b&a=2" gives
// (a,1), (b,empty), (a,2): empty pieces are dropped, duplicates and order are kept, and the first
// "=" divides name from value.
TjxoFormItems jxoParseFormItems(std::string_view aText) {
  TjxoFormItems items;
  size_t start = 0;
  while (start <= aText.size()) {
    size_t end = aText.find('&', start);
    if (end == std::string_view::npos) end = aText.size();
    const std::string_view item = aText.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        items.emplace_back(jxoDecodeFormValue(item), std::string());
      else
        items.emplace_back(jxoDecodeFormValue(item.substr(0, eq)), jxoDecodeFormValue(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return items;
}

std::string jxoFormValue(const TjxoFormItems& aItems, std::string_view aName) {
  // The first match wins, without regard to letter case. A missing name and an empty value give
  // the same result.
  for (const auto& [name, value] : aItems)
    if (jxo::plat::SameText(name, aName)) return value;
  return {};
}

std::string jxoFormItem(std::string_view aName, std::string_view aValue) {
  return jxoEncodeQueryValue(aName) + "=" + jxoEncodeQueryValue(aValue);
}
