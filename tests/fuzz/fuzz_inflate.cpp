// The inflater on arbitrary bytes. The first byte picks the agreement (offer
// flags and client window, or deflate-frame); the rest is cut into messages,
// each after a length byte, and inflated as a connection would: refused past
// the limit, zlib errors raised. Every plaintext that comes out is compressed
// by one side and inflated by the other and must come back the same. With
// the first byte's top bit set the bytes go instead to the frame reader of a
// connection with the extension agreed (fragments, control frames, RSV bits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Extensions.h"

namespace {

constexpr uint64_t kLimit = 1 << 16;

std::string Offer(uint8_t aCfg) {
  if (aCfg & 0x40) return "x-webkit-deflate-frame";
  std::string o = "permessage-deflate";
  if (aCfg & 0x01) o += "; server_no_context_takeover";
  if (aCfg & 0x02) o += "; client_no_context_takeover";
  if (aCfg & 0x04) o += "; client_max_window_bits=" + std::to_string(8 + (aCfg >> 3) % 8);
  return o;
}

std::unique_ptr<TjxoWSExtensions> Agreed(TwsApplicationMode aMode, const std::string& aHeader) {
  auto x = std::make_unique<TjxoWSExtensions>();
  x->SetMode(aMode);
  x->PerMessage_Deflate().Enabled = true;
  x->DeflateFrame().Enabled = true;
  x->DecodeExtensions(aHeader);
  return x;
}

// What the server answered, as the client reads it.
std::string Answer(TjxoWSExtensions& aServer) {
  jxo::plat::StringList lines;
  aServer.WriteHeader(lines);
  return lines.Empty() ? std::string() : lines.Items().front().substr(sizeof("Sec-WebSocket-Extensions: ") - 1);
}

void ThroughTheReader(const uint8_t* aData, size_t aSize, const std::string& aOffer) {
  TjxoWSConnection_Memory conn;
  conn.SetExtensionSet(Agreed(appServer, aOffer));
  conn.MaxMessageSize = kLimit;
  conn.ValidateUTF8 = true;
  conn.RaiseDisconnectExceptions = false;
  conn.FragmentedMessages = TwsFragmentedMessages(aSize % 3);
  try {
    conn.FeedAndRead(std::string_view(reinterpret_cast<const char*>(aData), aSize), 13, false);
  } catch (const TjxoWSException&) {
    // A message that does not inflate ends the connection; a normal outcome here.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t cfg = data[0];
  const std::string offer = Offer(cfg);
  if (cfg & 0x80) {
    ThroughTheReader(data + 1, size - 1, offer);
    return 0;
  }
  auto reader = Agreed(appServer, offer), writer = Agreed(appServer, offer);
  auto back = Agreed(appClient, Answer(*writer));
  for (size_t i = 1; i < size;) {
    const size_t n = std::min<size_t>(size - i - 1, size_t(data[i]) * 8);
    jxo::plat::MemoryStream s(std::string_view(reinterpret_cast<const char*>(data + i + 1), n));
    i += 1 + n;
    try {
      if (!reader->ReadStream(s, kLimit)) continue;
    } catch (const TjxoZLibError&) {
      continue;
    }
    const std::string plain = s.ToBytes();
    if (!writer->WriteStream(s)) continue;
    if (!back->ReadStream(s, kLimit) || s.ToBytes() != plain) __builtin_trap();
  }
  return 0;
}
