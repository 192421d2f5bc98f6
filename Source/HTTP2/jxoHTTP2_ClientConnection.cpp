/*
 * Drives the client end of a one-stream HTTP/2 tunnel as a state machine. Received octets go
 * through FRead, whose handlers, bound in BindRead, move FState, collect DATA in FInput and write
 * answers through FWrite. What is to be sent gathers in FOutput, in order, until the owner takes
 * it. Outgoing DATA waits in FPending, and SendPending runs again after each event that may let
 * more of it go. Start must come first, and the request may be written only after the server's
 * SETTINGS.
 */
#include "jxoHTTP2_ClientConnection.h"

#include <algorithm>

#include "jxoHTTP2_Wire.h"

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int64_t kInitialWindow = 65535;

std::string CodeText(Th2ErrorCodes aCode) { return std::to_string(uint32_t(aCode)); }

}  // namespace

// Splits at the first ":" or "=" and trims both sides, so ":method = CONNECT" becomes ":method:
// CONNECT" and "A: b=c" becomes "a: b=c". A line without a separator becomes a name with an empty
// value.
std::string jxoH2ConnectHeaderLine(std::string_view aLine) {
  // A pseudo-header's own colon is part of its name.
  const size_t sep = aLine.find_first_of(":=", aLine.empty() || aLine[0] != ':' ? 0 : 1);
  std::string name(jxo::h2::Trim(aLine.substr(0, sep)));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  const std::string_view value = sep == std::string_view::npos ? std::string_view() : jxo::h2::Trim(aLine.substr(sep + 1));
  return name + ": " + std::string(value);
}

TjxoHTTP2_ClientConnection::TjxoHTTP2_ClientConnection()
    : FRead(std::make_unique<TjxoHTTP2_Frame>(h2frClientRead)),
      FWrite(std::make_unique<TjxoHTTP2_Frame>(h2frClientWrite)) {
  // One stream, kept here: the reader only checks frames and decodes header blocks.
  FRead->TrackStreams = false;
  // Nothing is sent from here: frames only queue in FOutput, behind what is already there.
  FWrite->OnWriteBytes = [this](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) {
    FOutput.insert(FOutput.end(), b.begin(), b.end());
  };
  BindRead();
}

TjxoHTTP2_ClientConnection::~TjxoHTTP2_ClientConnection() = default;

void TjxoHTTP2_ClientConnection::BindRead() {
  TjxoHTTP2_Frame& r = *FRead;
  r.OnReadFrameSettings = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Settings& f) { OnSettings(f); };
  r.OnReadFramePing = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Ping& f) {
    // An acknowledgement answers a PING and must not be answered itself, or the two sides would go
    // on for ever.
    if (f.ACK) return;
    TjxoHTTP2_Frame_Ping& w = FWrite->Frame_Ping();
    w.ACK = true;
    w.PayLoad = f.PayLoad;
    w.WriteBytes();
  };
  r.OnReadFrameHeaders = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Headers& f) { OnHeaders(f); };
  r.OnReadFrameData = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data& f) { OnData(f); };
  r.OnReadFrameWindowUpdate = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_WindowUpdate& f) { OnWindowUpdate(f); };
  r.OnReadFrameRSTStream = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_RSTStream& f) {
    if (f.StreamIdentifier == kStream)
      Fail(h2erNO_ERROR, "HTTP/2 stream reset by the server (error " + CodeText(f.ErrorCode) + ").");
  };
  r.OnReadFrameGoAway = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_GoAway& f) {
    FGoAwaySent = true;  // the connection is over: nothing more to tell the server
    Fail(h2erNO_ERROR, "HTTP/2 connection ended by the server (GOAWAY, error " + CodeText(f.ErrorCode) + ").");
  };
  // This side announced no push.
  r.OnReadFramePushPromise = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_PushPromise&) {
    Fail(h2erPROTOCOL_ERROR, "Invalid Frame Type.");
  };
}

void TjxoHTTP2_ClientConnection::Start() {
  // The preface has to be the first octets on the connection, ahead of the SETTINGS frame.
  FOutput.insert(FOutput.end(), kPreface.begin(), kPreface.end());
  TjxoHTTP2_Frame_Settings& s = FWrite->Frame_Settings();
  s.RestoreDefaults();
  s.EnablePush = false;
  s.WriteBytes();
  FState = TState::Started;
}

void TjxoHTTP2_ClientConnection::ReadBytes(const uint8_t* aData, size_t aSize) {
  // Octets that arrive after the end are dropped without an error.
  if (FState == TState::Closed) return;
  try {
    FRead->ReadBytes(aData, aSize);
  } catch (const TjxoHTTP2Exception& e) {
    // Fail has already closed the state and written its GOAWAY. Errors thrown directly, by the
    // frame reader or a window check, get theirs here. A stream error ends the whole connection
    // too, since it has just the one stream.
    if (FState != TState::Closed) {
      FState = TState::Closed;
      WriteGoAway(e.ErrorCode());
    }
    throw;
  }
}

void TjxoHTTP2_ClientConnection::Fail(Th2ErrorCodes aErrorCode, const std::string& aMessage) {
  // Closed is set before the throw, so the catch in ReadBytes does not handle the failure a second
  // time.
  FState = TState::Closed;
  WriteGoAway(aErrorCode);
  throw TjxoHTTP2Exception(aErrorCode, 0, h2errGO_AWAY, aMessage);
}

void TjxoHTTP2_ClientConnection::OnSettings(TjxoHTTP2_Frame_Settings& aFrame) {
  if (aFrame.ACK) return;
  using S = TjxoHTTP2_Frame_Settings;
  // The reading object holds the server's settings in force; only the first
  // SETTINGS decides whether extended CONNECT is allowed.
  if (FState == TState::Started) {
    if (!aFrame.EnableConnectProtocol) Fail(h2erNO_ERROR, "Error reading Frame Settings: connect is not enabled.");
    FState = TState::SettingsReceived;
  }
  if (aFrame.Carries(S::kHeaderTableSize)) FWrite->HPACK().SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
  if (aFrame.Carries(S::kMaxFrameSize)) FPeerMaxFrameSize = aFrame.MaxFrameSize;
  if (aFrame.Carries(S::kInitialWindowSize)) {
    // A new initial window moves the stream's window by the difference, not to the new value.
    // After 60000 of 65535 octets are sent, 5535 remain; an initial size of 100000 makes that
    // 40000, while 16384 makes it -43616. A negative window is valid and simply holds DATA back.
    // The connection window is not touched by SETTINGS.
    const int64_t next = FSendStream + int64_t(aFrame.InitialWindowSize) - int64_t(FPeerInitialWindow);
    if (next > kH2MaxInt31) jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, "SETTINGS: window above 2^31-1.");
    FSendStream = next;
    FPeerInitialWindow = aFrame.InitialWindowSize;
  }
  // The acknowledgement follows once the values are in force, and DATA released by a larger window
  // is queued after it.
  TjxoHTTP2_Frame_Settings& w = FWrite->Frame_Settings();
  w.ACK = true;
  w.WriteBytes();
  SendPending();
}

void TjxoHTTP2_ClientConnection::WriteRequest(const jxo::plat::StringList& aLines) {
  if (FState != TState::SettingsReceived) throw jxo::plat::Exception("HTTP/2 request written out of turn.");
  TjxoHTTP2_Frame_Headers& h = FWrite->Frame_Headers();
  h.Clear();
  h.ClearFlags();
  h.EndHeaders = true;
  h.Headers = aLines;
  // A fixed identifier keeps the frame from drawing one from its counter.
  h.StreamIdentifier = kStream;
  h.WriteBytes();
  FState = TState::RequestSent;
}

void TjxoHTTP2_ClientConnection::OnHeaders(TjxoHTTP2_Frame_Headers& aFrame) {
  // HEADERS are accepted as the response or as trailers; on another stream, before the request or
  // after the server's end they are a protocol error.
  if (aFrame.StreamIdentifier != kStream || (FState != TState::RequestSent && FState != TState::Open))
    Fail(h2erPROTOCOL_ERROR, "Invalid Frame Type.");
  if (FState == TState::RequestSent) {
    // Stored before the status check, so the owner can still read the response when the tunnel is
    // refused.
    FResponse = aFrame.Headers;
    if (aFrame.Status() != 200) Fail(h2erNO_ERROR, "Error reading Frame Headers: status <> 200");
    FState = TState::Open;
  }
  // Trailers end the server's half like DATA with END_STREAM does.
  if (aFrame.EndStream && FState == TState::Open) FState = TState::RemoteEnded;
}

void TjxoHTTP2_ClientConnection::OnData(TjxoHTTP2_Frame_Data& aFrame) {
  if (aFrame.StreamIdentifier != kStream || FState != TState::Open) Fail(h2erPROTOCOL_ERROR, "Invalid Frame Type.");
  // Flow control counts the whole payload, padding included: 100 data octets with 20 of padding
  // and the pad-length octet use 121 of both windows, and 21 are given back below.
  const int64_t length = FRead->FrameLength();
  if (length > FRecvConnection || length > FRecvStream)
    jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: Flow-control window exceeded.");
  FRecvConnection -= length;
  FRecvStream -= length;
  if (FInputPos > 0 && FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  FInput.insert(FInput.end(), aFrame.Data.begin(), aFrame.Data.end());
  // Padding is never handed on: its window goes back at once.
  const int64_t padding = length - int64_t(aFrame.Data.size());
  if (padding > 0) {
    FConsumedConnection += padding;
    FConsumedStream += padding;
    GrantWindow(0, FConsumedConnection);
    GrantWindow(kStream, FConsumedStream);
  }
  if (aFrame.EndStream) FState = TState::RemoteEnded;
}

// Moves the read position and counts the octets towards the next window grant; a count above
// InputSize is cut to it. A pointer from InputData must not be used after this call or after
// ReadBytes, as both can change the buffer.
void TjxoHTTP2_ClientConnection::Consume(size_t aCount) {
  aCount = std::min(aCount, InputSize());
  if (aCount == 0) return;
  FInputPos += aCount;
  if (FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  FConsumedConnection += int64_t(aCount);
  FConsumedStream += int64_t(aCount);
  GrantWindow(0, FConsumedConnection);
  // Once the server has ended its half, the stream needs no more window; the connection's is still
  // kept up.
  if (FState == TState::Open) GrantWindow(kStream, FConsumedStream);
}

// Granted back once half the window is used, so WINDOW_UPDATE frames stay few.
void TjxoHTTP2_ClientConnection::GrantWindow(uint32_t aStream, int64_t& aConsumed) {
  // Half is 32767: after 20000 consumed octets nothing is sent, after 13000 more one update grants
  // 33000. aConsumed refers to the caller's counter, which then starts again at 0.
  if (aConsumed < kInitialWindow / 2 || FState == TState::Closed) return;
  TjxoHTTP2_Frame_WindowUpdate& w = FWrite->Frame_WindowUpdate();
  w.StreamIdentifier = aStream;
  w.WindowSizeIncrement = uint32_t(aConsumed);
  w.WriteBytes();
  (aStream == 0 ? FRecvConnection : FRecvStream) += aConsumed;
  aConsumed = 0;
}

void TjxoHTTP2_ClientConnection::OnWindowUpdate(const TjxoHTTP2_Frame_WindowUpdate& aFrame) {
  // A window for a stream this side never opened is ignored.
  if (aFrame.StreamIdentifier != 0 && aFrame.StreamIdentifier != kStream) return;
  int64_t& window = aFrame.StreamIdentifier == 0 ? FSendConnection : FSendStream;
  // Checked in 64 bits before adding, so a refused update leaves the window as it was.
  if (window + int64_t(aFrame.WindowSizeIncrement) > kH2MaxInt31)
    jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, "WINDOW_UPDATE: window above 2^31-1.");
  window += aFrame.WindowSizeIncrement;
  SendPending();
}

void TjxoHTTP2_ClientConnection::WriteData(const uint8_t* aData, size_t aSize) {
  // Writing stays allowed after the server has ended its half, as the two halves end separately.
  if (!Opened() || FLocalEnded || FEndPending) throw jxo::plat::Exception("HTTP/2 stream is not open for writing.");
  // The whole write or none of it, so the tunnel never carries half a frame.
  // An empty queue takes any write: one long message must not be refused
  // only because the server opens its window as it reads.
  if (QueuedBytes() > 0 && QueuedBytes() + aSize > MaxQueuedBytes)
    throw jxo::plat::Exception("HTTP/2 send queue full: the server does not open its flow-control window.");
  // Sent octets are cut off the front only when they make up at least half of the buffer, so small
  // writes don't each move the whole queue: with 1000 octets held, that is from 500 sent.
  if (FPendingPos > 0 && FPendingPos >= FPending.size() / 2) {
    FPending.erase(FPending.begin(), FPending.begin() + std::ptrdiff_t(FPendingPos));
    FPendingPos = 0;
  }
  FPending.insert(FPending.end(), aData, aData + aSize);
  SendPending();
}

void TjxoHTTP2_ClientConnection::EndStream() {
  // Does nothing before the tunnel opens or when the end has already gone out.
  if (FLocalEnded || !Opened()) return;
  FEndPending = true;
  SendPending();
}

// Sends queued DATA in frames bounded by both windows and by the smaller frame limit of the two
// sides. With 40000 octets queued, a window of 30000 and a limit of 16384, frames of 16384 and
// 13616 leave and 10000 stay.
void TjxoHTTP2_ClientConnection::SendPending() {
  if (FState != TState::Open && FState != TState::RemoteEnded) return;
  const uint32_t most = std::min<uint32_t>(FPeerMaxFrameSize, kH2MaxWritePayload);
  while (QueuedBytes() > 0) {
    const int64_t window = std::min(FSendConnection, FSendStream);
    // Returning here also holds back END_STREAM, which must come after the last queued octet.
    if (window <= 0) return;
    const uint32_t n = uint32_t(std::min<int64_t>({int64_t(QueuedBytes()), window, int64_t(most)}));
    AppendDataFrame(FPending.data() + FPendingPos, n, 0);
    FPendingPos += n;
    FSendConnection -= n;
    FSendStream -= n;
  }
  FPending.clear();
  FPendingPos = 0;
  if (FEndPending && !FLocalEnded) {
    // An empty DATA frame uses no window, so the end can go out even when the windows are at 0.
    AppendDataFrame(nullptr, 0, kH2FlagEndStream);
    FLocalEnded = true;
  }
}

void TjxoHTTP2_ClientConnection::AppendDataFrame(const uint8_t* aData, uint32_t aSize, uint8_t aFlags) {
  // Length in three octets, high one first (16384 is 0, 64, 0), then type, flags and the
  // four-octet stream identifier, where 1 fits in the last octet.
  const uint8_t header[kH2FrameHeaderSize] = {uint8_t(aSize >> 16), uint8_t(aSize >> 8), uint8_t(aSize),
                                              uint8_t(h2ftDATA),    aFlags,              0,
                                              0,                    0,                   uint8_t(kStream)};
  FOutput.insert(FOutput.end(), header, header + kH2FrameHeaderSize);
  if (aSize) FOutput.insert(FOutput.end(), aData, aData + aSize);
}

void TjxoHTTP2_ClientConnection::WriteGoAway(Th2ErrorCodes aErrorCode) {
  // In Idle the preface has not been written, and no frame may go before it.
  if (FGoAwaySent || FState == TState::Idle) return;
  FGoAwaySent = true;
  TjxoHTTP2_Frame_GoAway& g = FWrite->Frame_GoAway();
  g.Clear();
  g.ErrorCode = aErrorCode;
  g.LastStreamid = 0;  // no stream of the server's was processed
  g.WriteBytes();
}

void TjxoHTTP2_ClientConnection::TakeOutput(TBytes& aBytes) {
  // An empty target takes over the buffer without copying.
  if (aBytes.empty())
    aBytes.swap(FOutput);
  else
    aBytes.insert(aBytes.end(), FOutput.begin(), FOutput.end());
  FOutput.clear();
}
