/*
 * Turns the client's octets into request records and the owner's answers into octets to send.
 * ReadBytes drives the reading frame object, whose events, bound by the constructor, answer
 * SETTINGS and PING, pass on window updates and queue records in FRequests. Both frame objects
 * write into FOutput, where octets wait for TakeOutput. Stream states live in the reading object
 * and send windows in the writing one, so an event that ends a stream has to reach both.
 * StartHTTP2 belongs before the first ReadBytes, because it sets the reader's limits. Once
 * FGoAwaySent is set, reading stops and responses are dropped.
 */
#include "jxoHTTP2_ServerConnection.h"

#include <algorithm>
#include <charconv>

#include "jxoBase_Helpers.h"
#include "jxoHTTP2_Streams.h"
#include "jxoHTTP2_Wire.h"
#include "jxoPlatform_Ticks.h"

namespace {

constexpr const char* kServerLine = "server: jxoWebSockets 2022.8.0";

// Header lines that only mean something on an HTTP/1.1 connection.
bool IsConnectionSpecific(std::string_view aLine) {
  // A line without a colon is compared whole, since substr cuts npos to the length. A
  // pseudo-header such as ":status: 200" has its first colon at position 0, so the name is empty
  // and matches nothing in the list.
  const std::string_view name = jxo::h2::Trim(aLine.substr(0, aLine.find(':')));
  for (const char* n : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"})
    if (jxo::plat::SameText(name, n)) return true;
  return false;
}

}  // namespace

// aIndex may be at most FLines.Count(), where it adds one line; callers therefore fill the list in
// order from 0. Below that, assign overwrites a string left by an earlier response and reuses its
// room. Lines after the last one set are stale until WriteHeaders cuts them off.
size_t TjxoHTTP2_ServerConnection::SetLine(size_t aIndex, std::string_view aText, std::string_view aMore) {
  if (aIndex == FLines.Count()) FLines.Add(std::string());
  FLines[aIndex].assign(aText).append(aMore);
  return aIndex + 1;
}

size_t TjxoHTTP2_ServerConnection::AddLines(size_t aIndex, const std::vector<std::string>& aHeaders) {
  // A refused line does not advance the index, so the list gets no gap: with aIndex 3 and the
  // lines "a: 1", "Connection: close", "b: 2" the result is 5.
  for (const std::string& h : aHeaders)
    if (!IsConnectionSpecific(h)) aIndex = SetLine(aIndex, h);
  return aIndex;
}

Th2ErrorCodes jxoH2ErrorFromCloseCode(int aCloseCode) {
  return aCloseCode == 1000 || aCloseCode == 1001 ? h2erNO_ERROR : h2erINTERNAL_ERROR;
}

std::string_view jxoH2HeaderValue(const jxo::plat::StringList& aHeaders, std::string_view aName) {
  // The strict size test makes sure that the octet at aName.size() exists before it is read, and
  // the '=' there keeps a longer name from matching: ":path" finds "/a" in ":path=/a" but passes
  // over ":pathx=/a". A line with an empty value gives the same empty result as no line at all.
  for (const std::string& line : aHeaders)
    if (line.size() > aName.size() && line[aName.size()] == '=' && line.compare(0, aName.size(), aName) == 0)
      return std::string_view(line).substr(aName.size() + 1);
  return {};
}

uint32_t jxoH2StreamIdentifier(std::string_view aText) {
  const std::string_view t = jxo::h2::Trim(aText);
  // Ten digits are enough for the largest 31-bit identifier, 2147483647, and at most 9999999999,
  // which fits in 64 bits, so from_chars cannot overflow. The range test must come before the
  // narrowing: "4294967297" cast straight to uint32_t would become stream 1. Eleven digits give 0
  // even when the leading ones are zeros.
  if (!jxo::h2::IsDecimal(t) || t.size() > 10) return 0;
  uint64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v > kH2MaxInt31 ? 0 : uint32_t(v);
}

TjxoHTTP2_ServerConnection::TjxoHTTP2_ServerConnection()
    : Clock([] { return jxo::plat::TickCount64(); }),
      FFrameRead(std::make_unique<TjxoHTTP2_Frame>(h2frServerRead)),
      FFrameWrite(std::make_unique<TjxoHTTP2_Frame>(h2frServerWrite)) {
  // The bound lambdas capture this, so the object must keep its address for life; the deleted copy
  // operations, which also rule out moving, see to that. Both frame objects must exist by now, as
  // the two calls dereference them.
  BindRead();
  BindWrite();
}

TjxoHTTP2_ServerConnection::~TjxoHTTP2_ServerConnection() = default;

void TjxoHTTP2_ServerConnection::BindRead() {
  TjxoHTTP2_Frame& r = *FFrameRead;
  // The reading object shares FOutput with the writing one, so frames leave in the order in which
  // they were written, whichever object wrote them.
  r.OnWriteBytes = [this](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { DoHTTP2WriteBytes(b); };
  r.OnReadFrameSettings = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Settings& f) { DoHTTP2ReadFrameSettings(f); };
  r.OnReadFramePing = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Ping& f) { DoHTTP2ReadFramePing(f); };
  r.OnReadFrameWindowUpdate = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_WindowUpdate& f) {
    CheckHTTP2SettingsReceived(h2ftWINDOW_UPDATE);
    // The client's increment enlarges what this side may send, so it crosses over from the reading
    // object to the writing one, which keeps the send windows.
    FFrameWrite->SetWriteDataFramesWindowSize(f.StreamIdentifier, f.WindowSizeIncrement);
  };
  r.OnReadFrameHeaders = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Headers&) {
    CheckHTTP2SettingsReceived(h2ftHEADERS);
    // The count starts again with each HEADERS frame, so the bound holds per block: with the
    // default of 128, the 129th CONTINUATION raises.
    FContinuations = 0;
  };
  r.OnReadFrameContinuation = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Continuation&) {
    if (++FContinuations > MaxContinuationFrames)
      jxoH2ConnectionError(h2erENHANCE_YOUR_CALM, "Too many CONTINUATION frames in one header block.");
  };
  r.OnReadFrameRSTStream = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_RSTStream& f) {
    CheckRate(FResetRate, MaxResetsPerSecond, "RST_STREAM");
    // The reset arrived through the reading object; the writing one has to be told separately to
    // drop the stream.
    FFrameWrite->WriteDataFrames().DeleteStream(f.StreamIdentifier);
  };
  r.OnReadFrameData = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Data&) { CheckHTTP2SettingsReceived(h2ftDATA); };
  r.OnReadFramePriority = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_Priority&) {
    CheckHTTP2SettingsReceived(h2ftPRIORITY);
  };
  // A GOAWAY from the client ends nothing here: it stops opening streams.
  r.OnReadFrameGoAway = [this](TjxoHTTP2_Frame&, TjxoHTTP2_Frame_GoAway&) { CheckHTTP2SettingsReceived(h2ftGOAWAY); };
  r.OnReadStreamResponse = [this](TjxoHTTP2_Frame&, TjxoHTTP2_StreamResponse& s) { DoHTTP2ReadStreamResponse(s); };
}

void TjxoHTTP2_ServerConnection::BindWrite() {
  TjxoHTTP2_Frame& w = *FFrameWrite;
  w.OnWriteBytes = [this](TjxoHTTP2_Frame_Base&, std::span<const uint8_t> b) { DoHTTP2WriteBytes(b); };
  // Promised streams are numbered by the reading side, which files them.
  w.Frame_PushPromise().OnRequestPromisedStreamId = [this](TjxoHTTP2_Frame_PushPromise&, uint32_t& aId) {
    aId = FFrameRead->StreamIdentifierCounter().GetNewIdentifier();
  };
  // The functions that write a body do not call StreamEnded themselves but rely on this event;
  // WriteHeaders calls it directly when a response has no body.
  w.OnWriteStreamEnd = [this](TjxoHTTP2_Frame&, uint32_t aStreamIdentifier) { StreamEnded(aStreamIdentifier); };
}

void TjxoHTTP2_ServerConnection::DoHTTP2WriteBytes(std::span<const uint8_t> aBytes) {
  FOutput.insert(FOutput.end(), aBytes.begin(), aBytes.end());
}

void TjxoHTTP2_ServerConnection::TakeOutput(TBytes& aBytes) {
  // Swapping hands the octets over without a copy and leaves the caller's buffer, with its
  // capacity, to FOutput for the next round. When aBytes already holds octets, the new ones must
  // go behind them to keep the frame order.
  if (aBytes.empty())
    aBytes.swap(FOutput);
  else
    aBytes.insert(aBytes.end(), FOutput.begin(), FOutput.end());
  FOutput.clear();
}

// --- reading ---

void TjxoHTTP2_ServerConnection::StartHTTP2() {
  TjxoHTTP2_Frame_Settings& s = FFrameWrite->Frame_Settings();
  // Assigns just the settings part of the frame object. ACK is set on its own because
  // acknowledgements of the client's SETTINGS go out through the same object.
  static_cast<TjxoHTTP2SettingsValues&>(s) = LocalSettings;
  s.ACK = false;
  s.WriteBytes();
  TjxoHTTP2_Frame& r = *FFrameRead;
  // HTTP/2 allows 2^14 to 2^24-1 for this setting, so a LocalSettings value of 1000 makes the
  // reader work with 16384.
  r.MaxFrameSize = std::clamp<uint32_t>(LocalSettings.MaxFrameSize, 16384, 16777215);
  r.LocalInitialWindowSize = std::min(LocalSettings.InitialWindowSize, kH2MaxInt31);
  r.MaxConcurrentStreams = LocalSettings.MaxConcurrentStreams;
  // No block has been decoded yet, so the decoder's table may still shrink.
  r.HPACK().SetDynamicTableSizeLimit(LocalSettings.HeaderTableSize);
  // Can lower the decoder's own bound but not raise it: from the default of 1048576, a setting of
  // 65536 gives 65536, while 4294967295 leaves 1048576.
  r.HPACK().MaxHeaderListSize = std::min(r.HPACK().MaxHeaderListSize, LocalSettings.MaxHeaderListSize);
}

void TjxoHTTP2_ServerConnection::ReadBytes(const uint8_t* aData, size_t aSize) {
  if (FGoAwaySent) return;
  // One piece of input may hold several stream errors. Each leaves the inner call as an exception,
  // is answered with RST_STREAM, and another turn parses on; the loop ends with a normal return or
  // a GOAWAY. Exceptions of other types pass through to the caller.
  for (;;) {
    try {
      FFrameRead->ReadBytes(aData, aSize);
      return;
    } catch (const TjxoHTTP2Exception& e) {
      DoHTTP2Exception(e);
      if (FGoAwaySent) return;
      // After a stream error the reader goes on with the octets it kept.
      aData = nullptr;
      aSize = 0;
    }
  }
}

// The handlers call this before they act on a frame. The error carries stream 0 and h2errGO_AWAY,
// so DoHTTP2Exception ends the connection and not a single stream.
void TjxoHTTP2_ServerConnection::CheckHTTP2SettingsReceived(Th2FrameType aFrameType) const {
  if (FSettingsReceived || aFrameType == h2ftSETTINGS) return;
  // The preface must be followed by SETTINGS (RFC 7540 section 3.5).
  throw TjxoHTTP2Exception(h2erPROTOCOL_ERROR, 0, h2errGO_AWAY, "First frame received must be settings.");
}

// Counts in windows of 1000 ms; the first call after a window has run out opens the next one at
// the current tick. With aMax 100, the 101st call inside one window raises. Each Rate object
// counts by itself, so PING frames do not use up the allowance for SETTINGS.
void TjxoHTTP2_ServerConnection::CheckRate(Rate& aRate, int aMax, const char* aWhat) {
  const uint64_t now = Clock();
  if (now - aRate.start >= 1000) {
    aRate.start = now;
    aRate.count = 0;
  }
  if (++aRate.count > aMax) jxoH2ConnectionError(h2erENHANCE_YOUR_CALM, std::string("Too many ") + aWhat + " frames.");
}

void TjxoHTTP2_ServerConnection::DoHTTP2ReadFrameSettings(TjxoHTTP2_Frame_Settings& aFrame) {
  FSettingsReceived = true;
  // Acknowledgements count towards the bound as well, although they change nothing and get no
  // answer.
  CheckRate(FSettingsRate, MaxSettingsPerSecond, "SETTINGS");
  if (aFrame.ACK) return;
  TjxoHTTP2_Frame_Settings& w = FFrameWrite->Frame_Settings();
  w.ACK = true;
  w.WriteBytes();
  ApplyPeerSettings(aFrame);
}

// Only the entries the frame carries change: an entry left out keeps the
// value the client gave before.
void TjxoHTTP2_ServerConnection::ApplyPeerSettings(const TjxoHTTP2_Frame_Settings& aFrame) {
  TjxoHTTP2_Frame_Settings& w = FFrameWrite->Frame_Settings();
  // StartHTTP2 left this side's own settings in this frame object. They are cleared once, before
  // the client's first values go in; otherwise an entry the client leaves out, say its frame size,
  // would be taken from LocalSettings.
  if (!FPeerSettingsSeen) {
    w.RestoreDefaults();
    w.ACK = true;
    FPeerSettingsSeen = true;
  }
  using S = TjxoHTTP2_Frame_Settings;
  // This value and the stream limit are also kept in members, which WriteHTTP2PushPromise tests.
  // Until the client says otherwise, push counts as allowed and the limit is kH2MaxInt31.
  if (aFrame.Carries(S::kEnablePush)) FPeerEnablePush = w.EnablePush = aFrame.EnablePush;
  if (aFrame.Carries(S::kMaxConcurrentStreams))
    FPeerMaxConcurrentStreams = w.MaxConcurrentStreams = aFrame.MaxConcurrentStreams;
  if (aFrame.Carries(S::kMaxFrameSize)) w.MaxFrameSize = aFrame.MaxFrameSize;
  if (aFrame.Carries(S::kMaxHeaderListSize)) w.MaxHeaderListSize = aFrame.MaxHeaderListSize;
  if (aFrame.Carries(S::kEnableConnectProtocol)) w.EnableConnectProtocol = aFrame.EnableConnectProtocol;
  if (aFrame.Carries(S::kHeaderTableSize)) {
    w.HeaderTableSize = aFrame.HeaderTableSize;
    // The client's table size bounds what this side's encoder may use, hence the writing object's
    // HPACK; StartHTTP2 gives the local value to the reading object's decoder.
    FFrameWrite->HPACK().SetDynamicTableSizeLimit(aFrame.HeaderTableSize);
  }
  if (aFrame.Carries(S::kInitialWindowSize)) {
    w.InitialWindowSize = aFrame.InitialWindowSize;
    // By the HTTP/2 rules a new initial window also shifts the windows of streams already open, so
    // storing the value in w is not enough.
    FFrameWrite->SetWriteDataFramesInitialWindowSize(aFrame.InitialWindowSize);
  }
}

void TjxoHTTP2_ServerConnection::DoHTTP2ReadFramePing(TjxoHTTP2_Frame_Ping& aFrame) {
  CheckHTTP2SettingsReceived(h2ftPING);
  // Answering an acknowledgement would make both ends send PING frames to each other without end.
  if (aFrame.ACK) return;
  CheckRate(FPingRate, MaxPingsPerSecond, "PING");
  TjxoHTTP2_Frame_Ping& w = FFrameWrite->Frame_Ping();
  w.ACK = true;
  w.PayLoad = aFrame.PayLoad;
  w.WriteBytes();
}

void TjxoHTTP2_ServerConnection::DoHTTP2ReadStreamResponse(TjxoHTTP2_StreamResponse& aStream) {
  TjxoHTTP2RequestRecord r;
  r.StreamIdentifierRequest = aStream.StreamIdentifier;
  // Lines and body move to the request; the stream keeps only its state. With
  // a post stream the lines stay too: its done event comes next.
  if (aStream.Post_Stream) {
    if (aStream.Frame_Headers) r.Headers = aStream.Frame_Headers->Headers;
    r.PostStream = aStream.Post_Stream;
  } else {
    if (aStream.Frame_Headers) r.Headers = std::move(aStream.Frame_Headers->Headers);
    if (aStream.Frame_Data) r.Bytes = std::move(aStream.Frame_Data->Data);
  }
  // Requests may complete out of order: if stream 5 is done before stream 3, the value stays 5.
  // WriteHTTP2GoAway reports it.
  FLastProcessedStream = std::max(FLastProcessedStream, aStream.StreamIdentifier);
  FRequests.push_back(std::move(r));
}

std::vector<TjxoHTTP2RequestRecord> TjxoHTTP2_ServerConnection::TakeRequests() {
  std::vector<TjxoHTTP2RequestRecord> out;
  out.swap(FRequests);
  return out;
}

void TjxoHTTP2_ServerConnection::RecycleRequests(std::vector<TjxoHTTP2RequestRecord>& aRequests) {
  TjxoHTTP2_Frame_Headers& h = FFrameRead->Frame_Headers();
  for (TjxoHTTP2RequestRecord& r : aRequests) h.KeepLines(std::move(r.Headers));
  aRequests.clear();
  // The emptied list is taken over only when no request has been queued meanwhile, as the swap
  // would hand that request away, and only when it has more room than the present one.
  if (FRequests.empty() && FRequests.capacity() < aRequests.capacity()) FRequests.swap(aRequests);
}

std::vector<TjxoHTTP2RequestRecord> TjxoHTTP2_ServerConnection::TakePushRequests() {
  std::vector<TjxoHTTP2RequestRecord> out;
  std::vector<uint32_t> pending;
  // Emptied before the loop, so each promise is looked at once: one that is skipped below does not
  // come back in the next call.
  pending.swap(FPushPending);
  for (uint32_t id : pending) {
    TjxoHTTP2_StreamResponse* s = FFrameRead->GetStreamResponse(id);
    // A promise the client reset meanwhile raises nothing.
    if (!s || s->StreamState != h2ssReservedLocal) continue;
    TjxoHTTP2RequestRecord r;
    r.StreamIdentifierPush = id;
    // Written with '=' like the lines of a client's request, so jxoH2HeaderValue reads both kinds
    // of record alike.
    r.Headers.Add(":method=GET");
    r.Headers.Add(":path=" + s->Request().URL);
    out.push_back(std::move(r));
  }
  return out;
}

uint32_t TjxoHTTP2_ServerConnection::ConcurrentStreams() const { return FFrameRead->Streams().ConcurrentStreams(); }

// --- errors ---

void TjxoHTTP2_ServerConnection::DoHTTP2Exception(const TjxoHTTP2Exception& E) {
  // RST_STREAM needs a stream to name; a stream error that carries identifier 0 falls through to
  // GOAWAY.
  if (E.ErrorResponse() == h2errRST_STREAM && E.StreamIdentifier() != 0) {
    // Refusing streams costs the client nothing: such refusals count as resets.
    try {
      // This runs inside the catch block of ReadBytes, where a new exception would escape to the
      // owner. It is caught here and turned into the GOAWAY, in place of the reset.
      CheckRate(FResetRate, MaxResetsPerSecond, "refused stream");
    } catch (const TjxoHTTP2Exception& calm) {
      return WriteHTTP2GoAway(calm.ErrorCode(), "");
    }
    return ResetStream(E.StreamIdentifier(), E.ErrorCode());
  }
  WriteHTTP2GoAway(E.ErrorCode(), "");
}

void TjxoHTTP2_ServerConnection::ResetStream(uint32_t aStreamIdentifier, Th2ErrorCodes aErrorCode) {
  TjxoHTTP2_Frame_RSTStream& f = FFrameWrite->Frame_RSTStream();
  f.StreamIdentifier = aStreamIdentifier;
  f.ErrorCode = aErrorCode;
  f.WriteBytes();
  // The reading object records the new state of the stream, and the writing object then forgets
  // its send side; leaving out either would let the two disagree about the stream.
  FFrameRead->StreamWritten(aStreamIdentifier, h2ftRST_STREAM, false);
  FFrameWrite->WriteDataFrames().DeleteStream(aStreamIdentifier);
}

void TjxoHTTP2_ServerConnection::WriteHTTP2GoAway(Th2ErrorCodes aErrorCode, const std::string& aDebugData) {
  if (FGoAwaySent) return;
  // Set before the frame is built, so a failure while writing cannot lead to a second GOAWAY.
  FGoAwaySent = true;
  TjxoHTTP2_Frame_GoAway& g = FFrameWrite->Frame_GoAway();
  g.Clear();
  g.ErrorCode = aErrorCode;
  g.AdditionalDebugData = aDebugData;
  // Tells the client how far this side got: by the HTTP/2 rules, it may send requests on higher
  // streams again on another connection.
  g.LastStreamid = FLastProcessedStream;
  g.WriteBytes();
}

void TjxoHTTP2_ServerConnection::WriteHTTP2Ping() {
  if (FGoAwaySent) return;
  TjxoHTTP2_Frame_Ping& p = FFrameWrite->Frame_Ping();
  // DoHTTP2ReadFramePing leaves ACK set in this same object; without the reset the keep-alive
  // would go out as an answer and the client would not reply.
  p.ACK = false;
  p.WriteBytes();
}

// --- responses ---

uint32_t TjxoHTTP2_ServerConnection::AnswerStream(uint32_t aStreamIdentifier) {
  // Two outcomes are kept apart: no stream named and none current is a caller's mistake and
  // raises, while a stream that is gone or already answered gives 0, on which the response
  // functions return without writing.
  const uint32_t id = aStreamIdentifier ? aStreamIdentifier : FCurrentStream;
  // A response never opens a stream of its own: without one there is nothing to answer.
  if (id == 0) throw jxo::plat::Exception("HTTP/2 response without a stream to answer on.");
  if (FGoAwaySent) return 0;
  TjxoHTTP2_StreamResponse* s = FFrameRead->GetStreamResponse(id);
  return s && s->Answerable() ? id : 0;
}

// FLines may be longer than this response: after one of seven lines, a response of four first
// deletes three from the end, so no old header goes out with it.
void TjxoHTTP2_ServerConnection::WriteHeaders(uint32_t aStreamIdentifier, size_t aLines, bool aEndStream) {
  while (FLines.Count() > aLines) FLines.Delete(FLines.Count() - 1);
  TjxoHTTP2_Frame_Headers& h = FFrameWrite->Frame_Headers();
  h.Clear();
  h.ClearFlags();
  h.EndHeaders = true;
  h.EndStream = aEndStream;
  h.Headers = std::move(FLines);
  h.StreamIdentifier = aStreamIdentifier;
  h.WriteBytes();
  // The lines come back for the next response, their strings with their room.
  FLines = std::move(h.Headers);
  h.Headers.Clear();
  // AnswerStream looks at the reading object's stream, so what was written has to be reported
  // there.
  FFrameRead->StreamWritten(aStreamIdentifier, h2ftHEADERS, aEndStream);
  if (aEndStream) StreamEnded(aStreamIdentifier);
}

void TjxoHTTP2_ServerConnection::StreamEnded(uint32_t aStreamIdentifier) {
  FFrameRead->StreamWritten(aStreamIdentifier, h2ftDATA, true);
  // The send window of a stream this side has ended is of no more use.
  FFrameWrite->WriteDataFrames().DeleteStream(aStreamIdentifier);
}

void TjxoHTTP2_ServerConnection::WriteHTTP2ResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                                          const std::vector<std::string>& aHeaders,
                                                          uint32_t aStreamIdentifier) {
  const uint32_t id = AnswerStream(aStreamIdentifier);
  if (id == 0) return;
  // The frame gets the address of aStream and no copy, so the stream must live at least until
  // WriteResponse returns.
  WriteResponse(id, aContentType, aHeaders, [&](TjxoHTTP2_Frame_Data& d) { d.SetStream(&aStream); });
}

void TjxoHTTP2_ServerConnection::WriteHTTP2Response(const std::string& aContent, const std::string& aContentType,
                                                    const std::vector<std::string>& aHeaders,
                                                    uint32_t aStreamIdentifier) {
  const uint32_t id = AnswerStream(aStreamIdentifier);
  if (id == 0) return;
  // The body goes straight into the frame, without a stream in between.
  WriteResponse(id, aContentType, aHeaders, [&](TjxoHTTP2_Frame_Data& d) {
    const auto* body = reinterpret_cast<const uint8_t*>(aContent.data());
    d.Data.assign(body, body + aContent.size());
    // With the whole body in this one frame object, the end is marked by hand. Empty content still
    // produces a DATA frame that ends the stream, which is needed because the HEADERS went out
    // without END_STREAM.
    d.EndStream = true;
  });
}

// aStreamIdentifier must already have passed AnswerStream. The caller's lines are added after the
// fixed ones and replace none of them, so a second "cache-control" would be sent beside the first.
template <class Body>
void TjxoHTTP2_ServerConnection::WriteResponse(uint32_t aStreamIdentifier, const std::string& aContentType,
                                               const std::vector<std::string>& aHeaders, Body&& aBody) {
  size_t n = SetLine(0, ":status: 200");
  n = SetLine(n, "cache-control: no-cache");
  n = SetLine(n, "content-type: ", aContentType);
  n = AddLines(n, aHeaders);
  n = SetLine(n, kServerLine);
  WriteHeaders(aStreamIdentifier, n, false);
  TjxoHTTP2_Frame_Data& d = FFrameWrite->Frame_Data();
  d.Clear();
  d.ClearFlags();
  d.StreamIdentifier = aStreamIdentifier;
  // Runs after the clearing, which would wipe what it fills in, and before WriteBytes.
  aBody(d);
  d.WriteBytes();
}

void TjxoHTTP2_ServerConnection::WriteHTTP2Redirect(const std::string& aLocation,
                                                    const std::vector<std::string>& aHeaders,
                                                    uint32_t aStreamIdentifier) {
  const uint32_t id = AnswerStream(aStreamIdentifier);
  if (id == 0) return;
  size_t n = SetLine(0, ":status: 302");
  n = SetLine(n, "location: ", aLocation);
  n = SetLine(n, kServerLine);
  n = AddLines(n, aHeaders);
  // A redirect has no body, so its HEADERS frame ends the stream.
  WriteHeaders(id, n, true);
}

void TjxoHTTP2_ServerConnection::WriteHTTP2Reply(int aStatusCode, const std::vector<std::string>& aHeaders,
                                                 jxo::plat::Stream* aBody, uint32_t aStreamIdentifier) {
  const uint32_t id = AnswerStream(aStreamIdentifier);
  if (id == 0) return;
  size_t n = SetLine(0, ":status: ", std::to_string(aStatusCode));
  n = AddLines(n, aHeaders);
  // Decides which frame carries END_STREAM: with a null or zero-length body no DATA follows, so
  // HEADERS must end the stream itself.
  const bool body = aBody && aBody->Size() > 0;
  WriteHeaders(id, n, !body);
  if (!body) return;
  // Size counts the whole stream, so sending starts at the beginning wherever the caller left the
  // position.
  aBody->SetPosition(0);
  TjxoHTTP2_Frame_Data& d = FFrameWrite->Frame_Data();
  d.Clear();
  d.ClearFlags();
  d.StreamIdentifier = id;
  d.SetStream(aBody);
  d.WriteBytes();
}

void TjxoHTTP2_ServerConnection::WriteHTTP2Status(int aStatusCode, const std::string& aStatusText,
                                                  uint32_t aStreamIdentifier) {
  (void)aStatusText;
  const uint32_t id = AnswerStream(aStreamIdentifier);
  if (id == 0) return;
  size_t n = SetLine(0, ":status: ", std::to_string(aStatusCode));
  n = SetLine(n, kServerLine);
  WriteHeaders(id, n, true);
}

bool TjxoHTTP2_ServerConnection::WriteHTTP2PushPromise(const std::string& aPath, const std::string& aAuthority,
                                                       uint32_t aStreamIdentifier) {
  // AnswerStream is not used here because it raises when there is no stream; a push is optional,
  // so the caller gets false.
  const uint32_t id = aStreamIdentifier ? aStreamIdentifier : FCurrentStream;
  TjxoHTTP2_StreamResponse* s = FFrameRead->GetStreamResponse(id);
  // Promises go only on a stream the client opened and that is still being answered.
  if (FGoAwaySent || !FPeerEnablePush || aPath.empty() || aAuthority.empty() || !s ||
      !FFrameRead->Streams().IsPeerStream(id) || !(s->StreamState == h2ssOpen || s->StreamState == h2ssHalfClosedRemote))
    return false;
  // A client limit of 0 refuses each promise; with a limit of 100, the call made while 100 own
  // streams exist returns false.
  if (FFrameRead->Streams().OwnStreams() >= FPeerMaxConcurrentStreams) return false;
  TjxoHTTP2_Frame_PushPromise& p = FFrameWrite->Frame_PushPromise();
  p.Clear();
  p.ClearFlags();
  p.EndHeaders = true;
  // Lines to be encoded take the "name: value" form, unlike the "name=value" lines of request
  // records.
  p.Headers.Add(":method: GET");
  p.Headers.Add(":scheme: " + Scheme);
  p.Headers.Add(":authority: " + aAuthority);
  p.Headers.Add(":path: " + aPath);
  p.StreamIdentifier = id;
  p.WriteBytes();
  // The number is known only after WriteBytes, which obtains it through the
  // OnRequestPromisedStreamId event set in BindWrite.
  const uint32_t promised = p.PromisedStreamid;
  // Files the promise with its path and the reserved state; TakePushRequests looks for both when
  // it raises the request.
  FFrameRead->AddStreamRequest(promised, TjxoHTTP2Request(h2meGet, aPath)).StreamState = h2ssReservedLocal;
  FPushPending.push_back(promised);
  return true;
}
