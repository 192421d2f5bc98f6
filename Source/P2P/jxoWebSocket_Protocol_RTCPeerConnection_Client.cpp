/*
 * Turns the server's signalling texts into events and sends the local side's descriptions and
 * candidates back. An incoming text goes from DoNotifyMessage, which picks a step by command, to
 * one DoRTC method and from there to the handler, if one is set. For a request for a local
 * description the handler's text goes straight back out through CreateOffer or CreateAnswer,
 * DoWriteCommand and WriteData.
 */
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"

#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

TjxoWSProtocol_RTCPeerConnection_Client::TjxoWSProtocol_RTCPeerConnection_Client(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Client_Base(aOwner) {
  // BrokerID also ends with this name, so it is part of the envelope ID when a broker carries this
  // object.
  Protocol = "rtcpeerconnection.talvoro";
}

TjxoWSProtocol_RTCPeerConnection_Client::~TjxoWSProtocol_RTCPeerConnection_Client() { BeginDestroy(); }

void TjxoWSProtocol_RTCPeerConnection_Client::DoWriteCommand(const std::string& aCommand, const std::string& aData) {
  TjxoWSMessageRTCPeerConnection m;
  m.Command = aCommand;
  m.Data = aData;
  WriteData(m.Write());
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection,
                                                              const std::string& aText) {
  // A true result means the raw text has been dealt with, so it is not parsed and no signalling
  // event follows.
  if (DoRawMessage(aConnection, aText)) return;
  TjxoWSMessageRTCPeerConnection m;
  m.Read(aText);
  const std::string& c = m.Command;
  // Incoming names differ from outgoing ones: the peer sends "offer", while "remote-offer" brings
  // the other side's. Any other command is ignored without an error.
  if (c == "remote-offer")
    DoRTCRemoteDescription(aConnection, sdptOffer, m.Data);
  else if (c == "remote-answer")
    DoRTCRemoteDescription(aConnection, sdptAnswer, m.Data);
  else if (c == "remote-candidate")
    DoRTCRemoteCandidate(aConnection, m.Data);
  else if (c == "sdp-offer")
    DoRTCLocalDescription(aConnection, sdptOffer);
  else if (c == "sdp-answer")
    DoRTCLocalDescription(aConnection, sdptAnswer);
  else if (c == "connectivity")
    DoRTCConnectivity(aConnection);
  else if (c == "bye")
    DoRTCRemoteDisconnect(aConnection);
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoRTCRemoteCandidate(const TjxoWSConnectionPtr& aConnection,
                                                                   const std::string& aCandidate) {
  if (OnRTCRemoteCandidate) OnRTCRemoteCandidate(this, aConnection.get(), aCandidate);
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoRTCRemoteDescription(const TjxoWSConnectionPtr& aConnection,
                                                                     TjxoICERTCSdpType aType, const std::string& aSDP) {
  if (OnRTCRemoteDescription) OnRTCRemoteDescription(this, aConnection.get(), aType, aSDP);
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoRTCLocalDescription(const TjxoWSConnectionPtr& aConnection,
                                                                    TjxoICERTCSdpType aType) {
  if (!OnRTCLocalDescription) return;
  std::string sdp;
  OnRTCLocalDescription(this, aConnection.get(), aType, sdp);
  // The handler fills sdp by reference. Left empty, it sends nothing; a text set for "sdp-offer"
  // goes out as an "offer" command.
  if (sdp.empty()) return;
  if (aType == sdptOffer)
    CreateOffer(sdp);
  else if (aType == sdptAnswer)
    CreateAnswer(sdp);
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoRTCConnectivity(const TjxoWSConnectionPtr& aConnection) {
  if (OnRTCConnectivity) OnRTCConnectivity(this, aConnection.get());
}

void TjxoWSProtocol_RTCPeerConnection_Client::DoRTCRemoteDisconnect(const TjxoWSConnectionPtr& aConnection) {
  // Starts true, so without a handler a "bye" closes the connection; a handler keeps it open by
  // setting the flag to false.
  bool disconnect = true;
  if (OnRTCRemoteDisconnect) OnRTCRemoteDisconnect(this, aConnection.get(), disconnect);
  if (disconnect && aConnection) aConnection->Disconnect();
}
