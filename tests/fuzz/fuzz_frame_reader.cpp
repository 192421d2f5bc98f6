// The frame reader on arbitrary bytes: RFC 6455 (server and client side, every
// fragment mode), Hixie-76 and raw TCP scanning, fed in pieces of varying size.
// Two leading bytes pick the settings and the piece size.
// fuzz-seconds: 60
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "jxoWebSocket_Connection_Memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t cfg = data[0];
  const size_t chunk = 1 + data[1] % 64;
  data += 2;
  size -= 2;

  TjxoWSConnection_Memory conn;
  conn.ValidateUTF8 = cfg & 0x01;
  conn.FragmentedMessages = TwsFragmentedMessages((cfg >> 1) % 3);
  conn.RaiseDisconnectExceptions = (cfg & 0x08) != 0;
  conn.MaxMessageSize = 1 << 16;
  conn.ReadBufferSize = (cfg & 0x10) ? 7 : 16384;
  const bool maskRequired = (cfg & 0x20) != 0;
  switch (cfg >> 6) {
    case 1:
      conn.Specification = spHixie76;
      conn.SetTransport(trpHixie76);
      break;
    case 2:
      conn.SetTransport(trpTCP);
      conn.AddTCPEndOfFrame('\r');
      conn.AddTCPEndOfFrame('\n');
      conn.SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer(size % 3));
      break;
    default:
      break;
  }
  size_t events = 0;
  conn.SetOnMessage([&](TjxoWSConnection*, const std::string& t) { events += t.size(); });
  conn.SetOnBinary([&](TjxoWSConnection*, jxo::plat::MemoryStream& s) { events += size_t(s.Size()); });
  conn.SetOnFragmented([&](TjxoWSConnection*, jxo::plat::MemoryStream& s, TOpcode, bool) {
    events += size_t(s.Size());
  });
  try {
    conn.FeedAndRead(std::string_view(reinterpret_cast<const char*>(data), size), chunk, maskRequired);
  } catch (const TjxoWSException&) {
    // A protocol error ends the connection; that is a normal outcome here.
  }
  conn.TakeOutput();
  return 0;
}
