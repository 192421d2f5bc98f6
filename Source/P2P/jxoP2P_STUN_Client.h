#pragma once
// The STUN client: requests to one STUN server over UDP, responses matched by
// transaction and source, FINGERPRINT and MESSAGE-INTEGRITY checks, the
// long-term credential challenge, ALTERNATE-SERVER, retransmission.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoBase_Options.h"
#include "jxoP2P_STUN_Message.h"
#include "jxoPlatform_CallGate.h"
#include "jxoTCP_Client.h"
#include "jxoUDP_Client.h"

class TjxoSTUNClient_Authentication {
 public:
  void Assign(const TjxoSTUNClient_Authentication& s) { *this = s; }
  TjxoStunCredentials Credentials = stauNone;
  std::string Username, Password;
};

class TjxoSTUN_Options {
 public:
  virtual ~TjxoSTUN_Options() = default;
  bool Fingerprint = false;
  bool Software = true;
};

class TjxoSTUNClient_Options : public TjxoSTUN_Options {
 public:
  TjxoSTUNClient_Options() { Software = false; }
  // The STUN part of s, whatever class s is.
  virtual void Assign(const TjxoSTUNClient_Options& s) { *this = s; }
  TjxoSTUNClient_Authentication Authentication;
  // A 3xx ALTERNATE-SERVER is followed only while this is on (and, for a
  // request that carried credentials, only when the response passed integrity).
  bool FollowAlternateServer = true;
};

class TjxoSTUNPRetransmissionClient_Options : public TjxoUDPRetransmissionClient_Options {
 public:
  TjxoSTUNPRetransmissionClient_Options() { Enabled = true; }
};

class TjxoSTUN_ResponseBinding {
 public:
  TwsIPVersion FIPVersion = ipV4;
  std::string FLocalIP;
  uint16_t FLocalPort = 0;
  std::string FRemoteIP;
  uint16_t FRemotePort = 0;
};

class TjxoSTUN_ResponseError {
 public:
  uint16_t FCode = 0;
  std::string FReason;
};

class TjxoSTUNLogFile : public TjxoSocketLogFile {};

// Raised for incomplete TURN indications; reported like any other exception.
class TjxoSTUNExceptionSilent : public jxo::plat::Exception {
 public:
  using jxo::plat::Exception::Exception;
};

class TjxoSTUN_Component : public TjxoComponent_Base {
 public:
  using TjxoComponent_Base::TjxoComponent_Base;
};

enum TjxoSTUNTransport : uint8_t { stunUDP, stunTCP };

// How far a request's chain of credential retries has gone.
struct TjxoSTUNRetryState {
  bool Challenged = false;  // answered a challenge (401 and the like) once
  bool Stale = false;       // answered a 438 once
};

class TjxoSTUNRequestItem : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  TBytes FMessageIntegrityKey;
  TjxoStunMessageMethod FMethod = stmmUnknown;
  std::vector<std::string> FParameters;
  // Where the request went: a response must come from there.
  std::string FAddress;
  int FPort = 0;
  TjxoSTUNRetryState FRetry;
  // The TURN allocation the request was made on (its generation; 0 for none).
  uint64_t FAllocation = 0;
};
using TjxoSTUNRequestItemPtr = std::shared_ptr<TjxoSTUNRequestItem>;

class TjxoSTUNRequestsQueue {
 public:
  void Add(TjxoSTUNRequestItemPtr aItem);
  TjxoSTUNRequestItemPtr Get(const std::string& aID);
  bool Delete(const std::string& aID);
  size_t Count();

 private:
  std::mutex FLock;
  std::map<std::string, TjxoSTUNRequestItemPtr> FItems;
};

using TjxoSTUNAttributes = std::vector<std::unique_ptr<TjxoSTUN_Attribute>>;

using TjxoSTUNBeforeSendEvent = std::function<void(void* Sender, TjxoSTUN_Message* aMessage)>;
using TjxoSTUNResponseSuccessEvent = std::function<void(void* Sender, TjxoUDPSocket* aSocket,
                                                        TjxoSTUN_Message* aMessage, TjxoSTUN_ResponseBinding* aBinding)>;
using TjxoSTUNResponseErrorEvent = std::function<void(void* Sender, TjxoUDPSocket* aSocket,
                                                      TjxoSTUN_Message* aMessage, TjxoSTUN_ResponseError* aError)>;
using TjxoSTUNExceptionEvent = std::function<void(void* Sender, const std::exception& E)>;
using TjxoSTUNUnknownMessageEvent = std::function<void(void* Sender, const TBytes& aBytes)>;
using TjxoSTUNDTLSReadEvent = std::function<void(void* Sender, TjxoUDPSocket* aSocket, const TBytes& aBytes)>;
using TjxoICERequestBindingEvent = std::function<void(void* Sender, TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                                      const std::string& aPeerIP, int aPeerPort)>;
using TjxoICEValidateMessageIntegrityEvent =
    std::function<void(void* Sender, const std::string& aUsername, std::string& Password)>;
using TjxoICERequestMessageIntegrityPasswordEvent =
    std::function<void(void* Sender, TjxoSTUN_Message* aMessage, std::string& Password)>;

inline const char* kjxoSTUNSoftware = "jxoWebSockets 2022.8.0";

class TjxoSTUNClient_Base : public TjxoSTUN_Component {
 public:
  explicit TjxoSTUNClient_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoSTUNClient_Base() override;

  // A Binding request (with credentials once a realm and nonce are known).
  // False when sending raised; the failure goes to OnSTUNException.
  bool SendRequest();
  void WriteData(const TBytes& aBytes);
  void WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes);
  // Forgets realm and nonce (and whether an answer from another address of
  // the server was reported).
  void Clear();

  std::string Host() { return UDPClient().Host(); }
  void SetHost(const std::string& aValue) { UDPClient().SetHost(aValue); }
  int Port() { return UDPClient().Port(); }
  void SetPort(int aValue) { UDPClient().SetPort(aValue); }
  TwsIPVersion IPVersion() { return UDPClient().IPVersion(); }
  void SetIPVersion(TwsIPVersion aValue) { UDPClient().SetIPVersion(aValue); }
  TwsNotifyEvent NotifyEvents() { return UDPClient().NotifyEvents(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) {
    UDPClient().SetNotifyEvents(aValue);
    FTCPClient->SetNotifyEvents(aValue);
  }
  TjxoSTUNTransport Transport() const { return FTransport.load(); }
  // stunTCP: requests to the server go over one TCP connection, opened on the
  // first send; writes to another address move that connection there.
  void SetTransport(TjxoSTUNTransport aValue) { FTransport.store(aValue); }
  TjxoSTUNLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TjxoSTUNLogFile& aValue) { FLogFile.Assign(aValue); }
  TjxoSTUNPRetransmissionClient_Options& RetransmissionOptions() { return FRetransmissionOptions; }
  void SetRetransmissionOptions(const TjxoUDPRetransmission_Options& aValue);
  TjxoSTUNClient_Options& STUNOptions() { return FSTUNOptions; }
  void SetSTUNOptions(const TjxoSTUNClient_Options& aValue) { FSTUNOptions.Assign(aValue); }
  std::string Realm();
  std::string Nonce();
  // The server's address as numeric text (Host resolved once per Host value).
  std::string ServerIP();
  // The UDP client every datagram goes through (made with the STUN client).
  TjxoUDPCLient_Base& UDPClient() { return *FUDPClient; }
  // The TCP client of the stunTCP transport (made with the STUN client; its
  // log file follows LogFile at each send).
  TjxoTCPCLient_Base& TCPClient() { return *FTCPClient; }
  TjxoSTUNRequestsQueue& Requests() { return FRequests; }

  TjxoSTUNBeforeSendEvent OnSTUNBeforeSend;
  TjxoSTUNResponseSuccessEvent OnSTUNResponseSuccess;
  TjxoSTUNResponseErrorEvent OnSTUNResponseError;
  TjxoSTUNExceptionEvent OnSTUNException;
  TjxoSTUNUnknownMessageEvent OnSTUNUnknownMessage;
  TjxoSTUNDTLSReadEvent OnDTLSRead;
  TjxoICERequestBindingEvent OnICERequestBinding;
  TjxoICEValidateMessageIntegrityEvent OnICEValidateMessageIntegrity;
  TjxoICERequestMessageIntegrityPasswordEvent OnICERequestMessageIntegrityPassword;
  TjxoUDPRetransmissionTimeoutEvent OnRetransmissionTimeout;

 protected:
  // Shuts the transports' calls out, waiting for those in flight. A derived
  // destructor calls it first: a datagram arriving meanwhile would otherwise
  // reach a virtual handler of an object that is half destroyed.
  void StopTransports();
  virtual void OnUDPReadEvent(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  virtual void OnUDPExceptionEvent(TjxoUDPSocket* aSocket, const std::exception& E);
  virtual void OnRetransmissionTimeoutEvent(const TBytes& aBytes, const std::string& aAddress, uint16_t aPort);
  // A block of the TCP byte stream: complete STUN messages and ChannelData
  // frames are cut from it and read one by one.
  virtual void OnTCPBinaryEvent(TjxoTCPConnection* aConnection, jxo::plat::MemoryStream& aData);
  virtual void OnTCPExceptionEvent(TjxoTCPConnection* aConnection, const std::exception& E);
  virtual void DoDisconnectTCP();
  virtual void DoGetMessageIntegrityKey(const std::string& aTransactionId, TBytes& aKey);
  virtual void DoICEValidateMessageIntegrity(const std::string& aUsername, std::string& aPassword);
  virtual void DoICERequestMessageIntegrityPassword(TjxoSTUN_Message* aMessage, std::string& aPassword);
  virtual void DoResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message& aMessage, TjxoSTUNRequestItem& aRequest);
  virtual void DoIndication(TjxoUDPSocket* aSocket, TjxoSTUN_Message& aMessage);
  // An answer from another address than the request went to: dropped; the
  // first one to a server request (since the last Clear) goes to OnSTUNException.
  virtual void DoForeignAnswer(TjxoUDPSocket* aSocket, const TjxoSTUNRequestItem& aRequest);
  virtual void DoRequest(TjxoUDPSocket* aSocket, TjxoSTUN_Message& aMessage);
  // True when the error was answered by a new request (and is not reported).
  virtual bool DoResponseErrorRetry(TjxoSTUN_Message& aMessage, TjxoSTUNRequestItem& aRequest);
  virtual bool DoAlternateServer(TjxoSTUN_Message& aMessage, TjxoSTUNRequestItem& aRequest);
  // Whether the request went to our server (not to a peer, as ICE checks do).
  bool IsServerRequest(const TjxoSTUNRequestItem& aRequest);
  // The options whose FollowAlternateServer rules a redirect of this method.
  virtual const TjxoSTUNClient_Options& RedirectOptions(TjxoStunMessageMethod aMethod);
  // Asks the new server what the old one was asked (a Binding here).
  virtual void DoSendRedirected(TjxoStunMessageMethod aMethod);
  virtual void DoReadMessage(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  virtual void DoWriteToServer(const TBytes& aBytes);
  virtual void DoWriteTo(const std::string& aAddress, int aPort, const TBytes& aBytes);
  // Records (when a response is expected) and sends.
  virtual void DoSendMessage(TjxoSTUN_Message& aMessage, const std::string& aAddress, bool aExpectResponse,
                             int aPort);
  virtual void DoSendMessageOnly(TjxoSTUN_Message& aMessage, const std::string& aAddress, int aPort);
  virtual void DoBuildRequest(TjxoStunMessageMethod aMethod, TjxoSTUN_Message& aMessage,
                              TjxoSTUNAttributes aAttributes);
  virtual void DoSetCredentials(TjxoSTUN_Message& aMessage, const std::string& aRealm, const std::string& aNonce);
  // The request and credential steps with a given option group: the TURN
  // client builds its own methods' messages with its own options.
  void BuildMessage(const TjxoSTUNClient_Options& aOptions, TjxoStunMessageMethod aMethod,
                    TjxoStunMessageClass aClass, TjxoSTUN_Message& aMessage, TjxoSTUNAttributes aAttributes);
  static void ApplyCredentials(const TjxoSTUNClient_Options& aOptions, TjxoSTUN_Message& aMessage,
                               const std::string& aRealm, const std::string& aNonce);
  virtual void DoSendWithCredentials(TjxoStunMessageMethod aMethod, const std::string& aRealm, bool aExpectResponse,
                                     TjxoSTUNAttributes aAttributes, const std::string& aNonce);
  virtual void DoSendRequest(TjxoStunMessageMethod aMethod, TjxoSTUNAttributes aAttributes, bool aExpectResponse);
  virtual void DoClear();
  virtual void DoException(const std::exception& E);
  virtual void DoUnknownMessage(const TBytes& aBytes);
  virtual void DoDTLSRead(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  // Records a sent request under its transaction id.
  virtual void AddRequest(TjxoSTUN_Message& aMessage, const std::string& aAddress, int aPort);
  // Lets a derived client note its own state on a request before it is recorded.
  virtual void DoRecordRequest(TjxoSTUNRequestItem&) {}
  void SetRealmNonce(const std::string& aRealm, const std::string& aNonce);
  // The retry state that the next recorded request inherits (a retry sets it
  // on its own thread for the request it is about to send).
  struct RetryScope {
    RetryScope(const TjxoSTUNRetryState& aState);
    ~RetryScope();
    const TjxoSTUNRetryState* FPrevious;
  };
  // False once the client is being freed, also from inside one of its events.
  std::shared_ptr<std::atomic<bool>> AliveFlag() const { return FAlive; }

  TjxoSTUNClient_Options FSTUNOptions;

 private:
  // Connects (when needed) to aHost:aPort and writes; moves the connection
  // when it points elsewhere.
  void WriteTCP(const std::string& aHost, int aPort, const TBytes& aBytes);
  jxo::plat::CallGate FTransportGate;  // outlives the transports below
  std::unique_ptr<TjxoUDPCLient_Base> FUDPClient;
  std::unique_ptr<TjxoTCPCLient_Base> FTCPClient;
  std::mutex FTCPLock;  // the TCP client's target and the stream buffer
  TBytes FTCPBuffer;    // stream bytes of a message not complete yet
  std::shared_ptr<TjxoUDPSocket> FTCPSocket;
  TjxoSTUNRequestsQueue FRequests;
  std::mutex FServerLock;
  std::string FServerHost, FServerIP;
  std::mutex FRealmLock;
  std::string FRealm, FNonce;
  TjxoSTUNPRetransmissionClient_Options FRetransmissionOptions;
  TjxoSTUNLogFile FLogFile;
  std::atomic<TjxoSTUNTransport> FTransport{stunUDP};
  std::atomic<bool> FForeignAnswerReported{false};
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};
