// Candidate text from a remote peer: JSON, "candidate:" prefixes, tokens.
#include <cstddef>
#include <cstdint>
#include <string>

#include "jxoP2P_ICE_Types.h"
#include "jxoPlatform_Exceptions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Random host names must not turn into look-ups on the network.
  jxoICE_ResolveCandidateHostNames = false;
  TjxoICE_Candidate c;
  c.FLocalRemote = iclrRemote;
  try {
    c.Read(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const jxo::plat::ConvertError&) {
    return 0;
  }
  (void)c.CandidateText();
  (void)c.GetID();
  return 0;
}
