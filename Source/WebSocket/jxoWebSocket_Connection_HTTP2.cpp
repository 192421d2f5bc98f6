// TjxoWSConnection_Base_HTTP2 (unit jxoWebSocket_Classes): the connection
// side of HTTP/2. The engine does the protocol; this layer feeds it the
// buffered octets, sends what it writes and raises the requests. The engine
// is used under the connection's main lock (CS()).
#include <mutex>
#include <thread>

#include "jxoHTTP2_ServerConnection.h"
#include "jxoHTTP2_Streams.h"
#include "jxoWebSocket_Classes.h"

namespace {

// Compared with a buffer's capacity, not its size: a read or flush buffer that grew past 65,536
// octets is released after use, while one of exactly that capacity is kept for the next turn.
constexpr size_t kHTTP2KeptBuffer = 64 * 1024;

// Marks the thread that runs a read step; its writes go out at the step's end.
class ReaderScope {
 public:
  // Stores the calling thread's id for FlushHTTP2Locked to compare with. 0 stands for "no read
  // step running", so scopes must not nest: the end of an inner one would clear the outer one's
  // mark.
  explicit ReaderScope(std::atomic<jxo::plat::ThreadId>& aReader) : FReader(aReader) {
    FReader.store(jxo::plat::CurrentThreadId());
  }
  ~ReaderScope() { FReader.store(0); }
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;

 private:
  std::atomic<jxo::plat::ThreadId>& FReader;
};

}  // namespace

struct TjxoWSConnection_Base_HTTP2::THTTP2State {
  TjxoHTTP2_ServerConnection Engine;
  TBytes Flushed;
  TBytes Input;
  // Written by ReaderScope without CS() while other threads read it in their flushes, hence
  // atomic.
  std::atomic<jxo::plat::ThreadId> Reader{0};
  bool PushPromiseSending = false;
};

TjxoWSConnection_Base_HTTP2::TjxoWSConnection_Base_HTTP2() = default;

// Defaulted here because THTTP2State is a complete type only in this file, and destroying one
// needs the full definition.
TjxoWSConnection_Base_HTTP2::~TjxoWSConnection_Base_HTTP2() = default;

TjxoHTTP2_ServerConnection& TjxoWSConnection_Base_HTTP2::HTTP2() {
  std::lock_guard<TjxoCriticalSection> lock(CS());
  return HTTP2Locked();
}

TjxoWSConnection_Base_HTTP2::THTTP2State& TjxoWSConnection_Base_HTTP2::HTTP2State() { return FHTTP2.Get(); }

// For callers that already hold CS(); it takes no lock of its own.
TjxoHTTP2_ServerConnection& TjxoWSConnection_Base_HTTP2::HTTP2Locked() { return HTTP2State().Engine; }

TjxoHTTP2_Frame& TjxoWSConnection_Base_HTTP2::GetHTTP2FrameRead() { return HTTP2().GetHTTP2FrameRead(); }

TjxoHTTP2_Frame& TjxoWSConnection_Base_HTTP2::GetHTTP2FrameWrite() { return HTTP2().GetHTTP2FrameWrite(); }

uint32_t TjxoWSConnection_Base_HTTP2::HTTP2ConcurrentStreams() {
  std::lock_guard<TjxoCriticalSection> lock(CS());
  return HTTP2Locked().ConcurrentStreams();
}

void TjxoWSConnection_Base_HTTP2::FlushHTTP2(bool aReaderToo) {
  std::lock_guard<TjxoCriticalSection> lock(CS());
  FlushHTTP2Locked(aReaderToo);
}

// Sends all the engine has written so far. The caller holds CS(), which keeps octets leaving in
// the order the engine produced them.
void TjxoWSConnection_Base_HTTP2::FlushHTTP2Locked(bool aReaderToo) {
  // Peek, not HTTP2State(): a connection without HTTP/2 state has nothing to send, and a flush is
  // no reason to create it.
  THTTP2State* h = FHTTP2.Peek();
  if (!h || !h->Engine.HasOutput()) return;
  // Inside a read step the reading thread leaves its output in the engine, so the answers to three
  // requests of one read can go out as one write when FlushHTTP2(true) ends the step. Another
  // thread's flush is not held back, and takes along whatever is waiting.
  if (!aReaderToo && h->Reader.load() == jxo::plat::CurrentThreadId()) return;
  // Two buffers take turns, so neither is grown anew for every flush.
  TBytes& out = h->Flushed;
  out.clear();
  h->Engine.TakeOutput(out);
  // One gathered write straight from the buffer, kept out of the traffic log's raw bytes.
  const TjxoIOPiece piece{out.data(), out.size()};
  WriteBytesV(&piece, 1);
  // A large response's buffer is not kept for the connection's life.
  if (out.capacity() > kHTTP2KeptBuffer) TBytes().swap(out);
}

// Keeps CS() from the engine call through the flush, so no other thread's frames come between the
// two. aWrite runs with the lock held and has finished when this returns, which is why the
// callers' lambdas can capture by reference.
template <class F>
void TjxoWSConnection_Base_HTTP2::HTTP2Write(F&& aWrite) {
  std::lock_guard<TjxoCriticalSection> lock(CS());
  aWrite(HTTP2Locked());
  FlushHTTP2Locked(false);
}

void TjxoWSConnection_Base_HTTP2::StartHTTP2() {
  HTTP2Write([](TjxoHTTP2_ServerConnection& h) { h.StartHTTP2(); });
  Enabled = true;
  if (const auto& e = OnUpdate()) e(this);
}

// One read step: the engine parses under CS(), the request events run without it, then one flush
// sends what they wrote. The lock is taken in short pieces so that a slow event does not hold up
// other threads' writes.
void TjxoWSConnection_Base_HTTP2::ReadHTTP2Frames() {
  // Only the reading thread comes here: its buffer is kept between reads.
  THTTP2State& state = HTTP2State();
  TBytes& in = state.Input;
  in.clear();
  ReadBytes(in, -1);
  ReaderScope reader(state.Reader);
  std::vector<TjxoHTTP2RequestRecord> requests;
  {
    std::lock_guard<TjxoCriticalSection> lock(CS());
    TjxoHTTP2_ServerConnection& h = HTTP2Locked();
    h.ReadBytes(in.data(), in.size());
    requests = h.TakeRequests();
  }
  // Released before the events run, so a large upload's input buffer is not held while the
  // application works.
  if (in.capacity() > kHTTP2KeptBuffer) TBytes().swap(in);
  try {
    for (TjxoHTTP2RequestRecord& r : requests) DoHTTP2Request(r);
    DoHTTP2PushPromisePendingRequests();
  } catch (...) {
    // Answers written before the failing event still reach the peer. The exception then goes on to
    // the caller, and the recycling and GOAWAY check below are skipped.
    FlushHTTP2(true);
    throw;
  }
  FlushHTTP2(true);
  bool goAway;
  {
    std::lock_guard<TjxoCriticalSection> lock(CS());
    TjxoHTTP2_ServerConnection& h = HTTP2Locked();
    // The events were given references into these records, so they go back to the engine only
    // after the last event has returned.
    h.RecycleRequests(requests);
    goAway = h.GoAwaySent();
  }
  // The flush above has already sent the GOAWAY, so the peer gets it before the connection drops.
  // Disconnect is called with CS() released.
  if (!goAway) return;
  std::this_thread::yield();
  Disconnect();
}

void TjxoWSConnection_Base_HTTP2::DoHTTP2Request(TjxoHTTP2RequestRecord& aRequest) {
  const TjxoWSHTTP2RequestEvent& event = OnHTTP2Request();
  if (!event) return;
  // A promised response belongs on its own stream: request stream 1 with push stream 2 makes 2
  // current, while a push identifier of 0 leaves 1.
  const uint32_t stream = aRequest.StreamIdentifierPush ? aRequest.StreamIdentifierPush : aRequest.StreamIdentifierRequest;
  {
    std::lock_guard<TjxoCriticalSection> lock(CS());
    HTTP2Locked().SetCurrentStream(stream);
  }
  // Resets the current stream when the event returns or throws; otherwise later writes would find
  // a finished request's stream still set.
  struct Clear {
    TjxoWSConnection_Base_HTTP2& c;
    ~Clear() {
      std::lock_guard<TjxoCriticalSection> lock(c.CS());
      c.HTTP2Locked().SetCurrentStream(0);
    }
  } clear{*this};
  event(this, aRequest.Headers, aRequest.Bytes, aRequest.StreamIdentifierRequest,
                 aRequest.StreamIdentifierPush, aRequest.PostStream.get());
}

void TjxoWSConnection_Base_HTTP2::DoHTTP2PushPromisePendingRequests() {
  bool& sending = HTTP2State().PushPromiseSending;
  // An event raised below may lead back here. The inner call returns at once, and the outer loop
  // picks up the new promises on its next round instead of recursing.
  if (sending) return;
  sending = true;
  // Clears the flag on an exception too; left set, it would stop every later push from being
  // raised.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{sending};
  // A pushed response may promise further streams: they are raised in turn.
  for (;;) {
    // Taken under the lock, raised without it. If the first round yields streams 2 and 4 and the
    // event for 2 promises 6, the second round raises 6 and the third finds nothing and returns.
    std::vector<TjxoHTTP2RequestRecord> pushes;
    {
      std::lock_guard<TjxoCriticalSection> lock(CS());
      pushes = HTTP2Locked().TakePushRequests();
    }
    if (pushes.empty()) return;
    for (TjxoHTTP2RequestRecord& r : pushes) DoHTTP2Request(r);
  }
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2Ping(const std::string& aText) {
  (void)aText;  // the PING carries the payload of the last one answered
  HTTP2Write([](TjxoHTTP2_ServerConnection& h) { h.WriteHTTP2Ping(); });
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) {
  {
    std::lock_guard<TjxoCriticalSection> lock(CS());
    HTTP2Locked().WriteHTTP2GoAway(aErrorCode, aDebugData);
    // Flushes even on the reading thread: Disconnect follows directly, so waiting for the end of
    // the read step would be too late for the GOAWAY.
    FlushHTTP2Locked(true);
  }
  std::this_thread::yield();
  Disconnect();
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2ResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                                           const std::vector<std::string>& aHeaders,
                                                           uint32_t aStreamIdentifier) {
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) {
    h.WriteHTTP2ResponseStream(aStream, aContentType, aHeaders, aStreamIdentifier);
  });
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2Response(const std::string& aContent, const std::string& aContentType,
                                                     const std::vector<std::string>& aHeaders,
                                                     uint32_t aStreamIdentifier) {
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) {
    h.WriteHTTP2Response(aContent, aContentType, aHeaders, aStreamIdentifier);
  });
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2Reply(int aStatusCode, const std::vector<std::string>& aHeaders,
                                                  jxo::plat::Stream* aBody, uint32_t aStreamIdentifier) {
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) { h.WriteHTTP2Reply(aStatusCode, aHeaders, aBody, aStreamIdentifier); });
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2Status(int aStatusCode, const std::string& aStatusText,
                                                   uint32_t aStreamIdentifier) {
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) { h.WriteHTTP2Status(aStatusCode, aStatusText, aStreamIdentifier); });
}

void TjxoWSConnection_Base_HTTP2::WriteHTTP2Redirect(const std::string& aLocation,
                                                     const std::vector<std::string>& aHeaders,
                                                     uint32_t aStreamIdentifier) {
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) { h.WriteHTTP2Redirect(aLocation, aHeaders, aStreamIdentifier); });
}

bool TjxoWSConnection_Base_HTTP2::WriteHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority) {
  bool made = false;
  // The result tells only whether the promise was made. The event that produces the pushed
  // response is raised separately, by DoHTTP2PushPromisePendingRequests.
  HTTP2Write([&](TjxoHTTP2_ServerConnection& h) { made = h.WriteHTTP2PushPromise(aPath, aAuthority, 0); });
  return made;
}
