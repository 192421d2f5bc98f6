#pragma once
// Splits a URI into the parts the library asks for: protocol, user, password,
// host, port, path (up to and with its last "/"), document, parameters (after
// "?", without it) and bookmark (after "#"). Nothing is percent-decoded.
#include <string>
#include <string_view>

namespace jxo::plat {

struct Uri {
  std::string Protocol;
  std::string Username;
  std::string Password;
  std::string Host;  // an IPv6 literal without its brackets
  std::string Port;  // as written; empty when absent
  std::string Path;
  std::string Document;
  std::string Params;
  std::string Bookmark;
  bool IPv6 = false;

  // Never raises: a text without "scheme://" is taken as path, document and
  // parameters only. With a host and no path, Path is "/".
  static Uri Parse(std::string_view uri);
};

}  // namespace jxo::plat
