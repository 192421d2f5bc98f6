#pragma once
// Load-balancer messages and the link that carries them.
//
// Wire formats (JSON members in the order written; readers take members by
// name, ignore "method", and read a missing member as empty, 0 or False):
// - text message: three decimal digits giving the header's length in UTF-16
//   code units, the header {"guid","channel","protocol","include","exclude"},
//   then the text. A header over 999 units is refused, never written;
// - binary message: jxoWriteStreamHeader's ten digits and the guid, then the data;
// - {"method":"jxo@lb@client@connection","active","guid","ip","channel","protocol"};
// - {"method":"jxo@lb@server@binding","host","port","ssl"};
// - {"method":"jxo@lb@server@data","guid"};
// - the text "jxo@lb@server@ready".
// Strings are written escaped (quotes, backslashes and control characters),
// so no name a client chose can add members.
//
// TjxoWSLoadBalancerClient is a WebSocket client on "/jxo@load_balancer_client"
// in neNoSync: its four events run on its reading thread, one whole message
// at a time (fragments are always gathered). Its sends may come from any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "jxoBase_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"
#include "jxoWebSocket_Client.h"

// The text of the "ready" record, sent after a server's other records.
inline constexpr const char* kjxoLoadBalancerReady = "jxo@lb@server@ready";
// Longest text-message header the three length digits can carry.
inline constexpr size_t kjxoLoadBalancerMaxHeader = 999;

class TjxoWSLoadBalancerMessage : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  // False (and cleared) when the digits are missing or announce more header
  // than follows, or the header is no JSON object.
  bool Read(const std::string& aMessage);
  // Raises TjxoWSException when the header is longer than 999 UTF-16 units.
  std::string Write() const;
  void Assign(const TjxoWSLoadBalancerMessage& aSource);

  std::string Channel, Exclude, Guid, Include, Protocol, Text;
};

class TjxoWSLoadBalancerBinary : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  // Takes the guid off the stream's front; False (stream unchanged) when it
  // holds no valid header. Only the guid travels: the other fields read empty.
  bool Read(jxo::plat::Stream& aStream);
  // Puts the guid header in front of the stream's content.
  void Write(jxo::plat::Stream& aStream) const;
  void Assign(const TjxoWSLoadBalancerBinary& aSource);

  std::string Channel, Exclude, Guid, Include, Protocol;
  int Size = 0;
  TwsStreaming Streaming = stmNone;
};

class TjxoWSLoadBalancerClientConnection : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  bool Read(const std::string& aText);
  std::string Write() const;
  void Assign(const TjxoWSLoadBalancerClientConnection& aSource);

  bool Active = false;
  std::string Channel, IP, Guid, Protocol;
};

// The server that a balancer hands a client.
class TjxoWSLoadBalancerServerBinding : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  // False when the text is no JSON object.
  bool Read(const std::string& aText);
  std::string Write() const;
  void Assign(const TjxoWSLoadBalancerServerBinding& aSource);

  std::string Host;
  int Port = 0;
  bool SSL = false;
};

class TjxoWSLoadBalancerServerData : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  void Clear();
  bool Read(const std::string& aText);
  std::string Write() const;
  void Assign(const TjxoWSLoadBalancerServerData& aSource);

  std::string Guid;
};

// Comma lists of GUIDs as they travel (split at commas only, nothing trimmed).
std::string jxoJoinGuids(const std::vector<std::string>& aGuids);
std::vector<std::string> jxoSplitGuids(const std::string& aText);

using TjxoWSLBWriteDataTextEvent = std::function<void(const std::string& aGuid, const std::string& aText)>;
using TjxoWSLBBroadCastTextEvent =
    std::function<void(const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude)>;
using TjxoWSLBBroadCastBinaryEvent =
    std::function<void(jxo::plat::Stream& aStream, const std::string& aChannel, const std::string& aProtocol,
                       const std::string& aExclude, const std::string& aInclude, int aSize, TwsStreaming aStreaming)>;
using TjxoWSLBWriteDataBinaryEvent = std::function<void(const std::string& aGuid, jxo::plat::Stream& aStream)>;

class TjxoWSLoadBalancerClient : public TjxoWSClient {
 public:
  explicit TjxoWSLoadBalancerClient(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSLoadBalancerClient() override;

  // Always gathers fragments: the link reads whole messages only.
  void SetActive(bool aValue) override;

  // Each sends one message on the link; False when the link is not open, the
  // header does not fit or the write failed (reported with OnLoadBalancerError).
  bool Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include);
  // aSize and aStreaming do not travel (the binary header holds the guid
  // alone); the stream is read from its start and not changed.
  bool Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel, const std::string& aProtocol,
                 const std::string& Exclude, const std::string& Include, int aSize = 0,
                 TwsStreaming aStreaming = stmNone);
  using TjxoWSClient::WriteData;
  bool WriteData(const std::string& aGuid, const std::string& aMessage);
  bool WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming);
  // Sends a text as it is (the server's records).
  bool SendText(const std::string& aText);

  TjxoWSLBWriteDataTextEvent OnWriteDataText;
  TjxoWSLBBroadCastTextEvent OnBroadCastText;
  TjxoWSLBBroadCastBinaryEvent OnBroadCastBinary;
  TjxoWSLBWriteDataBinaryEvent OnWriteDataBinary;

 protected:
  void OnClientMessageEvent(TjxoWSConnection* Sender, const std::string& aText) override;
  void OnClientBinaryEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream) override;
  void OnClientFragmentedEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream, TOpcode aOpCode,
                               bool aContinuation) override;

 private:
  bool SendText(const TjxoWSLoadBalancerMessage& aMessage);
  bool SendBinary(const TjxoWSLoadBalancerBinary& aHeader, jxo::plat::Stream& aStream);
  template <class Write>
  bool Send(Write&& aWrite);
};
