#pragma once
// The byte-level pieces of RFC 6455 framing that the connection engine is built
// from: opcodes, frame headers, masking and UTF-8 validation. They hold no
// connection state, so the reader, the writer, the benchmarks and the fuzz
// target share them.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "jxoBase_Types.h"

// Protocol, framing and handshake errors of the WebSocket engine.
class TjxoWSException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wire value of an opcode (opNone is written as 0).
uint8_t jxoOpcodeToWire(TOpcode aOpCode);
// The opcode of a wire value; opNone for a value no frame may carry.
TOpcode jxoWireToOpcode(uint8_t aValue);
inline bool jxoIsControlOpCode(TOpcode aOpCode) {
  return aOpCode == opClose || aOpCode == opPing || aOpCode == opPong;
}
// "continuation", "text", ... as the traffic logs write them.
const char* jxoOpcodeName(TOpcode aOpCode);

// Longest header: 2 bytes, 8 length bytes, 4 key bytes.
constexpr size_t kjxoWSMaxHeaderSize = 14;

// Writes a frame header into out and returns its size. aFirstByte holds FIN,
// RSV and opcode; the length takes the shortest form; aKey (4 bytes) follows
// when not null and sets the mask bit.
size_t jxoWSBuildFrameHeader(uint8_t* out, uint8_t aFirstByte, uint64_t aLength, const uint8_t* aKey);

// A frame header as it stands on the wire.
struct TjxoWSFrameHeader {
  uint8_t First = 0;       // FIN, RSV and opcode
  uint8_t LengthCode = 0;  // the 7-bit length field: the length, or 126 / 127 for the longer forms
  bool Masked = false;
  uint64_t Length = 0;
  uint8_t Key[4] = {0, 0, 0, 0};
  bool Fin() const { return (First & 0x80) != 0; }
  uint8_t Rsv() const { return First & 0x70; }
  uint8_t OpCode() const { return First & 0x0F; }
};

// Takes a whole header from the front of data without judging it: its size,
// or 0 while the buffered bytes do not hold all of it yet.
size_t jxoWSParseFrameHeader(const uint8_t* data, size_t size, TjxoWSFrameHeader& aHeader);

// XORs data with the 4-byte key, starting at key byte aKeyIndex (0..3), so a
// payload can be unmasked piece by piece. Returns the key index after the data.
size_t jxoWSMask(uint8_t* data, size_t size, const uint8_t* aKey, size_t aKeyIndex = 0);
// As jxoWSMask, writing the masked bytes of src to dst (which may equal src).
size_t jxoWSMaskCopy(uint8_t* dst, const uint8_t* src, size_t size, const uint8_t* aKey, size_t aKeyIndex = 0);

// Four unpredictable key bytes (RAND_bytes), full 0..255 range.
void jxoWSNewMaskKey(uint8_t* aKey);

// Incremental UTF-8 check (RFC 3629: no overlongs, no surrogates, nothing past
// U+10FFFF); input may arrive in pieces cut anywhere.
class TjxoUTF8Validator {
 public:
  // False once the bytes seen so far can no longer be valid UTF-8.
  bool Feed(const uint8_t* data, size_t size);
  // The input ended: True when valid and no sequence is left open. A lone 0xF4
  // as the very last byte is accepted, as the system always did.
  bool Finish() const;
  void Reset() { need_ = 0; lo_ = 0x80; hi_ = 0xBF; bad_ = false; lastLeadF4_ = false; }
  bool Failed() const { return bad_; }

 private:
  uint8_t need_ = 0;               // continuation bytes still expected
  uint8_t lo_ = 0x80, hi_ = 0xBF;  // allowed range of the next continuation byte
  bool bad_ = false;
  bool lastLeadF4_ = false;        // the open sequence is just a 0xF4 lead
};

// Whole-buffer form of the check, with the same lone-0xF4 rule.
bool jxoIsValidUTF8(const uint8_t* data, size_t size);
// The bytes as text: unchanged when valid, otherwise every invalid sequence
// becomes U+FFFD, so malformed input never travels on as UTF-8 text.
std::string jxoUTF8Sanitize(const uint8_t* data, size_t size);
