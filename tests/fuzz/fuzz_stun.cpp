// Feeds arbitrary datagrams to the STUN reader with every integrity path
// hooked, and re-encodes what it accepted.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "jxoP2P_STUN_Message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  // Pass 0 sets the key hook beside the two password hooks, pass 1 leaves it unset; each pass
  // starts from a fresh message.
  for (int mode = 0; mode < 2; ++mode) {
    TjxoSTUN_Message m;
    if (mode == 0)
      m.OnRequestMessageIntegrityKey = [](TjxoSTUN_Message*, const std::string&, TBytes& key) { key = {'k'}; };
    m.OnRequestMessageIntegrityPassword = [](TjxoSTUN_Message*, const std::string&, const std::string&,
                                             std::string& pw) { pw = "p"; };
    m.OnICEValidateMessageIntegrity = [](TjxoSTUN_Message*, const std::string&, std::string& pw) { pw = "p"; };
    try {
      // A datagram refused by exception is a normal result, and only an accepted one goes on to be
      // encoded.
      m.Read(in);
    } catch (const std::exception&) {
      continue;
    }
    (void)m.Header().TransactionIdText();
    // Encoding may also throw without that counting as a failure.
    try {
      (void)m.EncodeBytes();
    } catch (const std::exception&) {
    }
  }
  return 0;
}
