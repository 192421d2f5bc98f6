#pragma once
// One WebSocket connection and its protocol engine: settings, send-queue
// levels, subscriptions and pings (TjxoWSConnection); the byte-level seam
// that a transport implements (TjxoWSConnection_Abstract); HTTP/2 on the
// connection (TjxoWSConnection_Base_HTTP2, in jxoWebSocket_Connection_HTTP2.cpp); the RFC 6455 / Hixie-76 / raw TCP frame reader
// and writer with close and disconnect (TjxoWSConnection_Base_Indy).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jxoBase_Connections.h"
#include "jxoBase_Helpers.h"
#include "jxoBase_LeanString.h"
#include "jxoBase_OnFirstUse.h"
#include "jxoBase_Options.h"
#include "jxoBase_Types.h"
#include "jxoHTTP2_Types.h"
#include "jxoPlatform_StringList.h"
#include "jxoPlatform_Thread.h"
#include "jxoWebSocket_Classes_Queues.h"
#include "jxoWebSocket_Extension_Seam.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_KeptHeads.h"

class TjxoWSConnection;

// A piece of a gathered write.
struct TjxoIOPiece {
  const uint8_t* Data;
  size_t Size;
};

using TjxoWSMessageEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Text)>;
using TjxoWSBinaryEvent = std::function<void(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream)>;
using TjxoWSFragmentedEvent = std::function<void(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream,
                                                 TOpcode OpCode, bool Continuation)>;
using TjxoWSConnectionEvent = std::function<void(TjxoWSConnection* Connection)>;
using TjxoWSChannelEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Channel)>;
// One HTTP/2 request: its header lines ("name=value", pseudo-headers such as
// ":method" and ":path" first), the body gathered in memory (empty when it
// went into aPostStream or there was none), the client's stream (0 for a
// pushed resource) and the stream this side promised (0 for a client's request).
using TjxoWSHTTP2RequestEvent =
    std::function<void(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders, const TBytes& Bytes,
                       uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                       jxo::plat::Stream* aPostStream)>;

// A connection's event handlers. A component gives all its connections the
// same ones, so it makes one block that they share instead of each carrying
// eight handlers; setting a handler on one connection gives that connection
// a copy of its own first.
struct TjxoWSConnectionEvents {
  TjxoWSConnectionEvent OnUpdate;
  TjxoWSMessageEvent OnMessage;
  TjxoWSBinaryEvent OnBinary;
  TjxoWSConnectionEvent OnHandshake;
  TjxoWSChannelEvent OnSubscription;
  TjxoWSChannelEvent OnUnSubscription;
  TjxoWSFragmentedEvent OnFragmented;
  TjxoWSHTTP2RequestEvent OnHTTP2Request;
};

// Which send-queue level a kind of send uses.
class TjxoWSQueue {
 public:
  TwsQueueMsgLevels Level = qmNone;
  void Assign(const TjxoWSQueue& aSource) { *this = aSource; }
};

class TjxoWSQueueOptions {
 public:
  TjxoWSQueue Text, Binary, Ping;
  void Assign(const TjxoWSQueueOptions& aSource) { *this = aSource; }
};

// The application's handle on one WebSocket connection, whatever the transport.
class TjxoWSConnection : public TjxoTCPConnection {
 public:
  TjxoWSConnection();
  ~TjxoWSConnection() override;

  // Sends at once or queues, by QueueOptions. aSize > 0 cuts a message into
  // frames of that many bytes.
  void WriteData(const std::string& aText, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void WriteData(jxo::plat::Stream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);
  void Ping(const std::string& aText);
  // Sends a ping and waits up to aTimeOut ms for the pong carrying aText.
  bool Ping(const std::string& aText, int aTimeOut);
  // Sends aText and returns the first text received within aTimeOut ms.
  std::string WriteAndWaitData(const std::string& aText, int aTimeOut);

  void DoSubscribe(const std::string& aChannels);
  void DoUnSubscribe(const std::string& aChannels);
  bool Subscribed(const std::string& aChannel);
  std::vector<std::string> Subscriptions();

  void DoMessage(const std::string& aText);
  void DoBinary(jxo::plat::MemoryStream& aStream);
  void DoFragmented(jxo::plat::MemoryStream& aStream, TOpcode aOpCode, bool aContinuation);
  // The components store each received text here before they deliver it;
  // WriteAndWaitData takes it as the reply.
  void SetMsgReceivedText(const std::string& aText);

  // Sends the queued items, level 0 first; run by the thread that reads the connection.
  void DoWriteQueuedData();
  // An item was queued: the reading thread is woken to send it.
  virtual void WakeReader() {}
  size_t QueuedCount();

  // The connection's own copy of the component's extension settings.
  virtual void SetExtensions(const TjxoWSExtensionSet& aExtensions) { FExtensions.Reset(aExtensions.Clone()); }
  // The component's settings, shared until this connection needs its own
  // copy (an offer to answer, or a call of Extensions()); most connections
  // agree to no extension and never make one.
  void ShareExtensions(std::shared_ptr<const TjxoWSExtensionSet> aSettings);
  // Made on first use from the shared settings.
  TjxoWSExtensionSet& Extensions();
  // Replaces the extension set (the handshake, once an extension is agreed).
  void SetExtensionSet(std::unique_ptr<TjxoWSExtensionSet> aSet);
  virtual std::string GetURL() { return URL; }

  virtual void Disconnect() { SetDisconnected(true); }
  virtual void Disconnect(int aCloseCode) { (void)aCloseCode; SetDisconnected(true); }
  virtual void DoClose(int aCloseCode) { (void)aCloseCode; SetDisconnected(true); }
  virtual void Close() { SetDisconnected(true); }
  virtual void Close(int aCloseCode) { (void)aCloseCode; SetDisconnected(true); }
  virtual void QueuePing(const std::string& aText);
  virtual void DoPing(const std::string& aText);
  virtual void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) = 0;
  virtual void DoWriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) = 0;

  // The first True frees every queued send.
  void SetDisconnected(bool aValue);

  TjxoWSQueueOptions& QueueOptions() { return FQueueOptions; }
  void SetQueueOptions(const TjxoWSQueueOptions& aValue) { FQueueOptions.Assign(aValue); }
  // The reply's header lines (a client's: its request's), kept for the
  // connection's life.
  jxo::plat::StringList& HeadersResponse() { return FHeads.Response(); }
  // Per-connection state items of the sub-protocols (owned by the queue).
  TjxoQueue& ProtocolData() { return Rare().ProtocolData; }

  int CloseCode() const { return FCloseCode.load(); }
  std::string CloseReason();
  std::string Pong();
  TjxoLeanString MsgError;

  // Settings (the one-byte ones together: each connection carries them).
  TwsSpecification Specification = spRFC6455;
  bool Masked = false;
  bool ValidateUTF8 = false;
  bool RaiseDisconnectExceptions = true;
  TwsFragmentedMessages FragmentedMessages = frgOnlyBuffer;
  bool CleanDisconnect = true;
  bool NotifyConnection = true;
  bool NotifyDisconnection = true;
  std::string Protocol;
  // Largest message accepted from the peer; a longer one closes with 1009.
  uint64_t MaxMessageSize = 64ull * 1024 * 1024;
  // Most bytes of queued sends (QueueOptions) the connection holds; a send
  // past it drops the connection, whose peer does not read fast enough.
  uint64_t MaxQueuedBytes = 16ull * 1024 * 1024;
  std::string URL;
  void* ApiData = nullptr;
  std::atomic<bool> Enabled{false};

 private:
  // This and the close code share the word that Enabled starts.
  TjxoWSQueueOptions FQueueOptions;

 protected:
  std::atomic<int> FCloseCode{0};

 public:
  TjxoLeanString LastSubscription, LastUnSubscription;
  std::atomic<TDateTime> LastPing{0}, LastPong{0}, FirstPing{0};

  // Per-connection events, wired by the owning component; fired on the
  // reading thread. Set them before the connection reads, or on its reading
  // thread, as with any field of the connection.
  const TjxoWSConnectionEvents& Events() const;
  // Takes the component's block, shared with its other connections (null: no handlers).
  void ShareEvents(std::shared_ptr<const TjxoWSConnectionEvents> aEvents) { FEvents = std::move(aEvents); }
  const TjxoWSConnectionEvent& OnUpdate() const { return Events().OnUpdate; }
  const TjxoWSMessageEvent& OnMessage() const { return Events().OnMessage; }
  const TjxoWSBinaryEvent& OnBinary() const { return Events().OnBinary; }
  const TjxoWSConnectionEvent& OnHandshake() const { return Events().OnHandshake; }
  const TjxoWSChannelEvent& OnSubscription() const { return Events().OnSubscription; }
  const TjxoWSChannelEvent& OnUnSubscription() const { return Events().OnUnSubscription; }
  const TjxoWSFragmentedEvent& OnFragmented() const { return Events().OnFragmented; }
  void SetOnUpdate(TjxoWSConnectionEvent aValue) { OwnEvents().OnUpdate = std::move(aValue); }
  void SetOnMessage(TjxoWSMessageEvent aValue) { OwnEvents().OnMessage = std::move(aValue); }
  void SetOnBinary(TjxoWSBinaryEvent aValue) { OwnEvents().OnBinary = std::move(aValue); }
  void SetOnHandshake(TjxoWSConnectionEvent aValue) { OwnEvents().OnHandshake = std::move(aValue); }
  void SetOnSubscription(TjxoWSChannelEvent aValue) { OwnEvents().OnSubscription = std::move(aValue); }
  void SetOnUnSubscription(TjxoWSChannelEvent aValue) { OwnEvents().OnUnSubscription = std::move(aValue); }
  void SetOnFragmented(TjxoWSFragmentedEvent aValue) { OwnEvents().OnFragmented = std::move(aValue); }

 protected:
  // Set by the reader: the peer's close code and reason, the text of a pong
  // that matched a ping.
  void SetCloseInfo(int aCode, const std::string& aReason);
  void SetPong(const std::string& aText);
  void ClearQueues();

  // The set the frames use: the own copy, else one that agreed to nothing.
  TjxoWSExtensionSet& ExtensionsInUse();

  TjxoWSKeptHeads FHeads;
  // This connection's own block, copied from the shared one on first need.
  TjxoWSConnectionEvents& OwnEvents();

 private:
  std::shared_ptr<const TjxoWSConnectionEvents> FEvents;
  TjxoQueueList& QueueOf(TwsQueueMsgLevels aLevel);
  void Enqueue(TwsQueueMsgLevels aLevel, TjxoQueueObjectPtr aItem);

  std::shared_ptr<const TjxoWSExtensionSet> FExtensionSettings;
  TjxoOnFirstUse<TjxoWSExtensionSet> FExtensions;
  std::atomic<uint64_t> FQueuedBytes{0};

  // What an idle connection never uses: queued sends, subscriptions, the
  // sub-protocols' items, and the hand-over of replies to waiting senders.
  struct TRareState {
    TjxoQueueList QueueLevel0, QueueLevel1, QueueLevel2;
    jxo::plat::StringList Subscriptions;
    TjxoQueue ProtocolData;
    std::mutex ReplyLock;  // close reason, pong and received text hand-over
    std::condition_variable ReplyCV;
    std::string CloseReason;
    std::string Pong;
    std::string MsgReceivedText;
    uint64_t MsgReceivedSeq = 0;
  };
  TRareState& Rare() { return FRare.Get(); }
  TjxoOnFirstUse<TRareState> FRare;
};

// The byte-level operations a transport implements. Reads never wait: they
// take at most what is buffered.
class TjxoWSConnection_Abstract : public TjxoWSConnection {
 public:
  virtual size_t GetInputBufferSize() = 0;
  // Takes up to aCount buffered bytes into aBuffer; returns how many.
  virtual size_t ReadBytes(uint8_t* aBuffer, size_t aCount) = 0;
  // Appends min(aCount, buffered) bytes (aCount -1: all buffered) to aBuffer.
  size_t ReadBytes(TBytes& aBuffer, int64_t aCount);
  // Hands the buffered input to aTake as one piece, without a copy and under
  // whatever guards the buffer (so aTake must not touch this connection's
  // input); aTake returns how many bytes it used, the rest stays buffered.
  // Returns how many bytes are left.
  using TInputTake = size_t (*)(void* aContext, const uint8_t* aData, size_t aSize);
  virtual size_t TakeInput(TInputTake aTake, void* aContext) = 0;
  virtual void WriteBytes(const uint8_t* aData, size_t aSize) = 0;
  void WriteBytes(const TBytes& aBytes) { WriteBytes(aBytes.data(), aBytes.size()); }
  // Writes the pieces as one piece, no other write between them (a frame's
  // header and its payload in one gathered write).
  virtual void WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount);
  // A line with CR LF added.
  virtual void WriteLn(std::string_view aText);
  virtual void WriteBufferOpen() = 0;
  virtual void WriteBufferFlush() = 0;
  virtual void WriteBufferClose() = 0;
};

class TjxoHTTP2_Frame;
class TjxoHTTP2_ServerConnection;
struct TjxoHTTP2RequestRecord;

// The server side of HTTP/2 on a connection whose transport is trpHTTP2: the
// octets read go to an HTTP/2 engine (TjxoHTTP2_ServerConnection), each
// complete request is raised as OnHTTP2Request on the reading thread, and
// the responses are written through the engine.
//
// Thread rules: every call into the engine holds the connection's main lock,
// and the octets it produced go to the socket under that lock, so frames of
// the reading thread, of threads that answer and of the keep-alive PING never
// interleave. OnHTTP2Request runs without the lock; a response written from
// it goes out with the rest of the read step. A response without a stream
// (0, or none in the HTTP/1.1 reply calls) answers the request being raised.
class TjxoWSConnection_Base_HTTP2 : public TjxoWSConnection_Abstract {
 public:
  TjxoWSConnection_Base_HTTP2();
  ~TjxoWSConnection_Base_HTTP2() override;

  // Announces the settings, marks the connection enabled and raises OnUpdate.
  virtual void StartHTTP2();
  // One read step: every buffered octet to the engine, then the requests it completed.
  virtual void ReadHTTP2Frames();
  virtual void WriteHTTP2Ping(const std::string& aText);
  // Writes GOAWAY and ends the connection.
  virtual void WriteHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData);
  virtual void WriteHTTP2ResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                        const std::vector<std::string>& aHeaders, uint32_t aStreamIdentifier);
  virtual void WriteHTTP2Response(const std::string& aContent, const std::string& aContentType,
                                  const std::vector<std::string>& aHeaders, uint32_t aStreamIdentifier);
  virtual void WriteHTTP2Status(int aStatusCode, const std::string& aStatusText, uint32_t aStreamIdentifier);
  virtual void WriteHTTP2Reply(int aStatusCode, const std::vector<std::string>& aHeaders, jxo::plat::Stream* aBody,
                               uint32_t aStreamIdentifier);
  virtual void WriteHTTP2Redirect(const std::string& aLocation, const std::vector<std::string>& aHeaders,
                                  uint32_t aStreamIdentifier);
  // Promises a pushed GET of aPath on the request being raised; its request
  // is raised after the read step. False when no promise could be made.
  virtual bool WriteHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority);
  // Raises the requests of the promised streams (re-entry does nothing).
  void DoHTTP2PushPromisePendingRequests();

  // The engine, to be configured before StartHTTP2 (settings to announce,
  // scheme, limits); afterwards only under the main lock.
  TjxoHTTP2_ServerConnection& HTTP2();
  TjxoHTTP2_Frame& GetHTTP2FrameRead();
  TjxoHTTP2_Frame& GetHTTP2FrameWrite();
  // Streams the client opened that are still in use.
  uint32_t HTTP2ConcurrentStreams();

  const TjxoWSHTTP2RequestEvent& OnHTTP2Request() const { return Events().OnHTTP2Request; }
  void SetOnHTTP2Request(TjxoWSHTTP2RequestEvent aValue) { OwnEvents().OnHTTP2Request = std::move(aValue); }

 protected:
  virtual void DoHTTP2Request(TjxoHTTP2RequestRecord& aRequest);
  // Sends what the engine wrote; the reading thread's writes wait for the end of its step.
  void FlushHTTP2(bool aReaderToo);
  // The same, with CS() held by the caller.
  TjxoHTTP2_ServerConnection& HTTP2Locked();
  void FlushHTTP2Locked(bool aReaderToo);
  template <class F>
  void HTTP2Write(F&& aWrite);

 private:
  // The engine and its buffers, made when the connection first speaks HTTP/2.
  struct THTTP2State;
  THTTP2State& HTTP2State();
  TjxoOnFirstUse<THTTP2State> FHTTP2;
};

enum TPayload : uint8_t { pa7bits, pa16bits, pa64bits };

// The reading state of one message.
class TjxoWSMsg {
 public:
  void Clear();
  jxo::plat::MemoryStream& GetStream();
  bool HasStream() const { return FStream != nullptr; }
  std::unique_ptr<jxo::plat::MemoryStream> TakeStream() { return std::move(FStream); }
  // Payload bytes held so far, as text or in the stream.
  uint64_t HeldSize() const;
  void Reserve(size_t aSize);
  // aSize more payload bytes at the end, to be written by the caller.
  uint8_t* Extend(size_t aSize);
  // The collected text; the message is cleared.
  std::string TakeText();

  bool FContinuation = false;
  bool FFragmented = false;
  int FMaskIndex = 0;
  TOpcode FOpCode = opNone;
  TPayload FPayLoad = pa7bits;
  uint64_t FPayLoadLength = 0;  // while the payload is read: the bytes still missing
  int FPLState = 0;
  TBytes FReadBuffer;           // raw TCP all-bytes scanning: the unscanned bytes
  bool FReadMasked = false;
  int FState = 0;
  uint8_t Mask[4] = {0, 0, 0, 0};
  bool FCompressed = false;     // the data message arrived compressed (RSV1 on its first frame)
  bool FIncomplete = false;     // a data frame with FIN clear was read; more must follow
  TjxoUTF8Validator FUTF8;      // an uncompressed text message so far, across its fragments
  bool FFrameCompressed = false;  // the payload of the frame being read is to be inflated
  uint64_t FFrameStart = 0;       // where that payload starts in the message stream
  bool FText = false;           // the payload collects in text form (an uncompressed text delivered whole)

 private:
  std::unique_ptr<jxo::plat::MemoryStream> FStream;
  std::string FTextData;
};

struct TjxoPing {
  TDateTime FDate = 0;
  std::string FText;
};

class TjxoWSServerForwardBase {
 public:
  virtual ~TjxoWSServerForwardBase() = default;
  bool Enabled = false;
};

// Where a connection's HTTP request is forwarded to.
class TjxoWSServerForwardHTTP : public TjxoWSServerForwardBase {
 public:
  std::string Document;
  std::string URL;
  TjxoTCPTLS_Options& TLSOptions() {
    if (!FTLSOptions) FTLSOptions = std::make_unique<TjxoTCPTLS_Options>();
    return *FTLSOptions;
  }
  std::string GetForwardURL() const { return URL + Document; }

 private:
  std::unique_ptr<TjxoTCPTLS_Options> FTLSOptions;
};

// The WebSocket protocol engine over a byte transport.
class TjxoWSConnection_Base_Indy : public TjxoWSConnection_Base_HTTP2 {
 public:
  TjxoWSConnection_Base_Indy();
  ~TjxoWSConnection_Base_Indy() override;

  // TCP base and TjxoWSConnection overrides.
  void DisconnectOnError() override;
  void Disconnect() override;
  void Disconnect(int aCloseCode) override;
  void DoClose(int aCloseCode) override;
  void Close() override;
  void Close(int aCloseCode) override;
  void DoPing(const std::string& aText) override;
  void DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) override;
  void DoWriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) override;

  virtual bool HasTCPConnection() = 0;
  // Ends the connection once: close frame (when CleanDisconnect), TCP close,
  // then raises aMessage when RaiseDisconnectExceptions.
  virtual void DoDisconnect(const std::string& aMessage, int aCloseCode);
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed) = 0;
  virtual void ClearInputBuffer() = 0;
  // Answers or checks the opening handshake (server and client classes).
  virtual void DoHandshake() {}
  virtual void WriteTextFrame(const std::string& aText, TOpcode aOpCode, bool aFragmented);
  virtual void WriteStreamFrame(jxo::plat::Stream& aStream, TOpcode aOpCode, bool aFragmented);
  virtual void WriteFragmentedText(const std::string& aText, TOpcode aOpCode, bool aContinuation, int aSize);
  virtual void WriteFragmentedStream(jxo::plat::Stream& aStream, TOpcode aOpCode, bool aContinuation, int aSize);
  virtual void WriteHixieFrame(const std::string& aText, TOpcode aOpCode);
  virtual void WriteHTTPResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                       const std::string& aStreamIdentifier, const std::vector<std::string>& aHeaders);
  virtual void WriteHTTPStatus(int aCode, const std::string& aText);
  virtual void WriteHTTPRedirect(const std::string& aURL, const std::vector<std::string>& aHeaders);
  void WriteHTTPResponse(const std::string& aContent, const std::string& aContentType,
                         const std::string& aStreamIdentifier, const std::vector<std::string>& aHeaders);
  // One event on an event stream; the stream's head goes out before the first.
  void WriteSSEMessage(const std::string& aText);
  void LogReceivedFrame(TOpcode aOpCode, jxo::plat::Stream& aStream);
  // Received frames in readable form to the traffic log, when it asks for them.
  virtual bool LogsReceivedFrames() { return false; }
  virtual void LogReceivedText(TOpcode aOpCode, std::string_view aText) { (void)aOpCode; (void)aText; }
  virtual void LogSentTextFrame(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
    (void)aOpCode; (void)aText; (void)aFragmented;
  }
  virtual void LogSentStreamFrame(TOpcode aOpCode, jxo::plat::Stream& aStream, bool aFragmented) {
    (void)aOpCode; (void)aStream; (void)aFragmented;
  }
  virtual void DoFrameReceived();
  uint64_t GetPayLoadLength();
  // Validates and decodes a text payload; invalid UTF-8 ends the connection with 1007.
  virtual void DecodeUTF8(jxo::plat::MemoryStream& aStream, std::string& aText);
  // Runs reader steps while bytes are buffered (the handshake first, when not yet enabled).
  virtual void ReadData(bool aMaskRequired);
  virtual void AfterReadData() {}
  // Waits up to aTimeOutMs for more bytes from the socket; False when none came.
  virtual bool WaitForData(int aTimeOutMs) { (void)aTimeOutMs; return false; }

  bool IsValidUTF8(jxo::plat::MemoryStream& aStream);
  static bool IsControlOpCode(TOpcode aOpCode) { return jxoIsControlOpCode(aOpCode); }
  size_t PendingPings();

  // The library's own event-stream fields ("retry: 3000"), never outside text.
  void WriteSSEFields(const std::string& aFields);

  int ReadBufferSize = 16384;
  int ReadTimeOut = 10;
  // An extra header line sent with content responses when not empty.
  TjxoLeanString AltSvc;
  // The request's header lines, kept like HeadersResponse().
  jxo::plat::StringList& HeadersRequest() { return FHeads.Request(); }
  TjxoWSServerForwardHTTP& Forward_HTTP() {
    if (!FForward_HTTP) FForward_HTTP = std::make_unique<TjxoWSServerForwardHTTP>();
    return *FForward_HTTP;
  }

 protected:
  void ReadFrameRFC6455(bool aMaskRequired);
  void ReadFrameHixie76();
  void ReadFrameTCP();
  void ReadFrameRFC8441();
  void DoMessageReceived();
  void DoFragmentReceived();
  // A protocol error: ends the connection with the code (raises when RaiseDisconnectExceptions).
  void ProtocolError(const std::string& aMessage, int aCloseCode);
  bool DisconnectRan() const { return FDoDisconnect.load(); }

 private:
  TjxoWSMsg* CurrentMsg();
  TjxoWSMsg* DataMsg();
  TjxoWSMsg* ControlMsg();
  // Parsing runs under the input buffer's guard and only notes what it
  // found; the reader acts on it (errors, delivery) afterwards.
  enum class TParseOutcome : uint8_t { More, Frame, Error, Drop };
  struct TParseState {
    bool MaskRequired = false;
    TParseOutcome Outcome = TParseOutcome::More;
    int Code = 0;
    const char* Error = "";
  };
  static size_t ParseInputThunk(void* aSelf, const uint8_t* aData, size_t aSize);
  size_t ParseInput(const uint8_t* aData, size_t aSize);
  // True with a whole header in aHeader; aUsed: the bytes of aData it took
  // (or that are held until the rest comes).
  bool TakeHeader(const uint8_t* aData, size_t aSize, TjxoWSFrameHeader& aHeader, size_t& aUsed);
  // The Begin/Select/Start steps return False once the frame's outcome is set.
  bool BeginFrame(const TjxoWSFrameHeader& aHeader);
  bool SelectFrameMessage(uint8_t aOpCode);
  bool StartPayload();
  void TakePayload(const uint8_t* aData, size_t aSize);
  bool ParseFailed(const char* aText, int aCode);
  bool FrameDone(TParseOutcome aOutcome);
  void DeliverText(std::string aText);
  // False when ValidateUTF8 is on and these bytes of an uncompressed text
  // message make it invalid UTF-8 (state kept across fragments).
  bool PayloadPieceValid(TjxoWSMsg& aMsg, const uint8_t* aData, size_t aSize);
  // Notes, from a data frame's first byte, whether its payload is compressed
  // and where it starts in the message.
  void StartDataFrame(TjxoWSMsg& aMsg, uint8_t aByte, bool aContinuation, bool aPerFrame);
  // The compressed payload of the frame just read, replaced by its plaintext.
  void InflateFrame();
  void FrameComplete();
  void HandleClosePayload();
  void HandlePong(jxo::plat::MemoryStream& aStream);
  void AnswerClose();
  // One whole frame, built and written with a single WriteBytes under the main lock.
  void WriteFrame(uint8_t aFirstByte, const uint8_t* aPayload, size_t aSize, TOpcode aOpCode);
  uint8_t GetFrameHeaderByte(TOpcode aOpCode, bool aFragmented, bool aCompressed);
  void WriteFragmentedBytes(const uint8_t* aData, size_t aSize, TOpcode aOpCode, bool aContinuation, int aSize2);
  void WriteTCPBytes(const uint8_t* aData, size_t aSize);
  void WriteRawLocked(std::string_view aBytes);
  // Frames of one data message never interleave with another's: every data
  // frame passes this gate, a fragmented message holds it over all its frames
  // and a streamed one from its first part to its last. Re-entrant for the
  // owning thread; False when the connection ended while waiting.
  bool DataGateEnter();
  void DataGateLeave();
  bool StreamHoldBegin();
  void StreamHoldEnd();
  class DataGateScope;

  std::unique_ptr<TjxoWSServerForwardHTTP> FForward_HTTP;
  std::unique_ptr<TjxoWSMsg> FWSMessage, FWSControlCode;
  TjxoWSMsg* FWSMSG = nullptr;
  TParseState FParse;
  // A header cut short by the input's end waits here, so the input drains.
  uint8_t FHeaderPart[kjxoWSMaxHeaderSize] = {};
  uint8_t FHeaderHeld = 0;
  // Hixie-76 reader: 0 between frames, 1 in a text frame, 2 after 0xFF.
  uint8_t FHixieState = 0;
  TjxoLeanString FHixieText;
  // Writes one event-stream event, after the stream's head the first time.
  void WriteSSEEvent(const std::string& aEvent);

  // Pings awaiting their pong, and the data gate: made by the first send.
  struct TSendState {
    std::mutex PingLock;
    std::vector<TjxoPing> QueuePingList;  // oldest first
    std::mutex GateLock;
    std::condition_variable GateCV;
    jxo::plat::ThreadId GateOwner = 0;
    int GateDepth = 0;
    jxo::plat::ThreadId StreamHolder = 0;  // the thread whose streamed message holds the gate
    TBytes FrameBuffer;  // masked frames (a client's), reused under the main lock
  };
  TSendState& Send() { return FSend.Get(); }
  TjxoOnFirstUse<TSendState> FSend;
  std::atomic<bool> FDoDisconnect{false};
  std::atomic<bool> FCloseSent{false};
  std::atomic<bool> FAnswerClose{false};
  bool FSSEHeadSent = false;
};
