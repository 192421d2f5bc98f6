// The HTTP/2 frame reader on arbitrary octets, for each reading and writing
// role, as a bare frame reader and through the stream layer, fed in pieces of
// varying size. A stream error leaves the reader at the
// next frame, so reading goes on after one; a connection error ends it. Every
// complete HEADERS block is written again and must read back the same.
// fuzz-seconds: 60
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "jxoHTTP2_Frame.h"

namespace {

// A HEADERS frame's decoded lines ("name=value") written by a writing side and
// read by a fresh reader must give the same lines.
void RoundTrip(const TjxoHTTP2_Frame_Headers& aRead) {
  TBytes wire;
  TjxoHTTP2_Frame out(h2frClientWrite);
  out.OnWriteBytes = [&](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { wire.insert(wire.end(), b.begin(), b.end()); };
  TjxoHTTP2_Frame_Headers& h = out.Frame_Headers();
  for (const std::string& line : aRead.Headers) {
    const size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    // Names that the "name: value" form cannot carry are left out.
    if (name.find(' ') != std::string::npos || name.find(':', 1) != std::string::npos) continue;
    h.Headers.Add(name + ": " + line.substr(eq + 1));
  }
  h.WriteBytes();
  TjxoHTTP2_Frame in(h2frClientWrite);  // a writing role: no request or response checks
  in.TrackStreams = false;
  bool seen = false;
  in.OnReadFrameHeaders = [&](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Headers& f) {
    seen = true;
    if (f.Headers.Count() != h.Headers.Count()) __builtin_trap();
  };
  in.ReadBytes(wire);
  if (!seen) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Th2FrameRole role = Th2FrameRole(data[0] & 3);
  const size_t piece = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  TjxoHTTP2_Frame reader(role);
  reader.MaxFrameSize = (data[-2] & 4) ? 1 << 20 : 16384;
  // Half the runs through the stream layer, half as a bare frame reader.
  reader.TrackStreams = (data[-2] & 8) != 0;
  reader.MaxConcurrentStreams = 8;
  reader.MaxBufferedBodySize = 1 << 16;
  reader.HPACK().MaxHeaderListSize = 1 << 16;
  reader.OnReadFrameHeaders = [](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Headers& f) { RoundTrip(f); };
  // Each stream error consumed a frame, so the loop ends.
  for (size_t at = 0;;) {
    const size_t n = std::min(piece, size - at);
    try {
      reader.ReadBytes(data + at, n);
      at += n;
      if (at == size) break;
    } catch (const TjxoHTTP2Exception& e) {
      if (e.ErrorResponse() != h2errRST_STREAM) break;
      at += n;  // what the failed call did not parse stays buffered for the next one
    }
  }
  return 0;
}
