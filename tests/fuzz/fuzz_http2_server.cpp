// The server side of an HTTP/2 connection on arbitrary client octets (after a
// valid SETTINGS frame, so that the input reaches the stream layer): each
// request it raises is answered at once, some with a body, a status or a
// pushed resource, as a server handler would. The octets it sends must read
// back as valid frames whose header blocks decode in order, and its DATA must
// stay within the windows the client gave.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "jxoHTTP2_ServerConnection.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Whole frames no longer than 16384 octets, in a valid order, with header
// blocks that a decoder following the encoder reads (a writing role: no
// checks of what a response must carry).
void CheckFrames(const TBytes& aOut) {
  TjxoHTTP2_Frame reader(h2frClientWrite);
  reader.TrackStreams = false;
  reader.HPACK().SetDynamicTableSizeLimit(UINT32_MAX);
  try {
    reader.ReadBytes(aOut);
  } catch (const TjxoHTTP2Exception&) {
    Check(false);
  }
  Check(reader.BufferedBytes() == 0);
}

// What the client allowed, counted from the frames the server accepted: the
// connection window exactly, each stream's bounded by the largest initial
// window it announced plus that stream's increments.
struct Allowance {
  uint64_t Connection = 65535;
  uint64_t LargestInitial = 65535;
  std::map<uint32_t, uint64_t> Increments;

  void Watch(TjxoHTTP2_Frame& aRead) {
    auto updates = aRead.OnReadFrameWindowUpdate;
    aRead.OnReadFrameWindowUpdate = [this, updates](TjxoHTTP2_Frame& r, TjxoHTTP2_Frame_WindowUpdate& f) {
      updates(r, f);
      (f.StreamIdentifier == 0 ? Connection : Increments[f.StreamIdentifier]) += f.WindowSizeIncrement;
    };
    auto settings = aRead.OnReadFrameSettings;
    aRead.OnReadFrameSettings = [this, settings](TjxoHTTP2_Frame& r, TjxoHTTP2_Frame_Settings& f) {
      settings(r, f);
      if (!f.ACK && f.Carries(TjxoHTTP2_Frame_Settings::kInitialWindowSize))
        LargestInitial = std::max<uint64_t>(LargestInitial, f.InitialWindowSize);
    };
  }
  void CheckData(const TBytes& aOut) const {
    uint64_t total = 0;
    std::map<uint32_t, uint64_t> perStream;
    for (size_t at = 0; at + 9 <= aOut.size();) {
      const size_t length = (size_t(aOut[at]) << 16) | (size_t(aOut[at + 1]) << 8) | aOut[at + 2];
      const uint32_t stream = ((uint32_t(aOut[at + 5]) & 0x7F) << 24) | (uint32_t(aOut[at + 6]) << 16) |
                              (uint32_t(aOut[at + 7]) << 8) | aOut[at + 8];
      if (aOut[at + 3] == 0) {
        total += length;
        perStream[stream] += length;
      }
      at += 9 + length;
    }
    Check(total <= Connection);
    for (const auto& [stream, sent] : perStream) {
      const auto inc = Increments.find(stream);
      Check(sent <= LargestInitial + (inc == Increments.end() ? 0 : inc->second));
    }
  }
};

void Answer(TjxoHTTP2_ServerConnection& aConn, const TjxoHTTP2RequestRecord& aRequest, uint8_t aHow) {
  const uint32_t stream = aRequest.StreamIdentifierPush ? aRequest.StreamIdentifierPush : aRequest.StreamIdentifierRequest;
  aConn.SetCurrentStream(stream);
  switch (aHow % 4) {
    case 0: aConn.WriteHTTP2Status(404, "Not Found", 0); break;
    case 1: aConn.WriteHTTP2Response(std::string(size_t(aHow) * 997, 'x'), "text/plain", {"x-a: 1"}, 0); break;
    case 2:
      if (aRequest.StreamIdentifierRequest) aConn.WriteHTTP2PushPromise("/pushed", "h", 0);
      aConn.WriteHTTP2Response("page", "text/html", {"Connection: close"}, 0);
      break;
    default: aConn.WriteHTTP2Redirect("/elsewhere", {}, 0); break;
  }
  aConn.SetCurrentStream(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 97;
  const uint8_t how = data[1];
  data += 2;
  size -= 2;
  TjxoHTTP2_ServerConnection conn;
  conn.LocalSettings.MaxConcurrentStreams = 8;
  uint64_t now = 0;
  conn.Clock = [&now] { return now; };
  Allowance allowed;
  allowed.Watch(conn.GetHTTP2FrameRead());
  conn.StartHTTP2();
  const uint8_t settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  conn.ReadBytes(settings, sizeof settings);
  TBytes out;
  std::vector<TjxoHTTP2RequestRecord> requests;
  for (size_t at = 0, round = 0; at < size && !conn.GoAwaySent(); at += piece, ++round) {
    now += 10;
    conn.ReadBytes(data + at, std::min(piece, size - at));
    requests = conn.TakeRequests();
    for (const auto& r : requests) Answer(conn, r, uint8_t(how + round));
    conn.RecycleRequests(requests);
    for (const auto& r : conn.TakePushRequests()) Answer(conn, r, uint8_t(how + round));
    if (round % 7 == 3) conn.WriteHTTP2Ping();
  }
  conn.TakeOutput(out);
  CheckFrames(out);
  allowed.CheckData(out);
  return 0;
}
