// The server's upgrade handshake on arbitrary request heads: parsing, the
// sub-protocol choice, the origin check and the reply lines (which must never
// carry a line break). The first byte picks the server's protocol list and
// origin masks; the connection has no socket, so the reply write fails late.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "jxoWebSocket_Connection_Server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t cfg = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  TjxoWSConnectionServer conn;
  conn.ReadTimeOut = 0;
  conn.Protocol = (cfg & 1) ? "echo, chat,," : "";
  conn.FServerOriginsAllowed = (cfg & 2) ? "http://*.example.com,?ttp://a*" : "";
  conn.HeadersRequest().SetText(text);
  if (cfg & 4) conn.FRequestRemainder = std::string(text.substr(0, 8));
  conn.SetOnHandshake([](TjxoWSConnection* c) {
    for (const auto& line : c->HeadersResponse())
      if (line.find_first_of("\r\n") != std::string::npos) std::abort();
  });
  try {
    conn.DoHandshake();
  } catch (const std::exception&) {
  }
  (void)conn.GetURL();
  conn.DoProtocolFromURL();
  return 0;
}
