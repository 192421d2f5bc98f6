/*
 * Routes the events and messages of one shared WebSocket connection to the sub-protocol objects
 * that ride on it. A text message is split into ID and payload and handed to the objects whose
 * name matches the ID; binary data takes the same path through DispatchBinary, which serves whole
 * and fragmented messages alike. An empty ID means the message is for the broker itself and goes
 * to the TjxoWSProtocol_Server handling. Walks go over reversed copies of the object list, so a
 * handler may register or unregister objects meanwhile. Exceptions thrown by carried objects are
 * caught here and reported through DoError.
 */
#include "jxoWebSocket_Protocol_Broker_Server.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Protocol_Server.h"

namespace {

std::string ErrorText(const char* aWhat) { return std::string("Error reading Broker Message: ") + aWhat + "."; }

}  // namespace

// ---- envelopes ----

void TjxoWSBrokerMessage::Read(const std::string& aMessage) {
  // "005filesHello" gives ID "files" and Text "Hello". Text shorter than three characters is
  // judged by the digits it has.
  const std::string digits = aMessage.substr(0, 3);
  // Checked before std::stoul, which would also take a sign or leading blanks, as in "+12". Empty
  // text is refused here too.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw jxo::plat::ConvertError("'" + digits + "' is not a valid integer value");
  const size_t count = std::stoul(digits);
  const std::string rest = aMessage.size() > 3 ? aMessage.substr(3) : std::string();
  // The count is in UTF-16 units while the strings hold bytes, so it is turned into a byte offset
  // first; "é" counts as one unit but takes two bytes.
  const size_t cut = jxo::plat::Utf16PrefixBytes(rest, count);
  ID = rest.substr(0, cut);
  Text = rest.substr(cut);
}

std::string TjxoWSBrokerMessage::Write() const {
  const size_t units = jxo::plat::Utf16Length(ID);
  if (units > 999) throw jxo::plat::Exception("Broker message ID is longer than 999 characters");
  char digits[8];
  // Padded to three digits, 7 becoming "007", because Read cuts off exactly three characters.
  std::snprintf(digits, sizeof digits, "%.3zu", units);
  return digits + ID + Text;
}

void TjxoWSBrokerBinary::Read(jxo::plat::Stream& aStream) { jxoReadStreamHeader(aStream, ID); }

void TjxoWSBrokerBinary::Write(jxo::plat::Stream& aData) const { jxoWriteStreamHeader(ID, aData); }

std::string jxoBrokerEnvelope(const std::string& aID, const std::string& aText) {
  TjxoWSBrokerMessage m;
  m.ID = aID;
  m.Text = aText;
  return m.Write();
}

jxo::plat::MemoryStream jxoBrokerBinaryEnvelope(const std::string& aID, jxo::plat::Stream& aStream) {
  jxo::plat::MemoryStream copy(aStream.ToBytes());
  TjxoWSBrokerBinary b;
  b.ID = aID;
  b.Write(copy);
  return copy;
}

// ---- TjxoWSProtocol_Broker_Server ----

TjxoWSProtocol_Broker_Server::TjxoWSProtocol_Broker_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Server(aOwner) {
  Protocol = jxoBrokerProtocolName;
  SetNotifyEvents(neNoSync);
}

TjxoWSProtocol_Broker_Server::~TjxoWSProtocol_Broker_Server() {
  BeginDestroy();
  // TakeAll empties the list under the lock before the objects are told, so one that unregisters
  // itself meanwhile finds an empty list and does not disturb this walk.
  for (auto* o : FProtocolObjectList.TakeAll()) o->BrokerDestroyed(this);
}

void TjxoWSProtocol_Broker_Server::RegisterProtocol(TjxoWSProtocol_Server_Base* aObject) {
  if (!aObject) return;
  // The list is not touched here: the object's Broker setter adds it through DoRegisterProtocol.
  aObject->SetBroker(this);
  aObject->SetServer(Server());
}

void TjxoWSProtocol_Broker_Server::UnRegisterProtocol(TjxoWSProtocol_Server_Base* aObject) {
  if (!aObject) return;
  aObject->SetBroker(nullptr);
  aObject->SetServer(nullptr);
}

bool TjxoWSProtocol_Broker_Server::MatchBrokerProtocol(const std::string& aID, const TjxoWSProtocol& aObject) {
  // Two carried objects with the same Protocol both match the plain name; the form with the Guid
  // in front addresses one of them.
  return jxo::plat::SameText(aID, aObject.Protocol) || jxo::plat::SameText(aID, aObject.Guid + "." + aObject.Protocol);
}

void TjxoWSProtocol_Broker_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  try {
    for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerConnect(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
  TjxoWSProtocol_Server::DoNotifyConnect(aConnection);
}

void TjxoWSProtocol_Broker_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  // The broker's own event is raised whatever the carried objects do.
  std::string error;
  try {
    for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerBeforeDisconnect(aConnection);
  } catch (const std::exception& e) {
    error = e.what();
  }
  TjxoWSProtocol_Server::DoNotifyDisconnect(aConnection, aCode);
  try {
    for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerAfterDisconnect(aConnection);
  } catch (const std::exception& e) {
    if (error.empty()) error = e.what();
  }
  // Reported only after both walks and the broker's own event are done; when both walks fail, the
  // first error is the one told.
  if (!error.empty()) DoError(aConnection, error);
}

void TjxoWSProtocol_Broker_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  if (aText.empty()) return;
  try {
    TjxoWSBrokerMessage envelope;
    if (aConnection) envelope.ConnectionId = aConnection->Guid();
    envelope.Read(aText);
    // "000" announces an empty ID; the broker's own handling then gets the text with its envelope
    // digits still on it.
    if (envelope.ID.empty()) {
      TjxoWSProtocol_Server::DoNotifyMessage(aConnection, aText);
      return;
    }
    // The walk does not stop at the first match, so every object of that name gets the payload. An
    // ID that nobody matches is dropped without an error.
    for (auto* o : FProtocolObjectList.Reversed())
      if (MatchBrokerProtocol(envelope.ID, *o)) o->DoNotifyMessage(aConnection, envelope.Text);
  } catch (const std::exception& e) {
    DoError(aConnection, ErrorText(e.what()));
  }
}

void TjxoWSProtocol_Broker_Server::DispatchBinary(const TjxoWSConnectionPtr& aConnection,
                                                  jxo::plat::MemoryStream& aData, bool aFragment, TOpcode aOpCode,
                                                  bool aContinuation) {
  if (aData.Size() == 0) return;
  try {
    TjxoWSBrokerBinary envelope;
    if (aConnection) envelope.ConnectionId = aConnection->Guid();
    envelope.Read(aData);
    if (envelope.ID.empty()) {
      if (aFragment)
        TjxoWSProtocol_Server::DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
      else
        TjxoWSProtocol_Server::DoNotifyBinary(aConnection, aData);
      return;
    }
    for (auto* o : FProtocolObjectList.Reversed()) {
      if (!MatchBrokerProtocol(envelope.ID, *o)) continue;
      // An earlier match may have read the stream to its end; each object has to start at the
      // first payload byte.
      aData.SetPosition(0);
      if (aFragment)
        o->DoNotifyFragmented(aConnection, aData, aOpCode, aContinuation);
      else
        o->DoNotifyBinary(aConnection, aData);
    }
  } catch (const std::exception& e) {
    DoError(aConnection, ErrorText(e.what()));
  }
}

void TjxoWSProtocol_Broker_Server::DoNotifyBinary(const TjxoWSConnectionPtr& aConnection,
                                                  jxo::plat::MemoryStream& aData) {
  // The opcode and the last flag only fill the parameters; DispatchBinary uses them for fragments
  // alone.
  DispatchBinary(aConnection, aData, false, opBinary, false);
}

void TjxoWSProtocol_Broker_Server::DoNotifyFragmented(const TjxoWSConnectionPtr& aConnection,
                                                      jxo::plat::MemoryStream& aData, TOpcode aOpCode,
                                                      bool aContinuation) {
  DispatchBinary(aConnection, aData, true, aOpCode, aContinuation);
}
