/*
 * Sends STUN requests over UDP or TCP and pairs the answers with them. A request is built,
 * recorded in FRequests under its transaction id and then written; incoming bytes pass the
 * transport gate and reach DoReadMessage, directly from UDP or after being cut out of the TCP
 * stream. There a message is checked for fingerprint, integrity and sender before an answer ends
 * its request and leads to the success event, a retry with credentials, a move to another server
 * or the error event. Realm and nonce, the resolved server address and the TCP buffer are shared
 * between threads, each under its own lock.
 */
#include "jxoP2P_STUN_Client.h"

#include <arpa/inet.h>

#include "jxoP2P_Helpers.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_UDP.h"

namespace {

// Carries the retry state from DoResponseErrorRetry to AddRequest without a parameter in the send
// methods between them. This works because the whole send runs on one thread. It points at the
// caller's own object, which has to outlive the RetryScope.
thread_local const TjxoSTUNRetryState* tRetryState = nullptr;

}  // namespace

// ---------------------------------------------------------------- requests queue

void TjxoSTUNRequestsQueue::Add(TjxoSTUNRequestItemPtr aItem) {
  std::lock_guard g(FLock);
  // An item with the same ID takes the place of the earlier one.
  FItems[aItem->ID()] = std::move(aItem);
}

// The caller shares ownership, so the item stays usable after Delete() has taken it out of the
// queue; DoReadMessage relies on this.
TjxoSTUNRequestItemPtr TjxoSTUNRequestsQueue::Get(const std::string& aID) {
  std::lock_guard g(FLock);
  auto it = FItems.find(aID);
  return it == FItems.end() ? nullptr : it->second;
}

bool TjxoSTUNRequestsQueue::Delete(const std::string& aID) {
  std::lock_guard g(FLock);
  return FItems.erase(aID) > 0;
}

size_t TjxoSTUNRequestsQueue::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- client

TjxoSTUNClient_Base::RetryScope::RetryScope(const TjxoSTUNRetryState& aState) : FPrevious(tRetryState) {
  tRetryState = &aState;
}
// Puts back the pointer found on entry, so scopes can nest; they have to end in reverse order and
// on the thread that opened them.
TjxoSTUNClient_Base::RetryScope::~RetryScope() { tRetryState = FPrevious; }

TjxoSTUNClient_Base::TjxoSTUNClient_Base(jxo::plat::Component* aOwner)
    : TjxoSTUN_Component(aOwner),
      FUDPClient(std::make_unique<TjxoUDPCLient_Base>()),
      FTCPClient(std::make_unique<TjxoTCPCLient_Base>()) {
  FTCPClient->SetNotifyEvents(neNoSync);
  // 3478 is the standard STUN port. WriteTCP replaces it when a message goes to another port.
  FTCPClient->Port = 3478;
  // Every call from a transport's thread passes the gate, which the most
  // derived destructor closes first (StopTransports).
  FTCPClient->OnBinary = [this](TjxoTCPConnection* c, jxo::plat::MemoryStream& d) {
    if (jxo::plat::CallGate::Scope in(FTransportGate); in) OnTCPBinaryEvent(c, d);
  };
  FTCPClient->OnException = [this](TjxoTCPConnection* c, const std::exception& e) {
    if (jxo::plat::CallGate::Scope in(FTransportGate); in) OnTCPExceptionEvent(c, e);
  };
  FUDPClient->SetNotifyEvents(neNoSync);
  FUDPClient->SetPort(3478);
  FUDPClient->SetRetransmissionOptions(FRetransmissionOptions);
  FUDPClient->OnUDPRead = [this](void*, TjxoUDPSocket* s, const TBytes& b) {
    if (jxo::plat::CallGate::Scope in(FTransportGate); in) OnUDPReadEvent(s, b);
  };
  FUDPClient->OnUDPException = [this](void*, TjxoUDPSocket* s, const std::exception& e) {
    if (jxo::plat::CallGate::Scope in(FTransportGate); in) OnUDPExceptionEvent(s, e);
  };
  FUDPClient->OnRetransmissionTimeout = [this](void*, const TBytes& b, const std::string& a, uint16_t p) {
    if (jxo::plat::CallGate::Scope in(FTransportGate); in) OnRetransmissionTimeoutEvent(b, a, p);
  };
}

TjxoSTUNClient_Base::~TjxoSTUNClient_Base() {
  // Cleared before the gate closes, so a handler that holds its own copy of the flag sees that the
  // object is going. The derived parts are already destroyed at this point, which is why a derived
  // class has to call StopTransports() in its own destructor.
  FAlive->store(false);
  StopTransports();
}

void TjxoSTUNClient_Base::StopTransports() { FTransportGate.Close(); }

void TjxoSTUNClient_Base::SetRetransmissionOptions(const TjxoUDPRetransmission_Options& aValue) {
  FRetransmissionOptions.Assign(aValue);
  // DoSendMessage reads the copy kept here while the UDP client has its own, so both have to be
  // set together.
  FUDPClient->SetRetransmissionOptions(FRetransmissionOptions);
}

std::string TjxoSTUNClient_Base::ServerIP() {
  const std::string host = Host();
  std::lock_guard g(FServerLock);
  // Resolves again only when the host has changed or no address is held. The lookup runs under
  // FServerLock, so other callers wait for it. If it fails, the host text itself is kept as the
  // address, and a non-empty one is not looked up again until the host changes.
  if (host != FServerHost || FServerIP.empty()) {
    FServerHost = host;
    try {
      FServerIP = jxoCanonicalIP(jxo::plat::ResolveHost(host));
    } catch (const std::exception&) {
      FServerIP = host;
    }
  }
  return FServerIP;
}

std::string TjxoSTUNClient_Base::Realm() {
  std::lock_guard g(FRealmLock);
  return FRealm;
}
std::string TjxoSTUNClient_Base::Nonce() {
  std::lock_guard g(FRealmLock);
  return FNonce;
}
void TjxoSTUNClient_Base::SetRealmNonce(const std::string& aRealm, const std::string& aNonce) {
  std::lock_guard g(FRealmLock);
  FRealm = aRealm;
  FNonce = aNonce;
}

bool TjxoSTUNClient_Base::SendRequest() {
  try {
    const std::string realm = Realm(), nonce = Nonce();
    // Realm and nonce come from the server, so the first long-term request goes out without
    // credentials; the error answer brings both, and DoResponseErrorRetry sends again with them.
    if (FSTUNOptions.Authentication.Credentials == stauLongTermCredential && !realm.empty() && !nonce.empty())
      DoSendWithCredentials(stmmBinding, realm, true, {}, nonce);
    else
      DoSendRequest(stmmBinding, {}, true);
    // True means that the request was handed to the transport, not that it was answered.
    return true;
  } catch (const std::exception& e) {
    DoException(e);
    return false;
  }
}

void TjxoSTUNClient_Base::WriteData(const TBytes& aBytes) {
  try {
    DoWriteToServer(aBytes);
  } catch (const std::exception& e) {
    DoException(e);
  }
}

void TjxoSTUNClient_Base::WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  try {
    DoWriteTo(aAddress, aPort, aBytes);
  } catch (const std::exception& e) {
    DoException(e);
  }
}

void TjxoSTUNClient_Base::Clear() { DoClear(); }
void TjxoSTUNClient_Base::DoClear() {
  SetRealmNonce({}, {});
  // Lets the next answer from a wrong address be reported again, for instance after a move to
  // another server.
  FForeignAnswerReported = false;
}

void TjxoSTUNClient_Base::DoBuildRequest(TjxoStunMessageMethod aMethod, TjxoSTUN_Message& m,
                                         TjxoSTUNAttributes aAttributes) {
  BuildMessage(FSTUNOptions, aMethod, stmcRequest, m, std::move(aAttributes));
}

void TjxoSTUNClient_Base::BuildMessage(const TjxoSTUNClient_Options& aOptions, TjxoStunMessageMethod aMethod,
                                       TjxoStunMessageClass aClass, TjxoSTUN_Message& m,
                                       TjxoSTUNAttributes aAttributes) {
  m.FMessageType = stmtClientRequest;
  m.Header().FMessageType_Class = aClass;
  m.Header().FMessageType_Method = aMethod;
  m.Header().FMagicCookie = kjxoSTUN_MagicCookie;
  m.Header().FMessageLength = 0;
  // A new id for each message built, so a retry is a request of its own with its own entry in
  // FRequests.
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  if (aOptions.Fingerprint) m.FFingerprint = stfsFingerprintValid;
  // Long-term credentials need a realm and a nonce, so such a message starts as stauNone and
  // ApplyCredentials sets the type later.
  m.FCredentials =
      aOptions.Authentication.Credentials == stauShortTermCredential ? stauShortTermCredential : stauNone;
  for (auto& a : aAttributes) m.Attributes().Add(std::move(a));
  if (aOptions.Software) m.Attributes().Add<TjxoSTUN_Attribute_SOFTWARE>()->FSoftware = kjxoSTUNSoftware;
}

void TjxoSTUNClient_Base::DoSetCredentials(TjxoSTUN_Message& m, const std::string& aRealm, const std::string& aNonce) {
  ApplyCredentials(FSTUNOptions, m, aRealm, aNonce);
}

void TjxoSTUNClient_Base::ApplyCredentials(const TjxoSTUNClient_Options& aOptions, TjxoSTUN_Message& m,
                                           const std::string& aRealm, const std::string& aNonce) {
  m.FUsername = aOptions.Authentication.Username;
  m.FPassword = aOptions.Authentication.Password;
  m.FRealm = aRealm;
  m.FNonce = aNonce;
  m.FCredentials = aOptions.Authentication.Credentials;
}

void TjxoSTUNClient_Base::DoSendRequest(TjxoStunMessageMethod aMethod, TjxoSTUNAttributes aAttributes,
                                        bool aExpectResponse) {
  TjxoSTUN_Message m;
  DoBuildRequest(aMethod, m, std::move(aAttributes));
  DoSendMessage(m, {}, aExpectResponse, 0);
}

void TjxoSTUNClient_Base::DoSendWithCredentials(TjxoStunMessageMethod aMethod, const std::string& aRealm,
                                                bool aExpectResponse, TjxoSTUNAttributes aAttributes,
                                                const std::string& aNonce) {
  TjxoSTUN_Message m;
  DoBuildRequest(aMethod, m, std::move(aAttributes));
  // Has to follow DoBuildRequest, which sets FCredentials itself and would undo the long-term
  // setting.
  DoSetCredentials(m, aRealm, aNonce);
  // Stored before it goes out, so the answer never finds the old values.
  SetRealmNonce(aRealm, aNonce);
  DoSendMessage(m, {}, aExpectResponse, 0);
}

// Records what is needed to judge the answer later: key, method, destination and the parameters
// sent. Without a MESSAGE-INTEGRITY attribute the key stays empty, and DoReadMessage then accepts
// a success answer that carries no integrity.
void TjxoSTUNClient_Base::AddRequest(TjxoSTUN_Message& m, const std::string& aAddress, int aPort) {
  auto item = std::make_shared<TjxoSTUNRequestItem>(m.Header().TransactionIdText());
  item->FMethod = m.Header().FMessageType_Method;
  if (auto* mi = m.Attributes().Get<TjxoSTUN_Attribute_MESSAGE_INTEGRITY>(stmaMesssage_Integrity))
    item->FMessageIntegrityKey = mi->FKey;
  auto& attrs = m.Attributes();
  // Keeps the request's own values as text, at positions that depend on the method. A permission
  // request gives one address for each peer; a channel bind to peer port 4000 on channel 16384
  // gives the address, "4000" and "16384"; a refresh gives the lifetime.
  if (item->FMethod == stmmCreatePermission) {
    for (size_t i = 0; i < attrs.Count(); ++i)
      if (attrs[i]->FAttributeType == stmaXOR_Peer_Address) item->FParameters.push_back(attrs[i]->FAddress);
  } else if (item->FMethod == stmmChannelBind) {
    if (auto* p = attrs.GetAttribute(stmaXOR_Peer_Address)) {
      item->FParameters.push_back(p->FAddress);
      item->FParameters.push_back(std::to_string(p->FPort));
    }
    if (auto* c = attrs.Get<TjxoSTUN_Attribute_CHANNEL_NUMBER>(stmaChannel_Number))
      item->FParameters.push_back(std::to_string(c->FChannel));
  } else if (item->FMethod == stmmRefresh) {
    if (auto* l = attrs.Get<TjxoSTUN_Attribute_LIFETIME>(stmaLifetime))
      item->FParameters.push_back(std::to_string(l->FLifetime));
  }
  // DoReadMessage compares addresses as strings, so both sides have to be in canonical form; an
  // IPv6 address can be spelt in several ways.
  item->FAddress = jxoCanonicalIP(aAddress);
  item->FPort = aPort;
  // Outside a RetryScope the item keeps its initial state and has its retries still ahead of it.
  if (tRetryState) item->FRetry = *tRetryState;
  // Called before the item enters the queue, so it is complete before a reading thread can find
  // it.
  DoRecordRequest(*item);
  FRequests.Add(std::move(item));
}

void TjxoSTUNClient_Base::DoSendMessage(TjxoSTUN_Message& m, const std::string& aAddress, bool aExpectResponse,
                                        int aPort) {
  // Comes before Write(), so what the handler changes in the message is part of the bytes sent.
  if (OnSTUNBeforeSend) OnSTUNBeforeSend(this, &m);
  TBytes bytes = m.Write();
  // Recorded before it goes out: on loopback the answer can beat the bookkeeping.
  if (aExpectResponse) {
    // An empty aAddress means the configured server. The resolved address is recorded, because the
    // answer's sender is compared with it.
    const std::string dest = aAddress.empty() ? ServerIP() : aAddress;
    const int destPort = aAddress.empty() ? Port() : aPort;
    AddRequest(m, dest, destPort);
    // The retransmission repeats the same bytes and so the same transaction id, which lets an
    // answer to any of the copies match the one request. TCP repeats lost data itself.
    if (FTransport.load() == stunUDP && FRetransmissionOptions.Enabled) {
      auto item = std::make_unique<TjxoUDPRetransmissionItem>(m.Header().TransactionIdText());
      item->FBytes = bytes;
      item->FIPAddress = aAddress;
      item->FPort = uint16_t(aPort);
      item->FMaxRetries = FRetransmissionOptions.MaxRetries;
      UDPClient().Retransmissions().AddItem(std::move(item));
    }
  }
  try {
    if (!aAddress.empty())
      DoWriteTo(aAddress, aPort, bytes);
    else
      DoWriteToServer(bytes);
  } catch (...) {
    // Not sent (a TCP server that cannot be reached): no answer will come.
    if (aExpectResponse) FRequests.Delete(m.Header().TransactionIdText());
    throw;
  }
}

// For messages that expect no answer: nothing is recorded or retransmitted and OnSTUNBeforeSend is
// not raised. If an answer did come, DoReadMessage would find no request for it and drop it.
void TjxoSTUNClient_Base::DoSendMessageOnly(TjxoSTUN_Message& m, const std::string& aAddress, int aPort) {
  TBytes bytes = m.Write();
  if (!aAddress.empty())
    DoWriteTo(aAddress, aPort, bytes);
  else
    DoWriteToServer(bytes);
}

void TjxoSTUNClient_Base::DoWriteToServer(const TBytes& aBytes) {
  if (FTransport.load() == stunTCP) return WriteTCP(Host(), Port(), aBytes);
  UDPClient().WriteData(aBytes);
}

void TjxoSTUNClient_Base::DoWriteTo(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  if (FTransport.load() == stunTCP) return WriteTCP(aAddress, aPort, aBytes);
  UDPClient().WriteData(aAddress, aPort, aBytes);
}

// One TCP connection serves all destinations, so a write to another host or port closes the
// current one and opens a new one. FTCPLock is released around switching off and connecting,
// because the reading thread takes it in OnTCPBinaryEvent and the two threads would otherwise wait
// for each other.
void TjxoSTUNClient_Base::WriteTCP(const std::string& aHost, int aPort, const TBytes& aBytes) {
  auto& tcp = *FTCPClient;
  bool move;
  {
    std::lock_guard g(FTCPLock);
    move = tcp.Host != aHost || tcp.Port != aPort;
  }
  // Switching off waits for the reading thread: never under FTCPLock.
  if (move && tcp.Active()) tcp.SetActive(false);
  {
    std::lock_guard g(FTCPLock);
    if (move) {
      tcp.Host = aHost;
      tcp.Port = aPort;
      // The start of a message from the old server must not be joined to the new server's first
      // bytes.
      FTCPBuffer.clear();
    }
    tcp.IPVersion = IPVersion();
    if (!tcp.LogFile.Enabled) tcp.LogFile.FileName = FLogFile.FileName;
    tcp.LogFile.Enabled = FLogFile.Enabled;
  }
  if (!tcp.Active()) {
    {
      std::lock_guard g(FTCPLock);
      FTCPBuffer.clear();  // a new stream starts
    }
    tcp.Connect(10000);
  }
  // The state is checked instead of the result of Connect(). The exception goes up to
  // DoSendMessage, which then forgets the recorded request.
  if (!tcp.Active()) throw jxo::plat::Exception("STUN over TCP: not connected to " + aHost + ":" + std::to_string(aPort));
  tcp.WriteData(aBytes);
}

void TjxoSTUNClient_Base::OnTCPBinaryEvent(TjxoTCPConnection* aConnection, jxo::plat::MemoryStream& aData) {
  // A handler called below may destroy this client; the local copy of the shared flag can still be
  // read afterwards.
  auto alive = FAlive;
  try {
    std::vector<TBytes> messages;
    std::shared_ptr<TjxoUDPSocket> sock;
    {
      std::lock_guard g(FTCPLock);
      const auto& in = aData.Bytes();
      FTCPBuffer.insert(FTCPBuffer.end(), in.begin(), in.end());
      // Cut whole messages from the stream (RFC 5766 section 11.5): a STUN
      // message is 20 bytes plus its length; ChannelData is 4 plus its length,
      // padded to 4 over TCP.
      size_t pos = 0;
      // Both formats have their length in bytes 2 and 3, so 4 bytes are enough to find where a
      // message ends.
      while (FTCPBuffer.size() - pos >= 4) {
        const uint8_t first = FTCPBuffer[pos];
        // High byte first: 0x01 and 0x02 give 258.
        const size_t len = size_t(FTCPBuffer[pos + 2]) << 8 | FTCPBuffer[pos + 3];
        size_t total;
        if (jxoSTUN_IsSTUNMessage(first)) {
          total = 20 + len;
        } else if (jxoTURN_IsChannelData(first)) {
          // Rounds the length up to a multiple of 4. For len 5 this is 4 + 8 = 12 bytes in the
          // stream, and the message is then cut to 4 + 5 = 9.
          total = 4 + ((len + 3) & ~size_t(3));
        } else {
          // With an unknown first byte the next message boundary cannot be found, so the buffer is
          // dropped, along with the messages already cut in this call. The exception leads to
          // DoException, which closes the connection.
          FTCPBuffer.clear();
          throw jxo::plat::Exception("Invalid Header Format");
        }
        // An incomplete message stays in the buffer until a later read brings the rest.
        if (FTCPBuffer.size() - pos < total) break;
        TBytes msg(FTCPBuffer.begin() + long(pos), FTCPBuffer.begin() + long(pos + total));
        if (jxoTURN_IsChannelData(first)) msg.resize(4 + len);  // without the padding
        messages.push_back(std::move(msg));
        pos += total;
      }
      FTCPBuffer.erase(FTCPBuffer.begin(), FTCPBuffer.begin() + long(pos));
      // The handlers shared with UDP expect a TjxoUDPSocket, so one marked trpTCP carries the
      // connection's addresses to them. DoReadMessage checks the sender against these.
      if (!FTCPSocket) {
        FTCPSocket = std::make_shared<TjxoUDPSocket>();
        FTCPSocket->SetTransport(trpTCP);
      }
      if (aConnection) {
        FTCPSocket->SetPeer(aConnection->IP(), aConnection->Port());
        FTCPSocket->SetLocal(aConnection->LocalIP(), aConnection->LocalPort());
        FTCPSocket->SetIPVersion(aConnection->IPVersion());
      } else {
        // ServerIP() takes FServerLock while FTCPLock is held, so the two must not be taken in the
        // opposite order elsewhere.
        FTCPSocket->SetPeer(ServerIP(), Port());
      }
      sock = FTCPSocket;
    }
    // Runs after FTCPLock is released, because a handler may send, and WriteTCP takes that lock. A
    // message that throws ends the loop, and those after it in this batch are not delivered.
    for (const auto& msg : messages) {
      if (!alive->load()) return;
      // ChannelData takes the datagram path, where the TURN client picks it up.
      if (jxoTURN_IsChannelData(msg[0]))
        OnUDPReadEvent(sock.get(), msg);
      else
        DoReadMessage(sock.get(), msg);
    }
  } catch (const std::exception& e) {
    if (alive->load()) DoException(e);
  }
}

void TjxoSTUNClient_Base::OnTCPExceptionEvent(TjxoTCPConnection*, const std::exception& E) {
  if (FAlive->load()) DoException(E);
}

void TjxoSTUNClient_Base::DoDisconnectTCP() {
  if (FTCPClient && FTCPClient->Active()) FTCPClient->SetActive(false);
}

void TjxoSTUNClient_Base::OnUDPReadEvent(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  // The tests below read the first byte, which an empty datagram does not have.
  if (aBytes.empty()) return;
  auto alive = FAlive;
  try {
    if (jxoSTUN_IsSTUNMessage(aBytes[0]))
      DoReadMessage(aSocket, aBytes);
    else if (jxoSTUN_IsDTLSMessage(aBytes[0]))
      DoDTLSRead(aSocket, aBytes);
    else
      DoUnknownMessage(aBytes);
  } catch (const std::exception& e) {
    if (alive->load()) DoException(e);
  }
}

void TjxoSTUNClient_Base::OnUDPExceptionEvent(TjxoUDPSocket*, const std::exception& E) { DoException(E); }

void TjxoSTUNClient_Base::OnRetransmissionTimeoutEvent(const TBytes& aBytes, const std::string& aAddress,
                                                       uint16_t aPort) {
  // A request that got no answer is forgotten with its retransmission.
  if (aBytes.size() >= 20) {
    TjxoSTUN_Header h;
    h.Read(aBytes);
    FRequests.Delete(h.TransactionIdText());
  }
  // Called through a copy, so the function stays valid even if the handler clears or replaces the
  // event while it runs.
  auto handler = OnRetransmissionTimeout;
  if (handler) handler(this, aBytes, aAddress, aPort);
}

void TjxoSTUNClient_Base::DoGetMessageIntegrityKey(const std::string& aTransactionId, TBytes& aKey) {
  // For an unknown id aKey is left as it was; DoReadMessage drops such an answer once it is read.
  if (auto r = FRequests.Get(aTransactionId)) aKey = r->FMessageIntegrityKey;
}

void TjxoSTUNClient_Base::DoICEValidateMessageIntegrity(const std::string& aUsername, std::string& aPassword) {
  if (OnICEValidateMessageIntegrity) OnICEValidateMessageIntegrity(this, aUsername, aPassword);
}

void TjxoSTUNClient_Base::DoICERequestMessageIntegrityPassword(TjxoSTUN_Message* aMessage, std::string& aPassword) {
  if (OnICERequestMessageIntegrityPassword) OnICERequestMessageIntegrityPassword(this, aMessage, aPassword);
}

void TjxoSTUNClient_Base::DoReadMessage(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  if (aBytes.size() < 20) return;
  TjxoSTUN_Message m;
  m.FMessageType = stmtClientRequest;
  // A STUN message starts with two zero bits, so its first byte is below 64.
  if (aBytes[0] >= 64) throw jxo::plat::Exception("Invalid Header Format");
  // The three callbacks are set before Read(), so keys and passwords can be asked for while the
  // message is parsed.
  m.OnRequestMessageIntegrityKey = [this](TjxoSTUN_Message*, const std::string& id, TBytes& key) {
    DoGetMessageIntegrityKey(id, key);
  };
  m.OnICEValidateMessageIntegrity = [this](TjxoSTUN_Message*, const std::string& user, std::string& pw) {
    DoICEValidateMessageIntegrity(user, pw);
  };
  m.OnICERequestMessageIntegrityPassword = [this](TjxoSTUN_Message*, TjxoSTUN_Message* msg, std::string& pw) {
    DoICERequestMessageIntegrityPassword(msg, pw);
  };
  m.Read(aBytes);
  const std::string id = m.Header().TransactionIdText();
  const TjxoStunMessageClass cls = m.Header().FMessageType_Class;
  // An answer to a request we no longer wait for (the second answer to a
  // retransmitted request, or one after the time-out) is dropped: its key
  // went with the request, so its integrity cannot be judged.
  const bool answer = cls == stmcResponseSuccess || cls == stmcResponseError;
  // Read once and held: even if the time-out removes the entry on another thread, req stays valid
  // to the end of this method.
  const TjxoSTUNRequestItemPtr req = answer ? FRequests.Get(id) : nullptr;
  if (answer && !req) return;
  if (m.FFingerprint == stfsFingerprintInvalid) throw jxo::plat::Exception("Invalid Fingerprint");
  if (m.FMessageIntegrity == stisMessageIntegrityInvalid || m.FMessageIntegrity == stisMessageIntegrityInvalidRequest)
    throw jxo::plat::Exception("Invalid Message Integrity");
  // Compares address and port, so another service on the server's machine does not count as the
  // server.
  const bool fromServer =
      aSocket && jxoCanonicalIP(aSocket->GetIP()) == ServerIP() && aSocket->GetPort() == Port();
  // Requests come from peers, whose addresses are not known here, so the sender is not checked;
  // fingerprint and integrity already were.
  if (cls == stmcRequest) return DoRequest(aSocket, m);
  if (cls == stmcIndication) {
    // Relayed data and the like are taken only from the server itself.
    if (fromServer) DoIndication(aSocket, m);
    return;
  }
  // Requests and indications have returned above, so this is an answer and req is set.
  if (!aSocket || jxoCanonicalIP(aSocket->GetIP()) != req->FAddress || aSocket->GetPort() != req->FPort)
    return DoForeignAnswer(aSocket, *req);
  // An answer to a request that carried credentials must prove it knows them.
  if (cls == stmcResponseSuccess && !req->FMessageIntegrityKey.empty() &&
      m.FMessageIntegrity != stisMessageIntegrityValid)
    throw jxo::plat::Exception("Invalid Message Integrity");
  // The answer is accepted from here on. One rejected above leaves the request in place, so the
  // real answer can still arrive. The entry is removed before the handlers run, so a second copy
  // of the answer finds no request and is dropped. The integrity rule above covers success answers
  // alone, since a challenge may come from a server that shares no key with us yet.
  if (FRetransmissionOptions.Enabled) UDPClient().Retransmissions().DeleteItem(id);
  FRequests.Delete(id);
  if (cls == stmcResponseSuccess) return DoResponseSuccess(aSocket, m, *req);
  // Tried before the error event, so a challenge that can be met does not reach the user as an
  // error.
  if (DoResponseErrorRetry(m, *req)) return;
  auto handler = OnSTUNResponseError;
  if (!handler) return;
  TjxoSTUN_ResponseError err;
  if (auto* e = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code)) {
    err.FCode = e->FCode;
    err.FReason = e->FReason;
  }
  // Codes 300 to 399 point to another server. If the move is not made, the error goes to the
  // handler like the others.
  if (err.FCode >= 300 && err.FCode <= 399 && DoAlternateServer(m, *req)) return;
  handler(this, aSocket, &m, &err);
}

void TjxoSTUNClient_Base::DoForeignAnswer(TjxoUDPSocket* aSocket, const TjxoSTUNRequestItem& aRequest) {
  // Dropped: only the address a request went to may answer it. A server that
  // answers from another of its addresses would leave the user with nothing
  // but time-outs, so the first such answer to a server request is reported.
  if (!IsServerRequest(aRequest)) return;
  // Test and set in one step, so two threads cannot both report; DoClear() arms it again.
  if (FForeignAnswerReported.exchange(true)) return;
  const std::string from = aSocket ? aSocket->GetIP() + ":" + std::to_string(aSocket->GetPort()) : "?";
  auto handler = OnSTUNException;
  if (handler)
    handler(this, jxo::plat::Exception("STUN answer from " + from + " dropped: the request went to " + aRequest.FAddress +
                                       ":" + std::to_string(aRequest.FPort)));
}

void TjxoSTUNClient_Base::DoResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message& m, TjxoSTUNRequestItem&) {
  auto handler = OnSTUNResponseSuccess;
  if (!handler) return;
  TjxoSTUN_ResponseBinding b;
  TjxoSTUN_Attribute* a = m.Attributes().GetAttribute(stmaXOR_Mapped_Address);
  // The XOR form is preferred because some NATs rewrite plain addresses inside the packet; the
  // plain one serves servers that send nothing else.
  if (!a) a = m.Attributes().GetAttribute(stmaMapped_Address);
  if (a) {
    b.FRemoteIP = a->FAddress;
    b.FRemotePort = a->FPort;
    // Family 2 is IPv6 in STUN. Without either attribute the handler is still called, with the
    // binding left at its initial values.
    b.FIPVersion = a->FFamily == 2 ? ipV6 : ipV4;
    if (aSocket) {
      b.FLocalIP = aSocket->GetLocalIP();
      b.FLocalPort = uint16_t(aSocket->GetLocalPort());
    }
  }
  handler(this, aSocket, &m, &b);
}

void TjxoSTUNClient_Base::DoIndication(TjxoUDPSocket*, TjxoSTUN_Message&) {}

void TjxoSTUNClient_Base::DoRequest(TjxoUDPSocket* aSocket, TjxoSTUN_Message& m) {
  // No answer is sent from here; that is left to the handler. Without one the request ends as an
  // exception, which the read event passes to DoException.
  auto handler = OnICERequestBinding;
  if (!handler) throw jxo::plat::Exception("Invalid Message Class Identifier");
  handler(this, aSocket, &m, "", 0);
}

bool TjxoSTUNClient_Base::IsServerRequest(const TjxoSTUNRequestItem& aRequest) {
  // Compares with the current server, so a request sent before a move to another one no longer
  // counts.
  return aRequest.FAddress == ServerIP() && aRequest.FPort == Port();
}

bool TjxoSTUNClient_Base::DoResponseErrorRetry(TjxoSTUN_Message& m, TjxoSTUNRequestItem& aRequest) {
  // A peer's challenge is not our server's: its realm and nonce are not kept.
  if (FSTUNOptions.Authentication.Credentials != stauLongTermCredential || !IsServerRequest(aRequest)) return false;
  auto* realm = m.Attributes().Get<TjxoSTUN_Attribute_REALM>(stmaRealm);
  auto* nonce = m.Attributes().Get<TjxoSTUN_Attribute_NONCE>(stmaNonce);
  if (!realm || !nonce) return false;
  // One answer to a challenge and one to a stale nonce per request: a wrong
  // password ends in the error event instead of an endless exchange.
  TjxoSTUNRetryState next = aRequest.FRetry;
  auto* code = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code);
  if (code && code->FCode == 438) {
    if (next.Stale) return false;
    next.Stale = true;
  } else {
    if (next.Challenged) return false;
    next.Challenged = true;
  }
  // Has to live until DoSendWithCredentials returns, because AddRequest copies the state during
  // that call.
  RetryScope scope(next);
  // Goes to the server with a fresh transaction id and an empty attribute list, so the first
  // request's attributes are not repeated.
  DoSendWithCredentials(m.Header().FMessageType_Method, realm->FRealm, true, {}, nonce->FNonce);
  return true;
}

bool TjxoSTUNClient_Base::DoAlternateServer(TjxoSTUN_Message& m, TjxoSTUNRequestItem& aRequest) {
  auto* alt = m.Attributes().GetAttribute(stmaAlternate_Server);
  if (!alt || alt->FAddress.empty() || !RedirectOptions(aRequest.FMethod).FollowAlternateServer) return false;
  // Only our server moves us to another one: a peer that answers a request
  // sent to it (an ICE check) names no server of ours.
  if (!IsServerRequest(aRequest)) return false;
  // A redirect of a credentialed request must come from the real server.
  if (!aRequest.FMessageIntegrityKey.empty() && m.FMessageIntegrity != stisMessageIntegrityValid) return false;
  // Host and port change before the resend, which takes its destination from them and resolves the
  // new host in ServerIP().
  SetHost(alt->FAddress);
  SetPort(alt->FPort);
  SetIPVersion(alt->FFamily == 2 ? ipV6 : ipV4);
  // The old server's realm and nonce mean nothing to the new one.
  DoClear();
  DoSendRedirected(aRequest.FMethod);
  return true;
}

const TjxoSTUNClient_Options& TjxoSTUNClient_Base::RedirectOptions(TjxoStunMessageMethod) { return FSTUNOptions; }

// The method is not used here: SendRequest() sends a binding request and reports its own failure,
// so DoAlternateServer returns true even if that send fails.
void TjxoSTUNClient_Base::DoSendRedirected(TjxoStunMessageMethod) { SendRequest(); }

void TjxoSTUNClient_Base::DoException(const std::exception& E) {
  auto handler = OnSTUNException;
  if (handler) handler(this, E);
  // Over TCP an error also closes the connection, since the position in the stream may be lost.
  // The next WriteTCP connects again with an empty buffer.
  if (FTransport.load() == stunTCP && FAlive->load()) DoDisconnectTCP();
}

void TjxoSTUNClient_Base::DoUnknownMessage(const TBytes& aBytes) {
  auto handler = OnSTUNUnknownMessage;
  if (handler) handler(this, aBytes);
}

void TjxoSTUNClient_Base::DoDTLSRead(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  auto handler = OnDTLSRead;
  // Without a handler the packet is dropped.
  if (handler) handler(this, aSocket, aBytes);
}
