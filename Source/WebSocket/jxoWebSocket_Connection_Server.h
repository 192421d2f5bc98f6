#pragma once
// The server side of one WebSocket connection: answering the upgrade
// (specification, sub-protocol choice, origin check, extensions, the 101
// reply in RFC 6455 or Hixie-76 form).
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_OnFirstUse.h"
#include "jxoBase_Types.h"
#include "jxoPlatform_NetServer.h"

#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_HandShake_Server.h"

// One connection's credentials. The chain writes them on the connection's own
// thread before the connection is enabled; the verdict may be read anywhere.
class TjxoWSConnectionAuthentication {
 public:
  std::atomic<bool> FAuthenticated{false};
  TwsAuthentication FAuthType = authNone;
  std::string FPassword;
  std::string FUser;
  // Whether a session request's id went into the server's store (it may
  // expire again before the reply goes, which is no reason to refuse it).
  bool FSessionStored = false;
  // A new random GUID on first read, kept.
  std::string GetSessionID();
  void SetSessionID(const std::string& aValue) {
    std::lock_guard g(FLock);
    FSessionID = aValue;
  }

 private:
  std::mutex FLock;
  std::string FSessionID;
};

// A connection's first bytes while they arrive: they stay in the input, and
// each byte is looked at once (the search for the blank line that ends a
// head goes on where it stopped).
struct TjxoWSRequestScan {
  std::string Data;
  size_t Scanned = 0, LineStart = 0, Lines = 0, FirstLineEnd = 0, End = 0;
  bool Checked = false, Valid = true;
  size_t QuietSize = 0;       // bytes seen when the input last grew
  uint64_t QuietSince = 0;    // tick of that growth (0: not yet)
};

// A post whose body is still arriving.
struct TjxoWSPendingPost {
  bool Active = false;
  bool XHR = false;
  size_t HeadLength = 0;
  size_t BodyLength = 0;
  uint64_t Deadline = 0;  // tick
};

// The first entry of the client's sub-protocol offer that aProtocols holds
// (both comma lists, entries trimmed, case-insensitive); empty when the
// client offered none. Raises "Error Protocol: %s not supported.".
std::string jxoSelectProtocol(const std::string& aOffered, const std::string& aProtocols);
// Raises "Origin %s not allowed" when aOriginsAllowed (masks) is set and
// matches none.
void jxoCheckOrigin(const std::string& aOrigin, const std::string& aOriginsAllowed);
// The target of the first GET (else POST) request line, trimmed.
std::string jxoRequestTarget(const jxo::plat::StringList& aHeaders);
// The lines of an RFC 6455 101 reply (without the blank line).
void jxoAddHandshakeRFC6455(jxo::plat::StringList& aLines, const std::string& aProtocol, const std::string& aKey,
                            const std::vector<std::string>& aExtensionLines);

class TjxoWSConnectionServer : public TjxoWSConnection_Indy {
 public:
  TjxoWSConnectionServer() = default;
  ~TjxoWSConnectionServer() override;

  // Answers the upgrade whose head is in HeadersRequest(); raises
  // TjxoWSException with the parse, protocol and origin error texts. Once
  // answered, both heads are packed (references to their lists taken before
  // are void; the accessors give lists with the same lines).
  void DoHandshake() override;

  // The first entry of the client's sub-protocol offer that this connection's
  // Protocol list holds (both comma lists, entries trimmed, case-insensitive);
  // empty when the client offered none. Raises "Error Protocol: %s not supported.".
  virtual void SelectProtocol(std::string& aProtocol);
  // Raises "Origin %s not allowed" when an allowed-origins list is set and
  // the request's Origin matches none of its masks.
  virtual void DoCheckOrigin();
  // The connection's extensions take the request's offer; the lines of the
  // agreed ones go to FExtensionHeaders for the reply. A Hixie-76 upgrade,
  // whose reply carries no extensions, agrees to none.
  virtual void DoDecodeExtensions();
  // For the fall-back transports, which carry no protocol header: the first
  // entry of Protocol that occurs in the request URL, else nothing.
  virtual void DoProtocolFromURL();
  virtual void WriteHandshakeRFC6455();
  virtual void WriteHandshakeHixie76();

  // The target of the first GET (else POST) request line, taken once and kept.
  std::string GetURL() override;

  void SetAuthenticationCloseCode(int aCloseCode) { FAuthenticationCloseCode = aCloseCode; }
  int AuthenticationCloseCode() const { return FAuthenticationCloseCode; }
  // Null before the upgrade. An RFC 6455 upgrade drops its parse once
  // answered (an open connection holds only the request's lines); asking
  // again parses those lines anew.
  TjxoWSHandShakeServer* Handshake();

  // Bytes that followed the request head in the classification read (a
  // Hixie-76 client's key3), kept for the handshake before the input buffer
  // is cleared.
  TjxoLeanString FRequestRemainder;
  // Comma list of origin masks ("*" and "?"); empty allows every origin.
  TjxoLeanString FServerOriginsAllowed;
  // The server's TLS switch at connect time (the "{%ssl%}" placeholder).
  bool FServerSSL = false;
  // Set by the heartbeat's broadcast, read by its time-out timer.
  std::atomic<bool> FCustomHeartBeat{false};
  int FReadCount = 0;  // 1 once the first request was classified
  // Reading-thread state of the steps before the first request is answered,
  // each made on first use: the scan is released once the request is
  // classified, and most connections never post.
  TjxoWSRequestScan& RequestScan() {
    if (!FRequestScan) FRequestScan = std::make_unique<TjxoWSRequestScan>();
    return *FRequestScan;
  }
  void ReleaseRequestScan() { FRequestScan.reset(); }
  TjxoWSPendingPost& PendingPost() {
    if (!FPendingPost) FPendingPost = std::make_unique<TjxoWSPendingPost>();
    return *FPendingPost;
  }
  bool PostPending() const { return FPendingPost && FPendingPost->Active; }
  int FReadStartSSLCount = 0;
  jxo::plat::IpVersion FIPVersion = jxo::plat::IpVersion::V4;
  // The TCP server's context of this connection (it holds this object in its Data).
  std::weak_ptr<jxo::plat::TcpServerConnection> FContext;
  // Made on first use: only a server that asks for credentials makes it.
  TjxoWSConnectionAuthentication& GetAuthentication() { return FAuthentication.Get(); }
  // A failed login with a close code other than 1000 answers the handshake,
  // closes, and raises no connect or disconnect event.
  std::atomic<bool> FAuthenticationFailed{false};
  // Serialises messages handed in from other connections (XHR posts).
  std::mutex& DeliveryLock() { return FDeliveryLock.Get(); }
  // The session id, a new GUID on first read.
  std::string SessionID() { return GetAuthentication().GetSessionID(); }
  // An HTTP 200 reply with that content.
  void SendResponseHTTP(const std::string& aContent, const std::string& aContentType) {
    WriteHTTPResponse(aContent, aContentType, "", {});
  }

 protected:
  // The small fields share the word that FAuthenticationFailed starts.
  std::atomic<bool> FHandshakeDropped{false};
  bool FURLTaken = false;
  int FAuthenticationCloseCode = 1000;
  TjxoOnFirstUse<TjxoWSHandShakeServer> FHandshake;
  // Made while an upgrade agrees extensions, freed once the reply has them.
  std::unique_ptr<std::vector<std::string>> FExtensionHeaders;

 private:
  std::unique_ptr<TjxoWSRequestScan> FRequestScan;
  std::unique_ptr<TjxoWSPendingPost> FPendingPost;
  TjxoOnFirstUse<TjxoWSConnectionAuthentication> FAuthentication;
  TjxoOnFirstUse<std::mutex> FDeliveryLock;
};
