/*
 * Turns WebSocket frames into byte strings and back, and logs what a connection reports. Frame
 * lays out one frame and ParseFrames walks a string of them, removing the mask, so a test can
 * compare plain payloads in either direction. Hex and ToHex let wire bytes be written and shown as
 * text. Recorder holds an in-memory connection whose handlers append to one shared list, so events
 * keep the order in which they were raised.
 */
#pragma once
// Frame building and parsing for the WebSocket engine tests: an independent
// small codec, so the engine is never checked against itself.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jxoWebSocket_Connection_Memory.h"

namespace wstest {

// Keeps only the hex digits, so spaces and other separators may stand anywhere. A "0x" prefix
// leaves its zero behind: "0x81" becomes the digits 081, giving the byte 08.
inline std::string Hex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  // Digits are taken in pairs; an odd last one is dropped.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the digit table.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

inline std::string Str(const TBytes& b) { return std::string(b.begin(), b.end()); }

// One frame: first byte b0 (FIN/RSV/opcode), payload, masked with key when given.
inline std::string Frame(uint8_t b0, std::string_view payload, const char* key = nullptr) {
  std::string f;
  f.push_back(char(b0));
  const uint8_t m = key ? 0x80 : 0;
  const uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(char(m | n));
  } else if (n <= 0xFFFF) {
    // 126 announces a 16-bit length, high byte first: 300 bytes give 126, 01, 2C.
    f.push_back(char(m | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  } else {
    f.push_back(char(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(char(n >> s));
  }
  if (key) {
    f.append(key, 4);
    // XOR with the repeating four-byte key, the same operation ParseFrames uses to undo it.
    for (size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ key[i % 4]));
  } else {
    f.append(payload);
  }
  return f;
}

inline const char* kKey = "\x37\xfa\x21\x3d";

struct ParsedFrame {
  uint8_t b0 = 0;
  bool masked = false;
  std::string payload;  // unmasked
  bool fin() const { return (b0 & 0x80) != 0; }
  uint8_t opcode() const { return b0 & 0x0F; }
};

// Parses a byte string of whole frames; raises on a truncated one.
inline std::vector<ParsedFrame> ParseFrames(std::string_view s) {
  std::vector<ParsedFrame> out;
  size_t i = 0;
  auto need = [&](size_t n) {
    if (i + n > s.size()) throw std::runtime_error("truncated frame");
  };
  while (i < s.size()) {
    ParsedFrame f;
    need(2);
    f.b0 = uint8_t(s[i]);
    const uint8_t b1 = uint8_t(s[i + 1]);
    i += 2;
    f.masked = (b1 & 0x80) != 0;
    uint64_t n = b1 & 0x7F;
    if (n == 126) {
      need(2);
      // Going through uint8_t stops bytes from 0x80 up being sign-extended into the upper bits of
      // the length.
      n = (uint64_t(uint8_t(s[i])) << 8) | uint8_t(s[i + 1]);
      i += 2;
    } else if (n == 127) {
      need(8);
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | uint8_t(s[i + k]);
      i += 8;
    }
    char key[4] = {0, 0, 0, 0};
    if (f.masked) {
      need(4);
      for (int k = 0; k < 4; ++k) key[k] = s[i + k];
      i += 4;
    }
    need(n);
    f.payload.assign(s.substr(i, n));
    if (f.masked)
      for (size_t k = 0; k < n; ++k) f.payload[k] = char(f.payload[k] ^ key[k % 4]);
    i += n;
    out.push_back(std::move(f));
  }
  return out;
}

// The temporary string lives until the call returns, and payloads are copied out of it.
inline std::vector<ParsedFrame> ParseFrames(const TBytes& b) { return ParseFrames(Str(b)); }

// A connection whose events are written to a log as short texts:
// "msg:<text>", "bin:<hex>", "frag:<opcode>:<0|1>:<text>".
struct Recorder {
  std::shared_ptr<TjxoWSConnection_Memory> conn = std::make_shared<TjxoWSConnection_Memory>();
  std::vector<std::string> events;
  // The handlers capture this, so a Recorder must stay in place: a copy would share the
  // connection, whose events would still go to the original's list.
  Recorder() {
    conn->SetOnMessage([this](TjxoWSConnection*, const std::string& t) { events.push_back("msg:" + t); });
    conn->SetOnBinary([this](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      events.push_back("bin:" + ToHex(s.ToBytes()));
    });
    conn->SetOnFragmented([this](TjxoWSConnection*, jxo::plat::MemoryStream& s, TOpcode op, bool cont) {
      events.push_back("frag:" + std::to_string(int(op)) + ":" + (cont ? "1" : "0") + ":" + s.ToBytes());
    });
  }
};

}  // namespace wstest
