#pragma once
// The server side of HTTP/2 on one accepted connection, as a state machine:
// the client's octets go in (ReadBytes), the octets to send come out
// (TakeOutput), and each complete request comes out as a record for the owner
// to raise (TakeRequests, then TakePushRequests for the streams promised
// meanwhile). It owns a reading TjxoHTTP2_Frame (role h2frServerRead) and a
// writing one (h2frServerWrite), answers SETTINGS, PING and WINDOW_UPDATE
// itself, insists that the client's first frame is SETTINGS, writes the
// responses and server pushes it is handed, and turns protocol errors into
// GOAWAY (the connection ends: GoAwaySent) or RST_STREAM (the stream ends,
// the other streams go on). Floods of SETTINGS, PING, RST_STREAM or
// CONTINUATION frames end the connection with ENHANCE_YOUR_CALM.
//
// Thread rules: it takes no lock. The owner serialises every call with one
// lock per connection, so the reading thread, the threads that answer and the
// keep-alive PING never interleave frame octets or HPACK state. Events of the
// frame objects run inside the call that caused them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jxoHTTP2_Frame.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"

// A request to raise: the client's (StreamIdentifierRequest) or one of a
// stream this side promised (StreamIdentifierPush).
struct TjxoHTTP2RequestRecord {
  uint32_t StreamIdentifierRequest = 0;
  uint32_t StreamIdentifierPush = 0;
  jxo::plat::StringList Headers;  // "name=value" lines, pseudo-headers first
  TBytes Bytes;                   // the body gathered in memory
  std::shared_ptr<jxo::plat::Stream> PostStream;
};

class TjxoHTTP2_ServerConnection {
 public:
  TjxoHTTP2_ServerConnection();
  ~TjxoHTTP2_ServerConnection();
  TjxoHTTP2_ServerConnection(const TjxoHTTP2_ServerConnection&) = delete;
  TjxoHTTP2_ServerConnection& operator=(const TjxoHTTP2_ServerConnection&) = delete;

  TjxoHTTP2_Frame& GetHTTP2FrameRead() { return *FFrameRead; }
  TjxoHTTP2_Frame& GetHTTP2FrameWrite() { return *FFrameWrite; }

  // The settings this side announces (set before StartHTTP2), and the
  // scheme of the connection (the promised requests carry it).
  TjxoHTTP2SettingsValues LocalSettings;
  std::string Scheme = "https";
  // Flood bounds: frames the client may send per second, and CONTINUATION
  // frames per header block.
  int MaxSettingsPerSecond = 100;
  int MaxPingsPerSecond = 100;
  int MaxResetsPerSecond = 1000;
  int MaxContinuationFrames = 128;
  // Milliseconds for the flood bounds; the platform's tick unless a test sets it.
  std::function<uint64_t()> Clock;

  // Announces LocalSettings and sets the reading side's limits from them.
  void StartHTTP2();
  // Parses the octets; protocol errors are answered here, never raised.
  void ReadBytes(const uint8_t* aData, size_t aSize);
  bool SettingsReceived() const { return FSettingsReceived; }
  // A GOAWAY was written: nothing more is read, the owner ends the connection.
  bool GoAwaySent() const { return FGoAwaySent; }

  bool HasOutput() const { return !FOutput.empty(); }
  // Appends the octets to send to aBytes (in order) and forgets them.
  void TakeOutput(TBytes& aBytes);
  std::vector<TjxoHTTP2RequestRecord> TakeRequests();
  // The records TakeRequests gave, once raised: their lines and the list
  // itself are used again for the requests to come (aRequests is emptied).
  void RecycleRequests(std::vector<TjxoHTTP2RequestRecord>& aRequests);
  // The requests of promised streams not answered yet (DoHTTP2PushPromisePendingRequests).
  std::vector<TjxoHTTP2RequestRecord> TakePushRequests();
  // The stream that responses without one go to (the request being raised).
  void SetCurrentStream(uint32_t aStreamIdentifier) { FCurrentStream = aStreamIdentifier; }
  uint32_t CurrentStream() const { return FCurrentStream; }

  // Responses. aStreamIdentifier 0 is the current stream; a stream that the
  // client reset or that was answered already gets nothing. Connection-
  // specific header lines (Connection, Keep-Alive, Transfer-Encoding,
  // Upgrade, Proxy-Connection) are never written.
  void WriteHTTP2ResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                const std::vector<std::string>& aHeaders, uint32_t aStreamIdentifier);
  void WriteHTTP2Response(const std::string& aContent, const std::string& aContentType,
                          const std::vector<std::string>& aHeaders, uint32_t aStreamIdentifier);
  void WriteHTTP2Redirect(const std::string& aLocation, const std::vector<std::string>& aHeaders,
                          uint32_t aStreamIdentifier);
  // Any status with the given "name: value" lines and a body (none when
  // aBody is null or empty).
  void WriteHTTP2Reply(int aStatusCode, const std::vector<std::string>& aHeaders, jxo::plat::Stream* aBody,
                       uint32_t aStreamIdentifier);
  // No reason phrase travels in HTTP/2: aStatusText is not sent.
  void WriteHTTP2Status(int aStatusCode, const std::string& aStatusText, uint32_t aStreamIdentifier);
  // Promises a pushed GET of aPath on the stream being answered; false when
  // the client refuses push, the stream cannot carry a promise or the
  // client's stream limit is reached.
  bool WriteHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority, uint32_t aStreamIdentifier);
  // Once per connection; the last-stream field is the highest request raised.
  void WriteHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
  // The keep-alive PING: the payload of the last PING answered (zeros before any).
  void WriteHTTP2Ping();
  void DoHTTP2Exception(const TjxoHTTP2Exception& E);

  // Streams the client opened that are still in use.
  uint32_t ConcurrentStreams() const;

 private:
  struct Rate {
    uint64_t start = 0;
    int count = 0;
  };

  void BindRead();
  void BindWrite();
  void DoHTTP2WriteBytes(std::span<const uint8_t> aBytes);
  void CheckHTTP2SettingsReceived(Th2FrameType aFrameType) const;
  void DoHTTP2ReadFrameSettings(TjxoHTTP2_Frame_Settings& aFrame);
  void DoHTTP2ReadFramePing(TjxoHTTP2_Frame_Ping& aFrame);
  void DoHTTP2ReadStreamResponse(TjxoHTTP2_StreamResponse& aStream);
  void ApplyPeerSettings(const TjxoHTTP2_Frame_Settings& aFrame);
  void CheckRate(Rate& aRate, int aMax, const char* aWhat);
  void ResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode);
  // The stream to answer on (aStreamIdentifier, else the current one);
  // 0 when it cannot take a response any more.
  uint32_t AnswerStream(uint32_t aStreamIdentifier);
  // Header lines of a response, kept in FLines: line aIndex becomes aText
  // followed by aMore; each returns the index after the lines it set.
  size_t SetLine(size_t aIndex, std::string_view aText, std::string_view aMore = {});
  // The caller's lines, without the connection-specific ones.
  size_t AddLines(size_t aIndex, const std::vector<std::string>& aHeaders);
  // Writes the first aLines of FLines as the response's HEADERS.
  void WriteHeaders(uint32_t aStreamIdentifier, size_t aLines, bool aEndStream);
  // A 200 response: its HEADERS, then the DATA that aBody fills in.
  template <class Body>
  void WriteResponse(uint32_t aStreamIdentifier, const std::string& aContentType,
                     const std::vector<std::string>& aHeaders, Body&& aBody);
  void StreamEnded(uint32_t aStreamIdentifier);

  std::unique_ptr<TjxoHTTP2_Frame> FFrameRead;
  std::unique_ptr<TjxoHTTP2_Frame> FFrameWrite;
  TBytes FOutput;
  jxo::plat::StringList FLines;
  std::vector<TjxoHTTP2RequestRecord> FRequests;
  std::vector<uint32_t> FPushPending;
  bool FSettingsReceived = false;
  bool FPeerSettingsSeen = false;
  bool FPeerEnablePush = true;
  uint32_t FPeerMaxConcurrentStreams = kH2MaxInt31;
  bool FGoAwaySent = false;
  uint32_t FLastProcessedStream = 0;
  uint32_t FCurrentStream = 0;
  int FContinuations = 0;
  Rate FSettingsRate, FPingRate, FResetRate;
};

// The GOAWAY code for a WebSocket close code: a normal close (1000, 1001) is
// NO_ERROR, every other INTERNAL_ERROR.
Th2ErrorCodes jxoH2ErrorFromCloseCode(int aCloseCode);

// The value of the first "name=value" line of a request named exactly
// aName (HTTP/2 names are lower case); empty when none. A view into aHeaders.
std::string_view jxoH2HeaderValue(const jxo::plat::StringList& aHeaders, std::string_view aName);

// A stream identifier given as text (the HTTP reply calls): 0 when empty or
// not a number.
uint32_t jxoH2StreamIdentifier(std::string_view aText);
