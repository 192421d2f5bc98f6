#pragma once
// Raw frames for the reader, and a reader that logs every frame it delivers
// as one line, so a test compares what was read as text.
#include <initializer_list>
#include <string>
#include <vector>

#include "h2_test_util.h"
#include "jxoHTTP2_Frame.h"

namespace h2test {

// A frame as it travels: 9-octet header (the reserved bit from aStream) and payload.
inline TBytes Frame(uint8_t aType, uint8_t aFlags, uint32_t aStream, const TBytes& aPayload = {}) {
  const size_t n = aPayload.size();
  TBytes out = {uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), aType, aFlags,
                uint8_t(aStream >> 24), uint8_t(aStream >> 16), uint8_t(aStream >> 8), uint8_t(aStream)};
  out.insert(out.end(), aPayload.begin(), aPayload.end());
  return out;
}

inline TBytes Cat(std::initializer_list<TBytes> aParts) {
  TBytes out;
  for (const TBytes& p : aParts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline TBytes U32(uint32_t aValue) {
  return {uint8_t(aValue >> 24), uint8_t(aValue >> 16), uint8_t(aValue >> 8), uint8_t(aValue)};
}

// A header block of "name: value" lines from aEncoder.
inline TBytes Block(TjxoHTTP2_HPACK& aEncoder, std::initializer_list<const char*> aLines) {
  jxo::plat::StringList lines;
  for (const char* l : aLines) lines.Add(l);
  TBytes block;
  aEncoder.EncodeHeaderBlock(lines, block);
  return block;
}

inline std::string Joined(const jxo::plat::StringList& aLines) {
  std::string out;
  for (const std::string& l : aLines) out += (out.empty() ? "" : "|") + l;
  return out;
}

// A reading TjxoHTTP2_Frame whose events append one line per frame to Log;
// a bare frame reader unless aTrackStreams.
class LoggingReader {
 public:
  explicit LoggingReader(Th2FrameRole aRole = h2frServerRead, bool aTrackStreams = false) : F(aRole) {
    F.TrackStreams = aTrackStreams;
    F.OnReadFrameData = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data& f) {
      Add("DATA", f, "end=" + B(f.EndStream) + " pad=" + std::to_string(f.PadLength) + " " + f.DataString());
    };
    F.OnReadFrameHeaders = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Headers& f) {
      Add("HEADERS", f, "end=" + B(f.EndStream) + " dep=" + std::to_string(f.StreamDependency) + " w=" +
                            std::to_string(f.Weight) + " " + Joined(f.Headers));
    };
    F.OnReadFramePriority = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Priority& f) {
      Add("PRIORITY", f, "dep=" + std::to_string(f.StreamDependency) + " w=" + std::to_string(f.Weight));
    };
    F.OnReadFrameRSTStream = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_RSTStream& f) {
      Add("RST_STREAM", f, "code=" + std::to_string(f.ErrorCode));
    };
    F.OnReadFrameSettings = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Settings& f) {
      Add("SETTINGS", f, "ack=" + B(f.ACK) + " " + ToHex(f.Entries()));
    };
    F.OnReadFramePushPromise = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_PushPromise& f) {
      Add("PUSH_PROMISE", f, "promised=" + std::to_string(f.PromisedStreamid) + " " + Joined(f.Headers));
    };
    F.OnReadFramePing = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Ping& f) {
      Add("PING", f, "ack=" + B(f.ACK) + " " + ToHex(f.PayLoad));
    };
    F.OnReadFrameGoAway = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_GoAway& f) {
      Add("GOAWAY", f, "last=" + std::to_string(f.LastStreamid) + " code=" + std::to_string(f.ErrorCode) + " " +
                           f.AdditionalDebugData);
    };
    F.OnReadFrameWindowUpdate = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_WindowUpdate& f) {
      Add("WINDOW_UPDATE", f, "inc=" + std::to_string(f.WindowSizeIncrement));
    };
    F.OnReadFrameContinuation = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Continuation& f) {
      Add("CONTINUATION", f, "end=" + B(f.EndHeaders));
    };
  }

  // Feeds aBytes in pieces of aPiece octets (0: whole).
  void Feed(const TBytes& aBytes, size_t aPiece = 0) {
    if (aPiece == 0) aPiece = aBytes.size() + 1;
    for (size_t at = 0; at < aBytes.size(); at += aPiece)
      F.ReadBytes(aBytes.data() + at, std::min(aPiece, aBytes.size() - at));
    if (aBytes.empty()) F.ReadBytes(nullptr, 0);
  }

  TjxoHTTP2_Frame F;
  std::vector<std::string> Log;

 private:
  static std::string B(bool b) { return b ? "1" : "0"; }
  void Add(const char* aType, const TjxoHTTP2_Frame_Base& f, const std::string& aRest) {
    Log.push_back(std::string(aType) + " s=" + std::to_string(f.StreamIdentifier) + " " + aRest);
  }
};

}  // namespace h2test

namespace h2test {

// What a frame object or a TjxoHTTP2_Frame hands to OnWriteBytes, call by call.
struct WriteLog {
  std::vector<TBytes> calls;

  TjxoHTTP2WriteBytesEvent Sink() {
    return [this](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { calls.emplace_back(b.begin(), b.end()); };
  }
  TBytes All() const {
    TBytes out;
    for (const TBytes& c : calls) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
  // The frames of one call as "type/flags/stream/length".
  std::vector<std::string> Frames(size_t aCall) const {
    std::vector<std::string> out;
    const TBytes& b = calls.at(aCall);
    for (size_t at = 0; at + 9 <= b.size();) {
      const size_t n = size_t(b[at]) << 16 | size_t(b[at + 1]) << 8 | b[at + 2];
      const uint32_t stream = uint32_t(b[at + 5]) << 24 | uint32_t(b[at + 6]) << 16 | uint32_t(b[at + 7]) << 8 | b[at + 8];
      out.push_back(std::to_string(b[at + 3]) + "/" + std::to_string(b[at + 4]) + "/" + std::to_string(stream) + "/" +
                    std::to_string(n));
      at += 9 + n;
    }
    return out;
  }
};

}  // namespace h2test
