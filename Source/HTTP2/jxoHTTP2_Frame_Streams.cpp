// TjxoHTTP2_Frame (unit jxoHTTP2_Frame): the stream layer. Each frame the
// reader has checked is filed under its stream; request bodies are gathered
// or handed on; the receive windows are replenished; DATA to send waits in
// the send queue for the peer's windows.
#include <algorithm>

#include "jxoHTTP2_Frame.h"
#include "jxoHTTP2_Streams.h"
#include "jxoHTTP2_Wire.h"

using jxo::h2::IsDecimal;
using jxo::h2::ProtocolError;
using jxo::h2::Trim;

namespace {
// The connection's receive window: RFC 7540's initial size, kept full by
// WINDOW_UPDATE frames once half of it is used.
constexpr int64_t kConnectionReadWindow = 65535;
}  // namespace

// --- streams ---

TjxoHTTP2_StreamResponses& TjxoHTTP2_Frame::Streams() {
  if (!FStreams) FStreams = std::make_unique<TjxoHTTP2_StreamResponses>(FFrameRole);
  return *FStreams;
}

TjxoHTTP2_StreamResponse& TjxoHTTP2_Frame::AddStreamRequest(uint32_t aStreamIdentifier,
                                                            const TjxoHTTP2Request& aRequest) {
  if (!Streams().IsPeerStream(aStreamIdentifier))
    FLastOwnStream = std::max(FLastOwnStream, aStreamIdentifier);
  return Streams().AddRequest(aStreamIdentifier, aRequest);
}

TjxoHTTP2_StreamResponse* TjxoHTTP2_Frame::GetStreamResponse(uint32_t aStreamIdentifier) {
  return FStreams ? FStreams->GetStream(aStreamIdentifier) : nullptr;
}

void TjxoHTTP2_Frame::DeleteStreamRequest(uint32_t aStreamIdentifier) {
  if (aStreamIdentifier != 0 && FStreams) FStreams->DeleteStream(aStreamIdentifier);
}

void TjxoHTTP2_Frame::StreamWritten(uint32_t aStreamIdentifier, Th2FrameType aType, bool aEndStream) {
  TjxoHTTP2_StreamResponse* s = GetStreamResponse(aStreamIdentifier);
  if (!s) return;
  s->AddWrittenFrame(aType, aEndStream);
  if (s->StreamState == h2ssClosed) DeleteStreamRequest(aStreamIdentifier);
}

bool TjxoHTTP2_Frame::IsIdleStream(uint32_t aStreamIdentifier) {
  const bool peer = Streams().IsPeerStream(aStreamIdentifier);
  return aStreamIdentifier > (peer ? FLastPeerStream : FLastOwnStream);
}

TjxoHTTP2_StreamResponse* TjxoHTTP2_Frame::StreamOf(uint32_t aStreamIdentifier, Th2ErrorCodes aClosedError,
                                                    const char* aClosedMessage) {
  if (TjxoHTTP2_StreamResponse* s = Streams().GetStream(aStreamIdentifier)) return s;
  if (IsIdleStream(aStreamIdentifier)) ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
  if (aClosedMessage) jxoH2StreamError(aClosedError, aStreamIdentifier, aClosedMessage);
  return nullptr;
}

void TjxoHTTP2_Frame::FileFrame(TjxoHTTP2_StreamResponse& aStream, Th2FrameType aType, bool aEndStream) {
  aStream.AddFrame(aType, aEndStream);
  if (aStream.StreamState == h2ssClosed) Streams().DeleteStream(aStream.StreamIdentifier);
}

// --- HEADERS and PUSH_PROMISE, once their block is complete ---

void TjxoHTTP2_Frame::StreamHeaders(TjxoHTTP2_Frame_Headers& aFrame) {
  TjxoHTTP2_StreamResponse* s = Streams().GetStream(aFrame.StreamIdentifier);
  if (!s) return StreamNewHeaders(aFrame);
  s->AddFrame(h2ftHEADERS, aFrame.EndStream);
  // Trailers are not taken.
  if (s->Frame_Headers)
    jxoH2StreamError(h2erPROTOCOL_ERROR, aFrame.StreamIdentifier,
                     "HEADER Frame cannot be received after receive EndHeaders = True.");
  FileHeaders(*s, aFrame);
  if (aFrame.EndStream) DoReadStreamResponse(*s);
  if (s->StreamState == h2ssClosed) Streams().DeleteStream(aFrame.StreamIdentifier);
}

void TjxoHTTP2_Frame::StreamNewHeaders(TjxoHTTP2_Frame_Headers& aFrame) {
  const uint32_t id = aFrame.StreamIdentifier;
  // Only a server's peer opens streams with HEADERS; any other unknown stream is closed or idle.
  if (!Streams().IsPeerStream(id) || FFrameRole != h2frServerRead) {
    if (FFrameRole == h2frServerRead) ProtocolError("Received Stream Identifier is Even.");
    StreamOf(id, h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.");
    ProtocolError("Idle Stream only accepts HEADERS or PUSHPROMISE frames.");
  }
  if (id <= FLastPeerStream) jxoH2ConnectionError(h2erSTREAM_CLOSED, "HEADER FRAME: Stream Identifier already closed.");
  FLastPeerStream = id;
  if (MaxConcurrentStreams != kH2MaxInt31 && Streams().ConcurrentStreams() >= MaxConcurrentStreams)
    jxoH2StreamError(h2erREFUSED_STREAM, id, "CONCURRENT STREAM limit has been exceeded.");
  TjxoHTTP2_StreamResponse& s = Streams().AddStream(id);
  s.ReadWindowSize = LocalInitialWindowSize;
  s.AddFrame(h2ftHEADERS, aFrame.EndStream);
  FileHeaders(s, aFrame);
  if (aFrame.EndStream) return DoReadStreamResponse(s);
  if (s.Frame_Headers->Method() == "POST" && OnReadCreatePostStream)
    OnReadCreatePostStream(*this, s.Frame_Headers->Headers, s.Post_Stream);
}

// The stream keeps the block's values and lines; the reading object's frame
// is read afresh for the next block anyway.
void TjxoHTTP2_Frame::FileHeaders(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Headers& aFrame) {
  jxo::plat::StringList lines = std::move(aFrame.Headers);
  aFrame.Headers.Clear();
  TjxoHTTP2_Frame_Headers& f = aStream.MakeFrameHeaders();
  f.SetFrameRole(aFrame.FrameRole());
  f.StreamIdentifier = aFrame.StreamIdentifier;
  f.FrameLength = aFrame.FrameLength;
  static_cast<TjxoHTTP2_HeaderBlockValues&>(f) = static_cast<const TjxoHTTP2_HeaderBlockValues&>(aFrame);
  static_cast<TjxoHTTP2_HeadersValues&>(f) = static_cast<const TjxoHTTP2_HeadersValues&>(aFrame);
  f.Headers = std::move(lines);
}

void TjxoHTTP2_Frame::StreamPushPromise(TjxoHTTP2_Frame_PushPromise& aFrame) {
  StreamOf(aFrame.StreamIdentifier, h2erSTREAM_CLOSED, "PUSH PROMISE FRAME: Stream Identifier already closed.");
  const uint32_t promised = aFrame.PromisedStreamid;
  if (!IsIdleStream(promised)) ProtocolError("PUSH PROMISE FRAME: Promised Stream Identifier already used.");
  FLastPeerStream = promised;
  TjxoHTTP2_StreamResponse& s = Streams().AddStream(promised);
  s.AddFrame(h2ftPUSH_PROMISE, false);
  s.Frame_PushPromise = std::make_unique<TjxoHTTP2_Frame_PushPromise>(FFrameRole);
  s.Frame_PushPromise->Assign(aFrame);
  s.Request().Method = aFrame.Method();
  s.Request().URL = aFrame.URL();
}

void TjxoHTTP2_Frame::DoReadStreamResponse(TjxoHTTP2_StreamResponse& aStream) {
  // The announced length is checked only when there is one, over its whole value.
  const std::string announced =
      aStream.Frame_Headers ? aStream.Frame_Headers->HeaderValue("content-length") : std::string();
  if (!announced.empty()) {
    const std::string_view v = Trim(announced);
    const uint64_t body = aStream.Post_Stream ? uint64_t(aStream.Post_Stream->Size()) : aStream.BodyLength;
    if (!IsDecimal(v) || v.size() > 19 || std::stoull(std::string(v)) != body)
      jxoH2StreamError(h2erPROTOCOL_ERROR, aStream.StreamIdentifier,
                       "CONTENT-LENGTH is not equal the DATA frame payload length");
  }
  if (OnReadStreamResponse) OnReadStreamResponse(*this, aStream);
}

// --- DATA ---

void TjxoHTTP2_Frame::StreamData(TjxoHTTP2_Frame_Data& aFrame) {
  const uint32_t id = aFrame.StreamIdentifier;
  // Every DATA frame counts against the connection's window, also one for a
  // stream that is refused below.
  AccountReadWindows(nullptr, FFrameLength, false);
  TjxoHTTP2_StreamResponse& s = *StreamOf(id, h2erSTREAM_CLOSED, "DATA FRAME: Stream Identifier already closed.");
  s.AddFrame(h2ftDATA, aFrame.EndStream);
  StreamDataBody(s, aFrame);
  AccountReadWindows(&s, FFrameLength, aFrame.EndStream);
  if (aFrame.EndStream) StreamDataEnd(s, aFrame);
  if (TjxoHTTP2_StreamResponse* left = GetStreamResponse(id); left && left->StreamState == h2ssClosed)
    DeleteStreamRequest(id);
}

void TjxoHTTP2_Frame::StreamDataBody(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Data& aFrame) {
  aStream.BodyLength += aFrame.Data.size();
  if (!aStream.Frame_Data) aStream.Frame_Data = std::make_unique<TjxoHTTP2_Frame_Data>(FFrameRole);
  TBytes& body = aStream.Frame_Data->Data;
  if (aStream.Post_Stream) {
    // A body that goes to a post stream (a file) stops at its announced length,
    // not only at its end: it cannot grow past what was accepted for it.
    const bool announced = aStream.Frame_Headers && !aStream.Frame_Headers->HeaderValue("content-length").empty();
    if (announced && aStream.BodyLength > uint64_t(aStream.Frame_Headers->ContentLength()))
      jxoH2StreamError(h2erPROTOCOL_ERROR, aStream.StreamIdentifier,
                       "CONTENT-LENGTH is not equal the DATA frame payload length");
  }
  if (aStream.Post_Stream || FragmentedData == h2fdOnlyFragmented) {
    // The frame keeps only the last octets: the body went elsewhere.
    if (aFrame.EndStream) body = aFrame.Data;
  } else {
    if (body.size() + aFrame.Data.size() > MaxBufferedBodySize)
      jxoH2StreamError(h2erCANCEL, aStream.StreamIdentifier, "Request body larger than MaxBufferedBodySize.");
    body.insert(body.end(), aFrame.Data.begin(), aFrame.Data.end());
  }
  if (aFrame.EndStream) {
    TjxoHTTP2_Frame_Data& f = *aStream.Frame_Data;
    f.StreamIdentifier = aFrame.StreamIdentifier;
    f.FrameLength = aFrame.FrameLength;
    f.EndStream = true;
    f.Padded = aFrame.Padded;
    f.PadLength = aFrame.PadLength;
    if (OnReadFrameData) OnReadFrameData(*this, f);
  }
  if (FragmentedData != h2fdOnlyBuffer && OnReadStreamResponseFragment)
    OnReadStreamResponseFragment(*this, aStream, aFrame.Data);
  if (aStream.Post_Stream && !aFrame.Data.empty()) aStream.Post_Stream->WriteBuffer(aFrame.Data.data(), aFrame.Data.size());
}

void TjxoHTTP2_Frame::StreamDataEnd(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Data& aFrame) {
  (void)aFrame;
  // A request this side already answered in full raises nothing more.
  if (FragmentedData != h2fdOnlyFragmented && aStream.StreamState != h2ssClosed) DoReadStreamResponse(aStream);
  if (aStream.Post_Stream && OnReadDonePostStream && aStream.Frame_Headers)
    OnReadDonePostStream(*this, aStream.Frame_Headers->Headers, aStream.Post_Stream);
}

// --- receive windows ---

void TjxoHTTP2_Frame::AccountReadWindows(TjxoHTTP2_StreamResponse* aStream, uint32_t aLength, bool aEndStream) {
  // Without a writer nothing can be granted: a bare reader keeps no windows.
  if (!OnWriteBytes || aLength == 0) return;
  if (!aStream) {
    if (aLength > FReadWindowSize)
      jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, "DATA FRAME: Flow-control window exceeded.");
    FReadWindowSize -= aLength;
    FReadConsumed += aLength;
    if (FReadConsumed < kConnectionReadWindow / 2) return;
    WriteWindowUpdate(0, uint32_t(FReadConsumed));
    FReadWindowSize += FReadConsumed;
    FReadConsumed = 0;
    return;
  }
  aStream->ReadWindowSize -= aLength;
  aStream->ReadConsumed += aLength;
  // A stream that has ended needs no more window.
  if (aEndStream || aStream->ReadConsumed < std::max<int64_t>(1, LocalInitialWindowSize / 2)) return;
  WriteWindowUpdate(aStream->StreamIdentifier, uint32_t(aStream->ReadConsumed));
  aStream->ReadWindowSize += aStream->ReadConsumed;
  aStream->ReadConsumed = 0;
}

void TjxoHTTP2_Frame::WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  TjxoHTTP2_Frame_WindowUpdate& w = Frame_WindowUpdate();
  w.StreamIdentifier = aStreamIdentifier;
  w.WindowSizeIncrement = aIncrement;
  w.WriteBytes();
}

// --- the send queue ---

TjxoHTTP2_Write_Data_Frames& TjxoHTTP2_Frame::WriteDataFrames() {
  if (!FWriteDataFrames) {
    FWriteDataFrames = std::make_unique<TjxoHTTP2_Write_Data_Frames>();
    FWriteDataFrames->OnStreamWritten = [this](uint32_t aStreamIdentifier) {
      if (OnWriteStreamEnd) OnWriteStreamEnd(*this, aStreamIdentifier);
    };
  }
  return *FWriteDataFrames;
}

void TjxoHTTP2_Frame::DoWriteDataFrame(TjxoHTTP2_Frame_Data& aFrame) { WriteDataFrames().Add(aFrame); }

void TjxoHTTP2_Frame::SetWriteDataFramesInitialWindowSize(uint32_t aValue) {
  WriteDataFrames().ApplyInitialWindowSize(aValue);
}

void TjxoHTTP2_Frame::SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, uint32_t aIncrement) {
  if (!WriteDataFrames().AddWindowSize(aStreamIdentifier, aIncrement)) return;
  if (aStreamIdentifier == 0)
    WriteDataFrames().SendPending();
  else
    WriteDataFrames().SendPendingStream(aStreamIdentifier);
}
