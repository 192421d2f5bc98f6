#pragma once
// The stream layer behind TjxoHTTP2_Frame: one stream with its state, its
// request and the body received so far; the streams of one reading side; and
// the send queue of one writing side, which holds DATA until the peer's
// flow-control windows allow it.
//
// A stream lives from the frame that opens it (or AddStreamRequest, for a
// stream this side promises) until it is closed on both sides or reset; then
// it is freed. Only the streams the peer opened and that are not closed count
// against the concurrency limit.
//
// Thread rules: these objects take no lock. They belong to the TjxoHTTP2_Frame
// that holds them and are used under its owner's lock (one lock per
// connection guards both sides of it).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_Frame.h"

class TjxoHTTP2_StreamResponse {
 public:
  TjxoHTTP2_StreamResponse(uint32_t aStreamIdentifier, Th2FrameRole aRole);
  virtual ~TjxoHTTP2_StreamResponse();

  // The request of a stream this side promised (made on first use).
  TjxoHTTP2Request& Request();
  bool HasRequest() const { return FRequest != nullptr; }
  // Frame_Headers made (or made again from the one this object had before).
  TjxoHTTP2_Frame_Headers& MakeFrameHeaders();
  // Back to a new stream's state under another identifier; what it held
  // (body, post stream, request) is let go, the header frame kept for reuse.
  void Reuse(uint32_t aStreamIdentifier);

  // Checks a frame the peer sent on this stream against the stream's state
  // (stream identifier parity for a frame that opens it), then moves the state.
  void AddFrame(Th2FrameType aFrameType, bool aEndStream);
  // The same for a frame this side wrote: its HEADERS, its END_STREAM or RST_STREAM.
  void AddWrittenFrame(Th2FrameType aFrameType, bool aEndStream);
  // Open or half-closed: the stream is in use.
  bool Active() const;
  // This side may still write a response on it: not answered yet, not reset.
  bool Answerable() const;

  uint32_t StreamIdentifier;
  Th2StreamState StreamState = h2ssIdle;
  // This side has written the response's HEADERS.
  bool Answered = false;
  // The request's (or pushed response's) header block, and the body gathered
  // for it (all of it, or the last DATA frame when the body is handed on in
  // fragments or into Post_Stream).
  std::unique_ptr<TjxoHTTP2_Frame_Headers> Frame_Headers;
  std::unique_ptr<TjxoHTTP2_Frame_Data> Frame_Data;
  std::unique_ptr<TjxoHTTP2_Frame_PushPromise> Frame_PushPromise;
  // Where the application takes a request body instead of memory.
  std::shared_ptr<jxo::plat::Stream> Post_Stream;
  // DATA octets received (padding not counted).
  uint64_t BodyLength = 0;
  // The stream's receive window and what was received since the last WINDOW_UPDATE.
  int64_t ReadWindowSize = 65535;
  int64_t ReadConsumed = 0;

 protected:
  virtual void DoStreamState(Th2FrameType aFrameType, bool aEndStream);
  virtual void DoCheckStreamIdentifier(Th2FrameType aFrameType);

 private:
  Th2FrameRole FFrameRole;
  std::unique_ptr<TjxoHTTP2Request> FRequest;
  std::unique_ptr<TjxoHTTP2_Frame_Headers> FSpareHeaders;
};

// The streams of one reading side, found by identifier.
class TjxoHTTP2_StreamResponses {
 public:
  explicit TjxoHTTP2_StreamResponses(Th2FrameRole aRole) : FFrameRole(aRole) {}

  TjxoHTTP2_StreamResponse* GetStream(uint32_t aStreamIdentifier);
  // The stream with that identifier, made in state h2ssIdle when missing.
  TjxoHTTP2_StreamResponse& AddStream(uint32_t aStreamIdentifier);
  // A stream in state h2ssOpen with a copy of aRequest, or the existing one.
  TjxoHTTP2_StreamResponse& AddRequest(uint32_t aStreamIdentifier, const TjxoHTTP2Request& aRequest);
  void DeleteStream(uint32_t aStreamIdentifier);
  // Streams the peer opened that are open or half-closed.
  uint32_t ConcurrentStreams() const;
  // Streams this side opened (promised) that are not closed: they count
  // against the peer's limit.
  uint32_t OwnStreams() const;
  size_t Count() const { return FItems.size(); }
  // True for identifiers the peer opens (odd ones when a server reads).
  bool IsPeerStream(uint32_t aStreamIdentifier) const;

 private:
  using Items = std::unordered_map<uint32_t, std::unique_ptr<TjxoHTTP2_StreamResponse>>;
  Th2FrameRole FFrameRole;
  Items FItems;
  // Streams freed lately, kept with their map entries for the next ones: a
  // connection that serves request after request allocates no stream.
  std::vector<Items::node_type> FSpare;
};

// One DATA frame waiting for window: a copy of the frame (it writes through
// the OnWriteBytes of the frame it was copied from) and the stream's send window.
class TjxoHTTP2_Write_Data_Frame {
 public:
  explicit TjxoHTTP2_Write_Data_Frame(std::unique_ptr<TjxoHTTP2_Frame_Data> aFrame, int64_t aWindowSize)
      : Frame_Data(std::move(aFrame)), WindowSize(aWindowSize) {}
  uint32_t StreamIdentifier() const { return Frame_Data->StreamIdentifier; }
  std::unique_ptr<TjxoHTTP2_Frame_Data> Frame_Data;
  int64_t WindowSize;
};

// The send queue. Each write is bounded by the smaller of the stream's and
// the connection's window; every queued stream that has window is served in
// turn, so one stalled stream holds up no other.
class TjxoHTTP2_Write_Data_Frames {
 public:
  // The peer's SETTINGS_INITIAL_WINDOW_SIZE and the connection's send window.
  uint32_t InitialWindowSize = 65535;
  int64_t ConnectionWindowSize = 65535;
  // A stream's last DATA frame (END_STREAM) is out.
  std::function<void(uint32_t aStreamIdentifier)> OnStreamWritten;

  // Queues aFrame (its data is moved into the queued copy), then sends what the windows allow.
  void Add(TjxoHTTP2_Frame_Data& aFrame);
  void SendPending();
  void SendPendingStream(uint32_t aStreamIdentifier);
  // The peer's new initial window: every stream window moves by the difference.
  void ApplyInitialWindowSize(uint32_t aValue);
  // A WINDOW_UPDATE from the peer (stream 0: the connection). Raises
  // FLOW_CONTROL_ERROR when a window would pass 2^31-1.
  bool AddWindowSize(uint32_t aStreamIdentifier, uint32_t aIncrement);
  // Forgets the stream: what is queued for it and its window (reset or closed).
  void DeleteStream(uint32_t aStreamIdentifier);
  size_t Count() const { return FItems.size(); }
  // The stream's send window (the initial window for a stream not seen yet).
  int64_t StreamWindowSize(uint32_t aStreamIdentifier) const;

 private:
  // Writes what the windows allow; True when the frame is all out.
  bool SendItem(TjxoHTTP2_Write_Data_Frame& aItem);
  // Writes aFrame whole without queueing it, when that keeps every rule.
  bool WriteAtOnce(TjxoHTTP2_Frame_Data& aFrame);
  // Sends the items of stream aOnly (0: of every stream).
  void Send(uint32_t aOnly);
  int64_t& WindowOf(uint32_t aStreamIdentifier);

  std::vector<std::unique_ptr<TjxoHTTP2_Write_Data_Frame>> FItems;
  // Send windows of streams that have nothing queued yet.
  std::unordered_map<uint32_t, int64_t> FWindows;
};
