/*
 * Declares a signalling client with two directions: three public send methods that share
 * DoWriteCommand, and DoNotifyMessage, which leads through protected virtual steps to the public
 * event fields. An event without a handler is skipped. Handlers run inside DoNotifyMessage, before
 * it returns, and two of them answer through a reference argument.
 */
#pragma once
// The peer's side of the signalling sub-protocol "rtcpeerconnection.talvoro":
// the server's commands become events; offer, answer and candidates go out
// as {"cmd", Base64 "data"} messages.
#include <functional>
#include <string>

#include "jxoP2P_SDP.h"
#include "jxoWebSocket_Protocol_Client.h"

class TjxoWSProtocol_RTCPeerConnection_Client;

using TjxoRTCConnectivityEvent =
    std::function<void(TjxoWSProtocol_RTCPeerConnection_Client* Sender, TjxoWSConnection* Connection)>;
using TjxoRTCLocalDescriptionEvent = std::function<void(TjxoWSProtocol_RTCPeerConnection_Client* Sender,
                                                        TjxoWSConnection* Connection, TjxoICERTCSdpType aSDPType,
                                                        std::string& SDP)>;
using TjxoRTCRemoteCandidateEvent = std::function<void(TjxoWSProtocol_RTCPeerConnection_Client* Sender,
                                                       TjxoWSConnection* Connection, const std::string& aCandidate)>;
using TjxoRTCRemoteDescriptionEvent =
    std::function<void(TjxoWSProtocol_RTCPeerConnection_Client* Sender, TjxoWSConnection* Connection,
                       TjxoICERTCSdpType aSDPType, const std::string& aSDP)>;
using TjxoRTCRemoteDisconnectEvent = std::function<void(TjxoWSProtocol_RTCPeerConnection_Client* Sender,
                                                        TjxoWSConnection* Connection, bool& aDisconnect)>;

// A subclass can override a DoRTC step to handle a command itself; unless it calls the inherited
// step, the matching event no longer fires.
class TjxoWSProtocol_RTCPeerConnection_Client : public TjxoWSProtocol_Client_Base {
 public:
  explicit TjxoWSProtocol_RTCPeerConnection_Client(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_RTCPeerConnection_Client() override;

  void CreateOffer(const std::string& aSDP) { DoWriteCommand("offer", aSDP); }
  void CreateAnswer(const std::string& aSDP) { DoWriteCommand("answer", aSDP); }
  void AddIceCandidate(const std::string& aCandidate) { DoWriteCommand("candidate", aCandidate); }

  // The Connection passed to these handlers is a plain pointer that does not keep the connection
  // alive, so a handler should not store it.
  TjxoRTCConnectivityEvent OnRTCConnectivity;
  // SDP arrives empty and is the handler's answer; aSDPType says whether an offer or an answer is
  // wanted.
  TjxoRTCLocalDescriptionEvent OnRTCLocalDescription;
  TjxoRTCRemoteCandidateEvent OnRTCRemoteCandidate;
  TjxoRTCRemoteDescriptionEvent OnRTCRemoteDescription;
  // aDisconnect arrives true, and its value on return decides whether the connection is closed.
  TjxoRTCRemoteDisconnectEvent OnRTCRemoteDisconnect;

  // Raises TjxoWSMessageException for a text that is no signalling message.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;

 protected:
  // The single way out for offers, answers and candidates, so an override sees all three.
  virtual void DoWriteCommand(const std::string& aCommand, const std::string& aData);
  virtual void DoRTCRemoteCandidate(const TjxoWSConnectionPtr& aConnection, const std::string& aCandidate);
  virtual void DoRTCRemoteDescription(const TjxoWSConnectionPtr& aConnection, TjxoICERTCSdpType aType,
                                      const std::string& aSDP);
  virtual void DoRTCLocalDescription(const TjxoWSConnectionPtr& aConnection, TjxoICERTCSdpType aType);
  virtual void DoRTCConnectivity(const TjxoWSConnectionPtr& aConnection);
  virtual void DoRTCRemoteDisconnect(const TjxoWSConnectionPtr& aConnection);
};
