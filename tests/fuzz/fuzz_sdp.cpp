// Session description text from a remote peer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jxoP2P_SDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TjxoICE_RTCSessionDescription d;
  d.SetSDP(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
