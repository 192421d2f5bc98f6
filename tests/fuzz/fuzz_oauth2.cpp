// The OAuth2 services on arbitrary requests (first line the request line,
// the rest the body), and the form codec on arbitrary text: nothing raises,
// and every value survives encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jxoHTTP_Classes.h"
#include "jxoHTTP_OAuth2_Server.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Services {
  TjxoHTTPComponentServer_OAuth2 oauth;
  TjxoHTTPComponentServer_OAuth2_Provider login;
  Services() {
    std::string id, secret;
    oauth.RegisterApp("app", "https://app.example/cb", id, secret);
    oauth.OnOAuth2Authentication = [](TjxoWSConnection*, TjxoHTTPOAuth2Request*, const std::string& aUser,
                                      const std::string&, bool& Authenticated) { Authenticated = aUser == "u"; };
    login.RegisterProvider("p", "c", "s", "https://127.0.0.1:1/a", "https://127.0.0.1:1/t", "read", "/login",
                           "http://127.0.0.1/cb");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept, so what one input leaves in the services is there for the
  // next.
  static Services s;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : jxoParseFormItems(text)) {
    Check(jxoDecodeFormValue(jxoEncodeQueryValue(value)) == value);
    // A separator inside a value must be escaped: a raw & in "a&b" would split the item and give a
    // count of 2.
    Check(jxoParseFormItems(jxoFormItem(name.empty() ? "n" : name, value)).size() == 1);
  }
  const size_t eol = text.find('\n');
  jxo::plat::StringList headers;
  headers.Add(std::string(text.substr(0, eol)));
  // Without an LF, eol is npos: the request line takes the whole text, and npos + 1 would wrap to
  // 0 and make it the body too.
  const std::string body(eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1));
  // Nothing here catches, so an exception from a service ends the run.
  s.oauth.DoProcessHTTP(nullptr, headers, body);
  s.login.DoProcessHTTP(nullptr, headers, body);
  s.oauth.IsOAuth2TokenValid(nullptr, body);
  return 0;
}
