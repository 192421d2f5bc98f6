#pragma once
// The session description that each peer sends as its offer or answer: only
// the ICE user fragment and password, a fingerprint line, the ICE options,
// the DTLS setup role and the maximum message size; no media lines.
//
// Line breaks in the written text are the four characters backslash, r,
// backslash, n, so a description travels as one line; the reader takes both
// that form and real CR/LF. The ICE password is key material: nothing here
// logs it.
#include <cstdint>
#include <memory>
#include <string>

enum TjxoSDPSetup : uint8_t { sdpstActpass, sdpstActive, sdpstPassive };
enum TjxoICERTCSdpType : uint8_t { sdptOffer, sdptPranswer, sdptAnswer, sdptRollback };

// "actpass", "active", "passive".
std::string jxoSDP_SetupName(TjxoSDPSetup aSetup);

class TjxoSDP_Property {
 public:
  virtual ~TjxoSDP_Property() = default;
  virtual std::string AsString() = 0;
};

// The origin line's fields.
class TjxoSDP_Session : public TjxoSDP_Property {
 public:
  // "- <id> <version> <network type> <IP type> <IP address>".
  std::string AsString() override;
  // 19 digits 1 to 9, made on first use and then kept.
  const std::string& Id();

  std::string FIPAddress = "127.0.0.1";
  std::string FIPType = "IP4";
  std::string FNetworkType = "IN";
  int32_t FVersion = 2;

 private:
  std::string FId;
};

class TjxoSDP_Base {
 public:
  TjxoSDP_Base() = default;
  virtual ~TjxoSDP_Base() = default;
  TjxoSDP_Base(const TjxoSDP_Base&) = delete;
  TjxoSDP_Base& operator=(const TjxoSDP_Base&) = delete;

  std::string AsString();

  // Each made on first use from RAND_bytes: 32 pairs of A-Z joined by ":",
  // 24 letters a-z, 4 letters a-z.
  const std::string& Fingerprint();
  // Puts a real certificate fingerprint (upper-case hex pairs joined by ":")
  // in place of the random one, for peers that check it.
  void SetFingerprint(std::string aValue) { FFingerprint = std::move(aValue); }
  const std::string& ICE_Pwd();
  const std::string& ICE_Ufrag();
  TjxoSDP_Session& Session();

  std::string FICE_Options = "trickle";
  int32_t FMaxMessageSize = 262144;
  TjxoSDPSetup FSetup = sdpstActpass;

 private:
  std::string FFingerprint;
  std::string FICE_Pwd;
  std::string FICE_Ufrag;
  std::unique_ptr<TjxoSDP_Session> FSession;
};

// A description as read: the four ICE lines of a local or remote description.
class TjxoICE_RTCSessionDescription {
 public:
  TjxoICE_RTCSessionDescription() = default;
  virtual ~TjxoICE_RTCSessionDescription() = default;

  // Stores the text and reads password, options, user fragment and
  // fingerprint, in that order.
  void SetSDP(const std::string& aText);
  const std::string& SDP() const { return FSDP; }

  std::string FFingerprint;
  std::string FICE_Options;
  std::string FICE_Password;
  std::string FICE_Ufrag;
  TjxoICERTCSdpType FSDPType = sdptOffer;

 protected:
  virtual void DoReadICEPassword();
  virtual void DoReadICEOptions();
  virtual void DoReadICEUfrag();
  virtual void DoReadFingerprint();

 private:
  std::string FSDP;
};

// The rest of the last line of aText that starts with aPrefix (case-sensitive),
// or empty. "\r" and "\n" as two characters each count as line breaks.
std::string jxoSDP_ReadValue(const std::string& aText, const std::string& aPrefix);
