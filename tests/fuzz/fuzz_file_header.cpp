// File transfer frames from a peer: the frame and header readers never crash
// nor take more than is there, a header read writes back to one that reads
// the same, a bare name never names a folder, and the receiving server takes
// any frame (with no save folder, so nothing reaches the disk).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_Files_Server.h"

namespace {
bool Same(const TjxoWSMessageFile& a, const TjxoWSMessageFile& b) {
  return a.Id == b.Id && a.FileId == b.FileId && a.FileName == b.FileName && a.FileSize == b.FileSize &&
         a.FilePosition == b.FilePosition && a.BufferSize == b.BufferSize && a.Data == b.Data &&
         a.Streaming == b.Streaming && a.QoS == b.QoS && a.Method == b.Method && a.Text == b.Text &&
         a.Channel == b.Channel;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* server = new TjxoWSProtocol_Files_Server();
  static auto connection = std::make_shared<TjxoWSConnection_Memory>();
  const std::string frame(reinterpret_cast<const char*>(data), size);

  std::string header, chunk;
  if (jxoReadFileFrame(frame, header, chunk)) {
    if (10 + header.size() + chunk.size() != frame.size()) std::abort();
    TjxoWSMessageFile m;
    try {
      m.Read(header);
      TjxoWSMessageFile again;
      again.Read(m.Write());
      if (!Same(m, again)) std::abort();
    } catch (const TjxoWSMessageException&) {
    }
  }
  const std::string bare = jxoBareFileName(frame);
  if (!bare.empty() && (bare.find_first_of("/\\") != std::string::npos || bare == "." || bare == ".." ||
                        bare.size() > 255))
    std::abort();

  jxo::plat::MemoryStream stream(frame);
  server->DoNotifyBinary(connection, stream);
  if (server->ReceivedCount() != 0) std::abort();
  connection->TakeOutput();
  return 0;
}
