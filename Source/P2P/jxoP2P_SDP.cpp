/*
 * Writes a peer's session description and reads one back. On the writing side, AsString() draws on
 * getters that make their random values once and keep them, so one object gives the same text from
 * call to call while its fields are unchanged. On the reading side, SetSDP() stores a text and
 * runs jxoSDP_ReadValue() over it once for each value it needs.
 */
#include "jxoP2P_SDP.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace {

// A character drawn uniformly from [aFirst, aFirst + aCount) with RAND_bytes,
// rejecting the biased tail of the byte range.
std::string RandomChars(size_t aLength, char aFirst, unsigned aCount) {
  // aCount has to be from 1 to 256. For 26 letters the limit is 256 - 22 = 234: bytes 234 to 255
  // are skipped, since they would make the first 22 letters likelier than the rest.
  const unsigned limit = 256 - (256 % aCount);
  std::string out;
  out.reserve(aLength);
  while (out.size() < aLength) {
    unsigned char buf[32];
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("RAND_bytes failed");
    for (unsigned char b : buf) {
      if (b >= limit) continue;
      out += static_cast<char>(aFirst + b % aCount);
      if (out.size() == aLength) break;
    }
  }
  return out;
}

const char* const kBreak = "\\r\\n";

}  // namespace

std::string jxoSDP_SetupName(TjxoSDPSetup aSetup) {
  switch (aSetup) {
    case sdpstActive: return "active";
    case sdpstPassive: return "passive";
    default: return "actpass";
  }
}

const std::string& TjxoSDP_Session::Id() {
  // Without zeros there is no leading zero, and 19 digits still fit an unsigned 64-bit number.
  if (FId.empty()) FId = RandomChars(19, '1', 9);
  return FId;
}

std::string TjxoSDP_Session::AsString() {
  return "- " + Id() + " " + std::to_string(FVersion) + " " + FNetworkType + " " + FIPType + " " + FIPAddress;
}

const std::string& TjxoSDP_Base::Fingerprint() {
  if (FFingerprint.empty()) {
    std::string letters = RandomChars(64, 'A', 26);
    // Adds a colon before each pair but the first: 64 letters become 32 pairs with 31 colons, 95
    // characters.
    for (size_t i = 0; i < 64; i += 2) {
      if (i) FFingerprint += ':';
      FFingerprint.append(letters, i, 2);
    }
  }
  return FFingerprint;
}

const std::string& TjxoSDP_Base::ICE_Pwd() {
  if (FICE_Pwd.empty()) FICE_Pwd = RandomChars(24, 'a', 26);
  return FICE_Pwd;
}

const std::string& TjxoSDP_Base::ICE_Ufrag() {
  if (FICE_Ufrag.empty()) FICE_Ufrag = RandomChars(4, 'a', 26);
  return FICE_Ufrag;
}

TjxoSDP_Session& TjxoSDP_Base::Session() {
  if (!FSession) FSession = std::make_unique<TjxoSDP_Session>();
  return *FSession;
}

std::string TjxoSDP_Base::AsString() {
  std::string s = "v=0";
  s += kBreak;
  s += "o=" + Session().AsString();
  s += kBreak;
  s += "a=ice-ufrag:" + ICE_Ufrag();
  s += kBreak;
  s += "a=ice-pwd:" + ICE_Pwd();
  s += kBreak;
  s += "a=fingerprint:sha-256 " + Fingerprint();
  s += kBreak;
  s += "a=ice-options:" + FICE_Options;
  s += kBreak;
  s += "a=setup:" + jxoSDP_SetupName(FSetup);
  s += kBreak;
  s += "a=max-message-size:" + std::to_string(FMaxMessageSize);
  s += kBreak;
  return s;
}

std::string jxoSDP_ReadValue(const std::string& aText, const std::string& aPrefix) {
  std::string text;
  text.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    // A backslash before any other character, or at the end of the text, is kept as it is.
    if (aText[i] == '\\' && i + 1 < aText.size() && (aText[i + 1] == 'r' || aText[i + 1] == 'n')) {
      text += aText[i + 1] == 'r' ? '\r' : '\n';
      ++i;
    } else {
      text += aText[i];
    }
  }
  std::string result;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, aPrefix.size(), aPrefix) == 0 && end - start >= aPrefix.size())
      result = text.substr(start + aPrefix.size(), end - start - aPrefix.size());
    if (end >= text.size()) break;
    // CR followed by LF counts as one break, so the next line starts 2 characters on; a lone CR or
    // LF moves it by 1.
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return result;
}

void TjxoICE_RTCSessionDescription::SetSDP(const std::string& aText) {
  FSDP = aText;
  // A value whose line is absent is read as empty, so nothing of an earlier description stays
  // behind.
  DoReadICEPassword();
  DoReadICEOptions();
  DoReadICEUfrag();
  DoReadFingerprint();
}

void TjxoICE_RTCSessionDescription::DoReadICEPassword() { FICE_Password = jxoSDP_ReadValue(FSDP, "a=ice-pwd:"); }
void TjxoICE_RTCSessionDescription::DoReadICEOptions() { FICE_Options = jxoSDP_ReadValue(FSDP, "a=ice-options:"); }
void TjxoICE_RTCSessionDescription::DoReadICEUfrag() { FICE_Ufrag = jxoSDP_ReadValue(FSDP, "a=ice-ufrag:"); }
// The value keeps the hash name in front, as in "sha-256 AB:CD", unlike
// TjxoSDP_Base::Fingerprint().
void TjxoICE_RTCSessionDescription::DoReadFingerprint() {
  FFingerprint = jxoSDP_ReadValue(FSDP, "a=fingerprint:");
}
