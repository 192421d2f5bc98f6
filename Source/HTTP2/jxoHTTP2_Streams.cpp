/*
 * Tracks HTTP/2 streams through their states as frames are read and written, keeps the streams of
 * one side by identifier, and holds outgoing DATA back until flow control lets it go. A received
 * frame passes through AddFrame, which raises when the state forbids it; a written one passes
 * through AddWrittenFrame, which only moves the state. The DATA queue works apart from the stream
 * objects and keeps its own send windows by identifier. AddWindowSize changes only the numbers, so
 * a SendPending call must follow before waiting data moves.
 */
#include "jxoHTTP2_Streams.h"

#include <algorithm>

#include "jxoHTTP2_Wire.h"

using jxo::h2::ProtocolError;

namespace {

bool IsReadingRole(Th2FrameRole aRole) { return aRole == h2frServerRead || aRole == h2frClientRead; }

// Freed streams kept for reuse, per connection side.
constexpr size_t kSpareStreams = 16;

[[noreturn]] void StreamClosed(uint32_t aStreamIdentifier, const char* aMessage) {
  jxoH2StreamError(h2erSTREAM_CLOSED, aStreamIdentifier, aMessage);
}

}  // namespace

// ---------------------------------------------------------------------------
// TjxoHTTP2_StreamResponse

TjxoHTTP2_StreamResponse::TjxoHTTP2_StreamResponse(uint32_t aStreamIdentifier, Th2FrameRole aRole)
    : StreamIdentifier(aStreamIdentifier), FFrameRole(aRole) {}

TjxoHTTP2_StreamResponse::~TjxoHTTP2_StreamResponse() = default;

TjxoHTTP2Request& TjxoHTTP2_StreamResponse::Request() {
  if (!FRequest) FRequest = std::make_unique<TjxoHTTP2Request>();
  return *FRequest;
}

TjxoHTTP2_Frame_Headers& TjxoHTTP2_StreamResponse::MakeFrameHeaders() {
  // A reused header frame is the same object as before, moved back without being reset here.
  if (FSpareHeaders)
    Frame_Headers = std::move(FSpareHeaders);
  else
    Frame_Headers = std::make_unique<TjxoHTTP2_Frame_Headers>(FFrameRole);
  return *Frame_Headers;
}

void TjxoHTTP2_StreamResponse::Reuse(uint32_t aStreamIdentifier) {
  // DeleteStream calls Reuse when it parks a stream and AddStream calls it again when taking it
  // out. On that second call Frame_Headers is null, and without the test the spare kept by the
  // first call would be lost.
  if (Frame_Headers) FSpareHeaders = std::move(Frame_Headers);
  Frame_Data.reset();
  Frame_PushPromise.reset();
  Post_Stream.reset();
  FRequest.reset();
  StreamIdentifier = aStreamIdentifier;
  StreamState = h2ssIdle;
  Answered = false;
  BodyLength = 0;
  ReadWindowSize = 65535;
  ReadConsumed = 0;
}

void TjxoHTTP2_StreamResponse::AddFrame(Th2FrameType aFrameType, bool aEndStream) {
  // The identifier check has to come first: it recognises an opening HEADERS by the idle state,
  // which DoStreamState is about to leave. If it raises, the state stays as it was.
  DoCheckStreamIdentifier(aFrameType);
  DoStreamState(aFrameType, aEndStream);
}

bool TjxoHTTP2_StreamResponse::Active() const {
  return StreamState == h2ssOpen || StreamState == h2ssHalfClosedLocal || StreamState == h2ssHalfClosedRemote;
}

// A reserved local stream counts because its response is still to come from this side. Half-closed
// local does not: this side has already sent its END_STREAM.
bool TjxoHTTP2_StreamResponse::Answerable() const {
  return !Answered &&
         (StreamState == h2ssOpen || StreamState == h2ssHalfClosedRemote || StreamState == h2ssReservedLocal);
}

void TjxoHTTP2_StreamResponse::DoCheckStreamIdentifier(Th2FrameType aFrameType) {
  // Only the frames that open a stream are checked: the peer names our
  // promised (even) streams in WINDOW_UPDATE, RST_STREAM and PRIORITY.
  const bool opens = (aFrameType == h2ftHEADERS && StreamState == h2ssIdle) || aFrameType == h2ftPUSH_PROMISE;
  if (!opens) return;
  // For a reading role, HEADERS must open an odd stream and PUSH_PROMISE an even one; writing
  // roles have it reversed. A server reading HEADERS on idle stream 4 gets false == true, so
  // wantEven is false and the even identifier raises.
  const bool wantEven = (aFrameType == h2ftPUSH_PROMISE) == IsReadingRole(FFrameRole);
  const bool even = StreamIdentifier % 2 == 0;
  if (even && !wantEven) ProtocolError("Received Stream Identifier is Even.");
  if (!even && wantEven) ProtocolError("Received Stream Identifier is Odd.");
}

void TjxoHTTP2_StreamResponse::DoStreamState(Th2FrameType aFrameType, bool aEndStream) {
  // END_STREAM has a meaning on DATA and HEADERS only; the same flag bit, 0x01, is ACK on other
  // frame types.
  const bool ends = aEndStream && (aFrameType == h2ftDATA || aFrameType == h2ftHEADERS);
  const bool quiet = aFrameType == h2ftPRIORITY || aFrameType == h2ftWINDOW_UPDATE;
  const bool reset = aFrameType == h2ftRST_STREAM;
  switch (StreamState) {
    // PRIORITY is let through and leaves the stream idle. Violations here and in the reserved
    // states end the whole connection, while those in the half-closed remote and closed states
    // fail just the one stream.
    case h2ssIdle:
      if (aFrameType == h2ftHEADERS)
        StreamState = aEndStream ? h2ssHalfClosedRemote : h2ssOpen;
      else if (aFrameType == h2ftPUSH_PROMISE)
        StreamState = h2ssReservedRemote;
      else if (aFrameType != h2ftPRIORITY)
        ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
      return;
    case h2ssReservedLocal:
      if (reset)
        StreamState = h2ssClosed;
      else if (!quiet)
        ProtocolError("Reserved Local Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      return;
    case h2ssReservedRemote:
      // HEADERS here start the pushed response. This side has nothing to send on such a stream, so
      // it becomes half-closed local, or closed at once when the response has no body.
      if (aFrameType == h2ftHEADERS)
        StreamState = aEndStream ? h2ssClosed : h2ssHalfClosedLocal;
      else if (reset)
        StreamState = h2ssClosed;
      else if (!quiet)
        ProtocolError("Reserved Remote Stream only accepts HEADERS, RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      return;
    case h2ssOpen:
      if (reset) StreamState = h2ssClosed;
      else if (ends) StreamState = h2ssHalfClosedRemote;
      return;
    case h2ssHalfClosedLocal:
      if (reset || ends) StreamState = h2ssClosed;
      return;
    case h2ssHalfClosedRemote:
      // CONTINUATION passes without a state change, because HEADERS carrying END_STREAM already
      // moved the stream here while the rest of its header block may still follow.
      if (reset)
        StreamState = h2ssClosed;
      else if (!quiet && aFrameType != h2ftCONTINUATION)
        StreamClosed(StreamIdentifier,
                     "Half Closed Remote Stream only accepts RST_STREAM, PRIORITY or WINDOW_UPDATE Frames.");
      return;
    case h2ssClosed:
      if (aFrameType != h2ftPRIORITY) StreamClosed(StreamIdentifier, "Closed Stream only accepts PRIORITY frames.");
      return;
  }
}

// Nothing is checked or raised here. Writing END_STREAM closes this side's half: an open stream
// becomes half-closed local, and one the peer has already ended becomes closed.
void TjxoHTTP2_StreamResponse::AddWrittenFrame(Th2FrameType aFrameType, bool aEndStream) {
  if (aFrameType == h2ftHEADERS) Answered = true;
  if (aFrameType == h2ftRST_STREAM) {
    StreamState = h2ssClosed;
  } else if (aFrameType == h2ftHEADERS && StreamState == h2ssReservedLocal) {
    StreamState = aEndStream ? h2ssClosed : h2ssHalfClosedRemote;
  } else if (aEndStream) {
    if (StreamState == h2ssOpen) StreamState = h2ssHalfClosedLocal;
    else if (StreamState == h2ssHalfClosedRemote || StreamState == h2ssReservedLocal) StreamState = h2ssClosed;
  }
}

// ---------------------------------------------------------------------------
// TjxoHTTP2_StreamResponses

TjxoHTTP2_StreamResponse* TjxoHTTP2_StreamResponses::GetStream(uint32_t aStreamIdentifier) {
  const auto at = FItems.find(aStreamIdentifier);
  return at == FItems.end() ? nullptr : at->second.get();
}

TjxoHTTP2_StreamResponse& TjxoHTTP2_StreamResponses::AddStream(uint32_t aStreamIdentifier) {
  if (TjxoHTTP2_StreamResponse* s = GetStream(aStreamIdentifier)) return *s;
  if (!FSpare.empty()) {
    // The map entry is recycled together with its stream. A key can be changed only while the node
    // is outside the map, so it is set before the insert.
    Items::node_type node = std::move(FSpare.back());
    FSpare.pop_back();
    node.key() = aStreamIdentifier;
    node.mapped()->Reuse(aStreamIdentifier);
    return *FItems.insert(std::move(node)).position->second;
  }
  auto& slot = FItems[aStreamIdentifier];
  slot = std::make_unique<TjxoHTTP2_StreamResponse>(aStreamIdentifier, FFrameRole);
  return *slot;
}

TjxoHTTP2_StreamResponse& TjxoHTTP2_StreamResponses::AddRequest(uint32_t aStreamIdentifier,
                                                                const TjxoHTTP2Request& aRequest) {
  // An existing stream comes back untouched: neither its state nor its request is replaced by
  // aRequest.
  if (TjxoHTTP2_StreamResponse* s = GetStream(aStreamIdentifier)) return *s;
  TjxoHTTP2_StreamResponse& s = AddStream(aStreamIdentifier);
  s.StreamState = h2ssOpen;
  s.Request() = aRequest;
  return s;
}

void TjxoHTTP2_StreamResponses::DeleteStream(uint32_t aStreamIdentifier) {
  // An unknown identifier gives an empty node and nothing happens. With the spare list full, the
  // node and its stream are destroyed on return. Pointers from GetStream must not be used
  // afterwards, since a spare stream may come back under another identifier.
  Items::node_type node = FItems.extract(aStreamIdentifier);
  if (node.empty() || FSpare.size() >= kSpareStreams) return;
  // What the stream holds (a post stream may be an open file) goes now.
  node.mapped()->Reuse(0);
  FSpare.push_back(std::move(node));
}

bool TjxoHTTP2_StreamResponses::IsPeerStream(uint32_t aStreamIdentifier) const {
  const bool server = FFrameRole == h2frServerRead || FFrameRole == h2frServerWrite;
  // On a server, stream 5 is the peer's and stream 2 its own; on a client it is the other way
  // round.
  return (aStreamIdentifier % 2 == 1) == server;
}

uint32_t TjxoHTTP2_StreamResponses::ConcurrentStreams() const {
  uint32_t n = 0;
  for (const auto& [id, s] : FItems)
    if (s->Active() && IsPeerStream(id)) ++n;
  return n;
}

// Idle and reserved streams count here, unlike in ConcurrentStreams, so a promise takes up room
// before its response starts.
uint32_t TjxoHTTP2_StreamResponses::OwnStreams() const {
  uint32_t n = 0;
  for (const auto& [id, s] : FItems)
    if (!IsPeerStream(id) && s->StreamState != h2ssClosed) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// TjxoHTTP2_Write_Data_Frames

namespace {
constexpr const char* kWindowOverflow = "WINDOW UPDATE FRAME: Window Size Increment has exceed 2^30.";
}

// A queued item's window takes precedence over FWindows. A stream found in neither gets an entry
// starting at the initial window, so the returned reference can be changed in place.
int64_t& TjxoHTTP2_Write_Data_Frames::WindowOf(uint32_t aStreamIdentifier) {
  for (auto& item : FItems)
    if (item->StreamIdentifier() == aStreamIdentifier) return item->WindowSize;
  return FWindows.try_emplace(aStreamIdentifier, int64_t(InitialWindowSize)).first->second;
}

int64_t TjxoHTTP2_Write_Data_Frames::StreamWindowSize(uint32_t aStreamIdentifier) const {
  for (const auto& item : FItems)
    if (item->StreamIdentifier() == aStreamIdentifier) return item->WindowSize;
  const auto at = FWindows.find(aStreamIdentifier);
  // Unlike WindowOf, asking about an unknown stream adds no entry.
  return at == FWindows.end() ? int64_t(InitialWindowSize) : at->second;
}

void TjxoHTTP2_Write_Data_Frames::Add(TjxoHTTP2_Frame_Data& aFrame) {
  if (WriteAtOnce(aFrame)) return;
  auto copy = std::make_unique<TjxoHTTP2_Frame_Data>(aFrame.FrameRole());
  copy->StreamIdentifier = aFrame.StreamIdentifier;
  copy->EndStream = aFrame.EndStream;
  copy->Padded = aFrame.Padded;
  copy->PadLength = aFrame.PadLength;
  copy->Data = std::move(aFrame.Data);
  copy->OnWriteBytes = aFrame.OnWriteBytes;
  aFrame.Data.clear();
  const uint32_t id = copy->StreamIdentifier;
  // The window moves from FWindows into the queued item, taking along what earlier writes used up
  // and what WINDOW_UPDATE frames added.
  int64_t window = InitialWindowSize;
  if (const auto at = FWindows.find(id); at != FWindows.end()) {
    window = at->second;
    FWindows.erase(at);
  }
  FItems.push_back(std::make_unique<TjxoHTTP2_Write_Data_Frame>(std::move(copy), window));
  SendPending();
}

bool TjxoHTTP2_Write_Data_Frames::WriteAtOnce(TjxoHTTP2_Frame_Data& aFrame) {
  // Only when nothing waits (the order of the queue holds) and both windows
  // take the whole body, as for most responses: then no copy is queued.
  if (!FItems.empty() || aFrame.Padded) return false;
  const uint32_t id = aFrame.StreamIdentifier;
  const auto at = FWindows.find(id);
  const int64_t window = at == FWindows.end() ? int64_t(InitialWindowSize) : at->second;
  const int64_t size = aFrame.Unwritten();
  if (size > std::min(window, ConnectionWindowSize)) return false;
  // An empty body still has to put its frame on the wire, so the allowance is at least 1; the
  // windows are charged only for what WriteData reports as sent.
  const uint32_t sent = aFrame.WriteData(std::max<int64_t>(size, 1));
  ConnectionWindowSize -= sent;
  const bool ended = aFrame.EndStream;
  aFrame.Data.clear();
  // After END_STREAM the window is no longer needed. Otherwise the remainder is kept for the
  // stream's next DATA: 1000 octets sent from a fresh window of 65535 leave 64535.
  if (ended) {
    if (at != FWindows.end()) FWindows.erase(at);
    if (OnStreamWritten) OnStreamWritten(id);
  } else if (at != FWindows.end()) {
    at->second -= sent;
  } else {
    FWindows.emplace(id, window - sent);
  }
  return true;
}

bool TjxoHTTP2_Write_Data_Frames::SendItem(TjxoHTTP2_Write_Data_Frame& aItem) {
  TjxoHTTP2_Frame_Data& f = *aItem.Frame_Data;
  // With 50000 octets waiting, a stream window of 20000 and a connection window of 30000, at most
  // 20000 may go. If all of those are sent, the stream is left with 0 and the connection with
  // 10000, and the item stays queued.
  int64_t allowed = std::min(aItem.WindowSize, ConnectionWindowSize);
  // A frame without octets (an empty body's END_STREAM) needs no window.
  if (f.Unwritten() == 0 && !f.Padded) allowed = std::max<int64_t>(allowed, 1);
  if (allowed <= 0) return false;
  const uint32_t sent = f.WriteData(allowed);
  // Charged after the write, so a write that raises leaves both windows as they were.
  aItem.WindowSize -= sent;
  ConnectionWindowSize -= sent;
  return f.Written();
}

void TjxoHTTP2_Write_Data_Frames::Send(uint32_t aOnly) {
  std::vector<uint32_t> ended;
  {
    // Items all written are cleared in place and dropped at the end, also
    // when a write raises.
    struct Compact {
      std::vector<std::unique_ptr<TjxoHTTP2_Write_Data_Frame>>& items;
      ~Compact() { std::erase_if(items, [](const auto& i) { return !i; }); }
    } compact{FItems};
    // An item that cannot go on is skipped, not waited for. Finished ones become null so that the
    // vector does not shift under the loop; Compact removes them before other methods, which
    // dereference every item, see the queue.
    for (auto& item : FItems) {
      if (aOnly != 0 && item->StreamIdentifier() != aOnly) continue;
      if (!SendItem(*item)) continue;
      if (item->Frame_Data->EndStream) ended.push_back(item->StreamIdentifier());
      item.reset();
    }
  }
  // Called only after the loop and the compaction, so that a handler may call DeleteStream or Add
  // without changing FItems while it is being walked.
  if (OnStreamWritten)
    for (uint32_t id : ended) OnStreamWritten(id);
}

void TjxoHTTP2_Write_Data_Frames::SendPending() { Send(0); }

void TjxoHTTP2_Write_Data_Frames::SendPendingStream(uint32_t aStreamIdentifier) {
  // Zero would mean every stream to Send, so it is turned away here.
  if (aStreamIdentifier != 0) Send(aStreamIdentifier);
}

void TjxoHTTP2_Write_Data_Frames::ApplyInitialWindowSize(uint32_t aValue) {
  // The difference can be negative and push a window below zero. Going from 65535 to 16384 moves a
  // window of 10000 to -39151, and the stream sends no octets until updates lift it above zero.
  // The connection window is not touched.
  const int64_t delta = int64_t(aValue) - int64_t(InitialWindowSize);
  auto move = [delta](int64_t& w) {
    w += delta;
    if (w > kH2MaxInt31) jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, kWindowOverflow);
  };
  for (auto& item : FItems) move(item->WindowSize);
  for (auto& [id, w] : FWindows) move(w);
  InitialWindowSize = aValue;
  SendPending();
}

bool TjxoHTTP2_Write_Data_Frames::AddWindowSize(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  if (aStreamIdentifier == 0) {
    // The sum is formed in 64 bits, so it cannot wrap before the comparison, and the window is
    // unchanged when this raises. Overflow of the connection window ends the connection; overflow
    // of a stream's window fails that stream alone.
    if (ConnectionWindowSize + aIncrement > kH2MaxInt31) jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, kWindowOverflow);
    ConnectionWindowSize += aIncrement;
    return true;
  }
  int64_t& w = WindowOf(aStreamIdentifier);
  if (w + aIncrement > kH2MaxInt31) jxoH2StreamError(h2erFLOW_CONTROL_ERROR, aStreamIdentifier, kWindowOverflow);
  w += aIncrement;
  return true;
}

// Queued data is dropped unsent and OnStreamWritten is not called for it. This must not run while
// Send is walking the queue, as it erases from the same vector.
void TjxoHTTP2_Write_Data_Frames::DeleteStream(uint32_t aStreamIdentifier) {
  FWindows.erase(aStreamIdentifier);
  std::erase_if(FItems, [aStreamIdentifier](const std::unique_ptr<TjxoHTTP2_Write_Data_Frame>& i) {
    return i->StreamIdentifier() == aStreamIdentifier;
  });
}
