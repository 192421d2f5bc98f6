/*
 * Splits a URI text into its parts by narrowing a view of it. Parse first takes the scheme and
 * authority off the front, provided IsSchemeText accepts what stands before "://", then cuts the
 * remainder from its end: bookmark, parameters, document. The views borrow the caller's text; the
 * parts are copied into the result.
 */
#include "jxoPlatform_URI.h"

#include <cctype>

namespace jxo::plat {

namespace {

bool IsSchemeText(std::string_view s) {
  // The casts are needed because the cctype calls are undefined for negative char values.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

Uri Uri::Parse(std::string_view uri) {
  Uri u;
  std::string_view rest = uri;
  bool hasAuthority = false;
  size_t p = rest.find("://");
  if (p != std::string_view::npos && IsSchemeText(rest.substr(0, p))) {
    u.Protocol = rest.substr(0, p);
    rest.remove_prefix(p + 3);
    hasAuthority = true;
    size_t end = rest.find_first_of("/?#");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    // The last "@" counts: "u:p@q@h" gives password "p@q" and host "h".
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view user = auth.substr(0, at);
      auth.remove_prefix(at + 1);
      size_t c = user.find(':');
      u.Username = user.substr(0, c);
      if (c != std::string_view::npos) u.Password = user.substr(c + 1);
    }
    if (!auth.empty() && auth[0] == '[') {
      size_t close = auth.find(']');
      if (close != std::string_view::npos) {
        u.IPv6 = true;
        u.Host = auth.substr(1, close - 1);
        std::string_view after = auth.substr(close + 1);
        if (!after.empty() && after[0] == ':') u.Port = after.substr(1);
      } else {
        u.Host = auth;  // no closing bracket: keep the text as it stands
      }
    } else {
      size_t c = auth.find(':');
      u.Host = auth.substr(0, c);
      if (c != std::string_view::npos) u.Port = auth.substr(c + 1);
    }
  }

  // The order matters: a "?" after "#" belongs to the bookmark, and a "/" after "?" must not move
  // the end of Path.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.Bookmark = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.Params = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.rfind('/');
  if (slash != std::string_view::npos) {
    u.Path = rest.substr(0, slash + 1);
    u.Document = rest.substr(slash + 1);
  } else {
    u.Document = rest;
  }
  if (hasAuthority && u.Path.empty()) u.Path = "/";
  return u;
}

}  // namespace jxo::plat
