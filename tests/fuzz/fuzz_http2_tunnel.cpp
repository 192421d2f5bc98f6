// The client side of an extended CONNECT tunnel on arbitrary server octets,
// fed in pieces of varying size: the request goes out when it is due, data
// is written and consumed once the tunnel is open. Whatever the input, what
// the client writes must read back as whole, valid frames, and after a
// failure it reads and writes nothing more.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "jxoHTTP2_ClientConnection.h"

namespace {

void CheckOutput(TjxoHTTP2_ClientConnection& aTunnel, TjxoHTTP2_Frame& aReader) {
  TBytes out;
  aTunnel.TakeOutput(out);
  aReader.ReadBytes(out);  // raises (and so fails the run) on a frame this side should never write
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  ++data;
  --size;
  TjxoHTTP2_ClientConnection tunnel;
  tunnel.MaxQueuedBytes = 1 << 16;
  TjxoHTTP2_Frame reader(h2frServerWrite);  // a writing role: no request checks
  reader.TrackStreams = false;
  tunnel.Start();
  TBytes preface;
  tunnel.TakeOutput(preface);
  reader.ReadBytes(preface.data() + 24, preface.size() - 24);
  for (size_t at = 0; at < size;) {
    const size_t n = std::min(piece, size - at);
    try {
      tunnel.ReadBytes(data + at, n);
    } catch (const TjxoHTTP2Exception&) {
      CheckOutput(tunnel, reader);
      tunnel.ReadBytes(data, size);
      TBytes after;
      tunnel.TakeOutput(after);
      if (!after.empty()) __builtin_trap();
      return 0;
    }
    at += n;
    if (tunnel.RequestDue()) {
      jxo::plat::StringList lines;
      lines.Add(":method: CONNECT");
      lines.Add(":protocol: websocket");
      tunnel.WriteRequest(lines);
    }
    if (tunnel.Opened()) {
      tunnel.Consume(n);
      try {
        tunnel.WriteData(data + at - n, n);
      } catch (const jxo::plat::Exception&) {
        // The queue is full: the server's window stays closed.
      }
    }
    CheckOutput(tunnel, reader);
  }
  return 0;
}
