#pragma once
// The client side of one HTTP/2 connection that carries a single stream
// opened with an extended CONNECT (a WebSocket tunnel), as a state machine:
// the server's octets go in (ReadBytes), the octets to send come out
// (TakeOutput), the stream's DATA collects as input (InputData, Consume).
//
// Start writes the connection preface and this side's SETTINGS. The server's
// first SETTINGS must allow extended CONNECT; then RequestDue is set and the
// owner writes the request (WriteRequest). A ":status" 200 response opens the
// tunnel. SETTINGS and PING are answered here; both flow-control windows are
// kept on each side: received DATA is granted back as the owner consumes it,
// and DATA to send waits (up to MaxQueuedBytes) until the server's windows
// allow it. Every failure raises TjxoHTTP2Exception after writing a GOAWAY;
// a reset of the stream or a GOAWAY from the server ends the tunnel as well.
//
// Thread rules: it takes no lock; the owner serialises every call.
#include <cstdint>
#include <memory>
#include <string>

#include "jxoHTTP2_Frame.h"
#include "jxoPlatform_StringList.h"

class TjxoHTTP2_ClientConnection {
 public:
  TjxoHTTP2_ClientConnection();
  ~TjxoHTTP2_ClientConnection();
  TjxoHTTP2_ClientConnection(const TjxoHTTP2_ClientConnection&) = delete;
  TjxoHTTP2_ClientConnection& operator=(const TjxoHTTP2_ClientConnection&) = delete;

  static constexpr uint32_t kStream = 1;  // the tunnel: the only stream this side opens

  // Octets of DATA this side holds for a server whose windows stay closed: a
  // write that would pass it is refused, unless nothing is queued.
  uint64_t MaxQueuedBytes = 16ull * 1024 * 1024;

  // The preface and SETTINGS (no push; extended CONNECT is the server's to offer).
  void Start();
  void ReadBytes(const uint8_t* aData, size_t aSize);

  // The server allowed extended CONNECT and no request has been written yet.
  bool RequestDue() const { return FState == TState::SettingsReceived; }
  // Header lines "name: value" (pseudo-headers first) on a new stream.
  void WriteRequest(const jxo::plat::StringList& aLines);
  // The ":status" 200 response came: the tunnel is open.
  bool Opened() const { return FState == TState::Open || FState == TState::RemoteEnded; }
  // The response's lines, "name=value".
  const jxo::plat::StringList& ResponseHeaders() const { return FResponse; }
  // The server ended its half of the stream (END_STREAM).
  bool RemoteEnded() const { return FState == TState::RemoteEnded; }

  // Received DATA octets not consumed yet.
  const uint8_t* InputData() const { return FInput.data() + FInputPos; }
  size_t InputSize() const { return FInput.size() - FInputPos; }
  // aCount octets of the input are used: their window goes back to the server.
  void Consume(size_t aCount);
  void ClearInput() { Consume(InputSize()); }

  // Queues the octets as DATA on the stream and sends what the windows allow.
  void WriteData(const uint8_t* aData, size_t aSize);
  size_t QueuedBytes() const { return FPending.size() - FPendingPos; }
  // END_STREAM after what is queued.
  void EndStream();
  // Once; later calls and failures write nothing more.
  void WriteGoAway(Th2ErrorCodes aErrorCode);

  bool HasOutput() const { return !FOutput.empty(); }
  // Appends the octets to send to aBytes (in order) and forgets them.
  void TakeOutput(TBytes& aBytes);

 private:
  enum class TState : uint8_t { Idle, Started, SettingsReceived, RequestSent, Open, RemoteEnded, Closed };

  void BindRead();
  void OnSettings(TjxoHTTP2_Frame_Settings& aFrame);
  void OnHeaders(TjxoHTTP2_Frame_Headers& aFrame);
  void OnData(TjxoHTTP2_Frame_Data& aFrame);
  void OnWindowUpdate(const TjxoHTTP2_Frame_WindowUpdate& aFrame);
  [[noreturn]] void Fail(Th2ErrorCodes aErrorCode, const std::string& aMessage);
  void SendPending();
  void AppendDataFrame(const uint8_t* aData, uint32_t aSize, uint8_t aFlags);
  void GrantWindow(uint32_t aStream, int64_t& aConsumed);

  std::unique_ptr<TjxoHTTP2_Frame> FRead;
  std::unique_ptr<TjxoHTTP2_Frame> FWrite;
  TState FState = TState::Idle;
  bool FGoAwaySent = false;
  bool FLocalEnded = false;
  bool FEndPending = false;
  jxo::plat::StringList FResponse;
  TBytes FOutput;
  TBytes FInput;
  size_t FInputPos = 0;
  TBytes FPending;
  size_t FPendingPos = 0;
  // Send windows (the server's) and what it may still send us.
  int64_t FSendConnection = 65535;
  int64_t FSendStream = 65535;
  uint32_t FPeerInitialWindow = 65535;
  uint32_t FPeerMaxFrameSize = 16384;
  int64_t FRecvConnection = 65535;
  int64_t FRecvStream = 65535;
  int64_t FConsumedConnection = 0;
  int64_t FConsumedStream = 0;
};

// A handshake line of the extended CONNECT ("name = value", or an HTTP/1.1
// "Name: value" line) as an HTTP/2 header line "name: value" with the name
// lower-cased.
std::string jxoH2ConnectHeaderLine(std::string_view aLine);
