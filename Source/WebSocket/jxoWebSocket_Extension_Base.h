#pragma once
// What the two compression extensions share: their settings and negotiated
// state (TjxoWSExtension_Base), the raw-deflate steps over zlib, and the
// parsing of a Sec-WebSocket-Extensions value.
//
// Every message is compressed with a new raw deflate stream whose preset
// dictionary is the plaintext already sent in that direction, and inflated
// with a new raw inflate stream whose dictionary is the plaintext already
// received; so a peer that keeps one stream per direction (context takeover)
// reads what we write and we read what it writes. The compressed form of a
// message ends without the sync flush's 00 00 FF FF.
//
// Threads and lifetime: an extension object belongs to one connection (or is
// a component's settings). The compressing side is called by the frame
// writer under the connection's main lock, the inflating side by the reading
// thread only; the two share nothing but the settings fixed by negotiation.
// zlib's work areas exist only while a message is compressed or inflated.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jxoBase_Types.h"
#include "jxoPlatform_Streams.h"

// A zlib failure: "ZLib Error (%d)" with zlib's result code.
class TjxoZLibError : public std::runtime_error {
 public:
  explicit TjxoZLibError(int aCode);
  int Code() const { return FCode; }

 private:
  int FCode;
};

// "Invalid Value for WindowBits %d": a window size outside 8 to 15 (or, from
// a peer, a value that is no number).
class TjxoWSWindowBitsError : public std::runtime_error {
 public:
  explicit TjxoWSWindowBitsError(int aValue);
  explicit TjxoWSWindowBitsError(const std::string& aValue);
};

// The last plaintext bytes of one direction: the preset dictionary of that
// direction's next message. Only the window (1 << aWindowBits bytes) can be
// referred to, so no more is kept.
class TjxoWSHistory {
 public:
  void Append(const uint8_t* aData, size_t aSize, int aWindowBits);
  const uint8_t* Data() const { return FBytes.data(); }
  size_t Size() const { return FBytes.size(); }
  bool Empty() const { return FBytes.empty(); }

 private:
  std::vector<uint8_t> FBytes;
};

// How one direction of an extension compresses or inflates.
struct TjxoWSDeflateParams {
  int Level = 1;
  int MemLevel = 9;
  int WindowBits = 15;
  bool TakeOver = true;  // the history is the dictionary
};

// The raw inflate of one compressed message (or one frame), fed piece by piece.
class TjxoWSInflater {
 public:
  TjxoWSInflater(int aWindowBits, const TjxoWSHistory* aDictionary);
  ~TjxoWSInflater();
  TjxoWSInflater(const TjxoWSInflater&) = delete;
  TjxoWSInflater& operator=(const TjxoWSInflater&) = delete;
  // Appends the plaintext of these bytes to aOut; aLast adds the stream's end
  // (00 00 FF FF and an empty final block). False when aOut would grow past
  // aMaxSize. Raises TjxoZLibError on corrupt data.
  bool Feed(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut, uint64_t aMaxSize);

 private:
  bool Run(const uint8_t* aData, size_t aSize, jxo::plat::MemoryStream& aOut, uint64_t aMaxSize);
  struct State;
  std::unique_ptr<State> FState;
  bool FEnded = false;
};

// aPlain compressed with a new raw deflate stream (the history as dictionary
// when aParams.TakeOver), without the trailing 00 00 FF FF 03 00.
std::vector<uint8_t> jxoWSDeflate(const uint8_t* aPlain, size_t aSize, const TjxoWSDeflateParams& aParams,
                                  const TjxoWSHistory& aHistory);

// One element of a Sec-WebSocket-Extensions value: "name; a=1; b".
struct TjxoWSExtensionParam {
  std::string Name;
  std::optional<std::string> Value;  // quotes removed
};
struct TjxoWSExtensionOffer {
  std::string Name;
  std::vector<TjxoWSExtensionParam> Params;
};
// Split at "," and ";", names and values trimmed.
std::vector<TjxoWSExtensionOffer> jxoWSParseExtensions(std::string_view aHeader);
// A window size of an offer or answer: a decimal 8 to 15, else nothing.
std::optional<int> jxoWSWindowBits(const std::optional<std::string>& aValue);

class TjxoWSExtension_Base {
 public:
  TjxoWSExtension_Base() = default;
  virtual ~TjxoWSExtension_Base();
  TjxoWSExtension_Base(const TjxoWSExtension_Base&) = delete;
  TjxoWSExtension_Base& operator=(const TjxoWSExtension_Base&) = delete;

  // Negotiated on this connection.
  bool Active = false;
  // Offered (client) or accepted (server) at all.
  bool Enabled = false;
  TwsApplicationMode Mode = appNone;

  // "Sec-WebSocket-Extensions: " and this side's offer or answer.
  virtual std::string GetHeaderExtension();
  // Whether aOffer names this extension and is accepted (server), or whether
  // the answer names it (client); settles the negotiated parameters.
  virtual bool DecodeExtension(const TjxoWSExtensionOffer& aOffer) { (void)aOffer; return false; }
  virtual std::string GetName() const = 0;
  // RSV1 of a data frame.
  void DecodeHeader(uint8_t aByte) { FMessageCompressed = (aByte & 0x40) != 0; }
  static uint8_t EncodeHeader(uint8_t aByte) { return uint8_t(aByte | 0x40); }
  bool MessageCompressed() const { return FMessageCompressed; }

  // A whole message compressed in place (position 0 after); False when it
  // stays as it is (empty, or a window zlib cannot compress with).
  bool DeflateFrame(jxo::plat::MemoryStream& aStream);
  // The next compressed piece of the message being received (see
  // TjxoWSExtensionSet::ReadFrame).
  bool InflateFrame(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                    uint64_t aMaxSize);

 protected:
  void AssignBase(const TjxoWSExtension_Base& aSource) { Enabled = aSource.Enabled; }
  virtual TjxoWSDeflateParams DeflateParams() const = 0;
  virtual TjxoWSDeflateParams InflateParams() const = 0;

  std::string FHeaderExtension;
  bool FMessageCompressed = false;

 private:
  TjxoWSHistory FDefStream, FInfStream;
  std::unique_ptr<TjxoWSInflater> FInflater;  // the message being received
};
