// TjxoHTTP2_Frame (unit jxoHTTP2_Frame): the reading side that cuts octets
// into frames, and the checks of a decoded header block.
#include <algorithm>
#include <limits>

#include "jxoHTTP2_Frame.h"
#include "jxoHTTP2_Streams.h"
#include "jxoHTTP2_Wire.h"

using jxo::h2::Get32;
using jxo::h2::IsDecimal;
using jxo::h2::ProtocolError;
using jxo::h2::Trim;

namespace {

// The stream identifier rules by frame type: the text when the identifier is
// 0 and must not be, when it is above 0 and must not be, when the stream is closed.
struct StreamRule {
  // A null pointer in a column means that rule does not apply to the frame type. The texts are
  // passed straight to ProtocolError, so they double as the switch and the message.
  const char* zero;
  const char* nonZero;
  // Filled for DATA and HEADERS only. The other types can still arrive for a stream that has just
  // ended, and where it matters their own handlers deal with that case.
  const char* closed;
};
// CheckStreamIdentifier indexes this table by frame type, so the rows must stay in the numeric
// order of Th2FrameType, from DATA at 0 to CONTINUATION at 9. WINDOW_UPDATE has an empty row
// because it is valid both on stream 0, for the connection, and on a stream.
constexpr StreamRule kStreamRules[] = {
    {"DATA FRAME: Stream Identifier can not be zero.", nullptr, "DATA FRAME: Stream Identifier already closed."},
    {"HEADER FRAME: Stream Identifier can not be zero.", nullptr, "HEADER FRAME: Stream Identifier already closed."},
    {"PRIORITY FRAME: Stream Identifier can not be zero.", nullptr, nullptr},
    {"RST_STREAM FRAME: Stream Identifier can not be zero.", nullptr, nullptr},
    {nullptr, "SETTINGS FRAME: Stream Identifier can not be greater than zero.", nullptr},
    {"PUSH PROMISE FRAME: Stream Identifier can not be zero.", nullptr, nullptr},
    {nullptr, "PING FRAME: Stream Identifier can not be greater than zero.", nullptr},
    {nullptr, "GO AWAY: Stream Identifier can not be greater than zero.", nullptr},
    {nullptr, nullptr, nullptr},
    {"CONTINUATION FRAME: Stream Identifier can not be zero.", nullptr, nullptr},
};

// The types that carry a piece of a header block, and for which the END_HEADERS flag therefore has
// a meaning.
bool IsBlockFrame(Th2FrameType aType) {
  return aType == h2ftHEADERS || aType == h2ftPUSH_PROMISE || aType == h2ftCONTINUATION;
}

// --- header-block checks ---

constexpr std::string_view kRequestPseudo[] = {":method", ":scheme", ":path", ":authority"};
constexpr std::string_view kResponsePseudo[] = {":status"};

// Checks one decoded block line by line and keeps what it has seen so far, so an object serves a
// single block: call Line for the lines in their received order, then Done. The first broken rule
// leaves through Fail.
class HeaderBlockCheck {
 public:
  // For a role other than the two reading ones FAllowed stays empty and FRoleChecked false. The
  // rules on order, letter case, connection fields and values still hold then, but no
  // pseudo-header is unknown, duplicated or missing.
  HeaderBlockCheck(Th2FrameRole aRole, uint32_t aStreamIdentifier) : FStream(aStreamIdentifier) {
    if (aRole == h2frServerRead) FAllowed = kRequestPseudo;
    if (aRole == h2frClientRead) FAllowed = kResponsePseudo;
    FRoleChecked = aRole == h2frServerRead || aRole == h2frClientRead;
  }

  void Line(std::string_view aLine) {
    // The split is at the first '=', so a value may contain more of them: ":path=/a?x=1" gives the
    // name ":path" and the value "/a?x=1". Without any '=' the whole line is the name and the
    // value is empty.
    const size_t eq = aLine.find('=');
    const std::string_view name = Trim(aLine.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : aLine.substr(eq + 1);
    const bool pseudo = !name.empty() && name[0] == ':';
    if (pseudo && FRegularSeen) Fail("PSEUDO-HEADERS cannot appear in a Header Block AFTER a REGULAR field.");
    // Once set this stays set, so a single regular field closes the pseudo-header part for the
    // rest of the block.
    FRegularSeen = FRegularSeen || !pseudo;
    // The names are compared in lower case. "Connection" slips past this test but is refused by
    // the uppercase test that follows.
    if (!pseudo && IsConnectionField(name)) Fail("CONNECTION HEADER fields are not allowed.");
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      Fail("HEADER name cannot contain UPPERCASE letters.");
    if (name == "te" && Trim(value) != "trailers")
      Fail("TE HEADER must not contain any value other than \"trailers\".");
    if (pseudo) Pseudo(name, value);
  }

  // Runs after the last line, since a missing field can't be known earlier. Bit i of FSeen stands
  // for FAllowed[i]: a request with just :method and :path has FSeen = 1 + 4 = 5, so the loop
  // stops at bit 1 and reports :scheme.
  void Done() const {
    for (size_t i = 0; FRoleChecked && i < FAllowed.size(); ++i)
      if (!(FSeen & (1u << i))) Fail("PSEUDO-HEADER " + std::string(FAllowed[i]) + " not found.");
  }

 private:
  static bool IsConnectionField(std::string_view aName) {
    return aName == "connection" || aName == "keep-alive" || aName == "proxy-connection" ||
           aName == "transfer-encoding" || aName == "upgrade";
  }

  // A name not listed here passes as valid, which leaves it to Pseudo to report it as unknown
  // instead of as a bad value. The parsed method is discarded; only whether the text could be
  // parsed counts.
  static bool ValidPseudoValue(std::string_view aName, std::string_view aValue) {
    Th2Methods method;
    if (aName == ":method") return jxoH2MethodFromText(aValue, method);
    if (aName == ":scheme" || aName == ":path" || aName == ":authority") return !aValue.empty();
    if (aName == ":status") return IsDecimal(aValue);
    return true;
  }

  void Pseudo(std::string_view aName, std::string_view aValue) {
    if (!ValidPseudoValue(aName, aValue))
      Fail("PSEUDO-HEADER " + std::string(aName) + " value \"" + std::string(aValue) + "\" is invalid.");
    // The value has been checked by now for any role. What follows needs the list of allowed
    // names, which exists only for the reading roles.
    if (!FRoleChecked) return;
    const auto at = std::find(FAllowed.begin(), FAllowed.end(), aName);
    // Fail does not return, so below this line the iterator points at a real entry and the shift
    // stays within the list.
    if (at == FAllowed.end()) Fail("PSEUDO-HEADER field is Unknown.");
    // The bit follows the position in FAllowed, the same numbering Done uses: ":path" is at index
    // 2 of the request list and gets bit 4.
    const uint32_t bit = 1u << (at - FAllowed.begin());
    if (FSeen & bit) Fail("PSEUDO-HEADER field cannot be duplicated.");
    FSeen |= bit;
  }

  // A malformed request or response refuses its stream (RFC 7540 section 8.1.2.6).
  [[noreturn]] void Fail(const std::string& aMessage) const {
    // Fail is marked noreturn, and its callers carry on without a return of their own, so this
    // call has to leave by an exception.
    jxoH2StreamError(h2erPROTOCOL_ERROR, FStream, aMessage);
  }

  uint32_t FStream;
  // Views one of the constant arrays above, which live as long as the program, so nothing is
  // copied or owned.
  std::span<const std::string_view> FAllowed;
  bool FRoleChecked = false;
  bool FRegularSeen = false;
  // One bit for each entry of FAllowed, which limits that list to 32 names.
  uint32_t FSeen = 0;
};

}  // namespace

// Builds a fresh check for each block, so nothing carries over between blocks. An empty list still
// reaches Done and, for a reading role, fails there on the first pseudo-header.
void jxoH2CheckHeaderBlock(const jxo::plat::StringList& aHeaders, Th2FrameRole aRole, uint32_t aStreamIdentifier) {
  HeaderBlockCheck check(aRole, aStreamIdentifier);
  for (const std::string& line : aHeaders) check.Line(line);
  check.Done();
}

// ---------------------------------------------------------------------------
// TjxoHTTP2_Frame

TjxoHTTP2_Frame::TjxoHTTP2_Frame(Th2FrameRole aRole) : FFrameRole(aRole) {}

TjxoHTTP2_Frame::~TjxoHTTP2_Frame() = default;

// Creates a frame object on first use and returns the same one afterwards, so the fields of a
// frame are overwritten by the next frame of its type. The role comes first in the constructor,
// then aArgs, which are ignored once the object exists. The handler captures this, which ties the
// frames to this object's address.
template <class F, class... A>
F& TjxoHTTP2_Frame::Make(std::unique_ptr<F>& aFrame, A... aArgs) {
  if (!aFrame) {
    aFrame = std::make_unique<F>(FFrameRole, aArgs...);
    aFrame->OnWriteBytes = [this](TjxoHTTP2_Frame_Base& s, std::span<const uint8_t> b) { DoWriteBytes(s, b); };
  }
  return *aFrame;
}

TjxoHTTP2_Frame_Data& TjxoHTTP2_Frame::Frame_Data() {
  // The test is needed besides the one in Make so that the handler is attached once, at creation.
  // It leads DATA to the send queue instead of writing it directly.
  if (!FFrame_Data) Make(FFrame_Data).OnWriteDataFrame = [this](TjxoHTTP2_Frame_Data& f) { DoWriteDataFrame(f); };
  return *FFrame_Data;
}
TjxoHTTP2_Frame_Headers& TjxoHTTP2_Frame::Frame_Headers() {
  // HEADERS and PUSH_PROMISE get the same HPACK object, because header compression state belongs
  // to the connection and not to a frame type. Separate objects would drift apart from the peer's
  // table.
  return Make(FFrame_Headers, &HPACK(), &StreamIdentifierCounter());
}
TjxoHTTP2_Frame_Priority& TjxoHTTP2_Frame::Frame_Priority() { return Make(FFrame_Priority); }
TjxoHTTP2_Frame_RSTStream& TjxoHTTP2_Frame::Frame_RSTStream() { return Make(FFrame_RSTStream); }
TjxoHTTP2_Frame_Settings& TjxoHTTP2_Frame::Frame_Settings() { return Make(FFrame_Settings); }
TjxoHTTP2_Frame_PushPromise& TjxoHTTP2_Frame::Frame_PushPromise() {
  return Make(FFrame_PushPromise, &HPACK(), &StreamIdentifierCounter());
}
TjxoHTTP2_Frame_Ping& TjxoHTTP2_Frame::Frame_Ping() { return Make(FFrame_Ping); }
TjxoHTTP2_Frame_GoAway& TjxoHTTP2_Frame::Frame_GoAway() { return Make(FFrame_GoAway); }
TjxoHTTP2_Frame_WindowUpdate& TjxoHTTP2_Frame::Frame_WindowUpdate() { return Make(FFrame_WindowUpdate); }
TjxoHTTP2_Frame_Continuation& TjxoHTTP2_Frame::Frame_Continuation() { return Make(FFrame_Continuation); }

TjxoHTTP2_HPACK& TjxoHTTP2_Frame::HPACK() {
  if (!FHPACK) FHPACK = std::make_unique<TjxoHTTP2_HPACK>();
  return *FHPACK;
}

TjxoHTTP2_StreamIdentifierCounter& TjxoHTTP2_Frame::StreamIdentifierCounter() {
  if (!FStreamIdentifierCounter) FStreamIdentifierCounter = std::make_unique<TjxoHTTP2_StreamIdentifierCounter>(FFrameRole);
  return *FStreamIdentifierCounter;
}

// Creates the object if it is not there yet. The result is null for h2ftUNKNOWN, so callers must
// rule that type out before they use it.
TjxoHTTP2_Frame_Base* TjxoHTTP2_Frame::FrameObject(Th2FrameType aType) {
  switch (aType) {
    case h2ftDATA: return &Frame_Data();
    case h2ftHEADERS: return &Frame_Headers();
    case h2ftPRIORITY: return &Frame_Priority();
    case h2ftRST_STREAM: return &Frame_RSTStream();
    case h2ftSETTINGS: return &Frame_Settings();
    case h2ftPUSH_PROMISE: return &Frame_PushPromise();
    case h2ftPING: return &Frame_Ping();
    case h2ftGOAWAY: return &Frame_GoAway();
    case h2ftWINDOW_UPDATE: return &Frame_WindowUpdate();
    case h2ftCONTINUATION: return &Frame_Continuation();
    default: return nullptr;
  }
}

void TjxoHTTP2_Frame::SetFrameRole(Th2FrameRole aRole) {
  FFrameRole = aRole;
  // Takes the pointers directly and not through the accessors, which would create all ten objects.
  // A frame made later picks up the new role from FFrameRole in Make.
  TjxoHTTP2_Frame_Base* const made[] = {FFrame_Data.get(),     FFrame_Headers.get(),     FFrame_Priority.get(),
                                        FFrame_RSTStream.get(), FFrame_Settings.get(),    FFrame_PushPromise.get(),
                                        FFrame_Ping.get(),      FFrame_GoAway.get(),      FFrame_WindowUpdate.get(),
                                        FFrame_Continuation.get()};
  for (TjxoHTTP2_Frame_Base* f : made)
    if (f) f->SetFrameRole(aRole);
  if (FStreamIdentifierCounter) FStreamIdentifierCounter->SetFrameRole(aRole);
}

// --- reading ---

void TjxoHTTP2_Frame::ReadBytes(const uint8_t* aData, size_t aSize) {
  // With nothing buffered, complete frames are parsed straight from the
  // caller's octets and only an incomplete tail is copied.
  const bool direct = FReadBuffer.empty();
  if (!direct) FReadBuffer.insert(FReadBuffer.end(), aData, aData + aSize);
  // FIn points either into the caller's memory or into FReadBuffer, so the buffer must not change
  // until KeepUnread has run.
  FIn = direct ? aData : FReadBuffer.data();
  FInSize = direct ? aSize : FReadBuffer.size();
  FInPos = 0;
  try {
    RunReadSteps();
  } catch (...) {
    // The octets after the failing frame have to be kept here too. In the direct case they exist
    // only in the caller's memory and would be lost once the exception leaves.
    KeepUnread(direct);
    throw;
  }
  KeepUnread(direct);
}

void TjxoHTTP2_Frame::RunReadSteps() {
  for (;;) {
    // Each step takes either one header or one payload, so a complete frame needs two rounds. The
    // loop ends when a step lacks octets or the input is used up.
    ReadFrame();
    if (FReadState == h2rsHeaderWait || FReadState == h2rsPayloadWait) return;
    // A frame without payload is processed in the same call as its header.
    if (FInPos == FInSize && !(FReadState == h2rsPayload && FFrameLength == 0)) return;
  }
}

void TjxoHTTP2_Frame::KeepUnread(bool aDirect) {
  if (aDirect)
    FReadBuffer.assign(FIn + FInPos, FIn + FInSize);
  else
    FReadBuffer.erase(FReadBuffer.begin(), FReadBuffer.begin() + ptrdiff_t(FInPos));
  // The caller's memory may be gone after ReadBytes returns, so no pointer to it is left behind.
  FIn = nullptr;
  FInSize = FInPos = 0;
}

void TjxoHTTP2_Frame::ClearFrameHeader() {
  FFrameLength = 0;
  FFrameType = h2ftDATA;
  FFrameFlags = 0;
  FStreamIdentifier = 0;
}

void TjxoHTTP2_Frame::ReadFrame() {
  const size_t available = FInSize - FInPos;
  if (FReadState == h2rsPayload || FReadState == h2rsPayloadWait) {
    // Nothing is consumed until the payload is whole. With a length of 10 and 4 octets at hand,
    // those 4 stay buffered and the test is repeated on the next call; the header is not read
    // again.
    if (available < FFrameLength) {
      FReadState = h2rsPayloadWait;
      return;
    }
    const std::span<const uint8_t> payload(FIn + FInPos, FFrameLength);
    FInPos += FFrameLength;
    // Position and state move to the next frame before the payload is processed. If DoReadFrame
    // throws a stream error, the reader already stands at a frame boundary and can go on with the
    // next ReadBytes.
    FReadState = h2rsHeader;
    if (FFrameType != h2ftUNKNOWN) DoReadFrame(payload);  // an unknown frame's payload is dropped
    return;
  }
  if (available < kH2FrameHeaderSize) {
    FReadState = h2rsHeaderWait;
    return;
  }
  const uint8_t* header = FIn + FInPos;
  FInPos += kH2FrameHeaderSize;
  FReadState = h2rsHeader;
  ClearFrameHeader();
  ReadFrameHeader(header);
  FReadState = h2rsPayload;
}

void TjxoHTTP2_Frame::ReadFrameHeader(const uint8_t* aHeader) {
  // The length is 24 bits, highest octet first: 0, 1, 2 gives 256 + 2 = 258. It counts the payload
  // without the header.
  FFrameLength = uint32_t(aHeader[0]) << 16 | uint32_t(aHeader[1]) << 8 | aHeader[2];
  // Types are numbered without gaps, so 9 is the last known one, and 10 or above becomes
  // h2ftUNKNOWN.
  FFrameType = aHeader[3] <= h2ftCONTINUATION ? Th2FrameType(aHeader[3]) : h2ftUNKNOWN;
  FFrameFlags = aHeader[4];
  // The mask removes the reserved top bit, which is not part of the identifier.
  FStreamIdentifier = Get32(aHeader + 5) & kH2MaxInt31;
  if (FFrameType == h2ftUNKNOWN && InHeaderBlock())
    ProtocolError("UNKNOWN frame must be preceded by Frame with no EndHeaders.");
  // Tested as soon as the header is known, so an oversized frame is refused before its payload is
  // gathered in the buffer.
  if (FFrameLength > MaxFrameSize)
    jxoH2ConnectionError(h2erFRAME_SIZE_ERROR, "Frame size greater than MaxFrameSize: " + std::to_string(MaxFrameSize));
  if (FFrameType == h2ftPING && FFrameLength != 8)
    jxoH2ConnectionError(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  switch (FFrameType) {
    case h2ftPRIORITY:
    case h2ftRST_STREAM:
    case h2ftGOAWAY:
    case h2ftWINDOW_UPDATE:
    case h2ftUNKNOWN: break;  // no flags defined
    // The flags go to the object of this frame's own type. Those of a CONTINUATION therefore don't
    // overwrite the flags of the HEADERS frame that began the block.
    default: FrameObject(FFrameType)->ReadFlags(FFrameFlags);
  }
  CheckStreamOrder();
  CheckStreamIdentifier();
  CheckHeaderBlockSequence();
}

// FLastStreamIdentifierRecv is the highest identifier recorded so far. A server raises it by
// HEADERS alone and accepts an equal one: after 5, HEADERS on 5 pass and on 3 fail. A client is
// tested only while nothing has been recorded.
void TjxoHTTP2_Frame::CheckStreamOrder() {
  if (!IsBlockFrame(FFrameType) && FFrameType != h2ftDATA) return;
  if (FFrameRole == h2frServerRead) {
    // Only a HEADERS frame opens a stream; frames on open streams interleave freely.
    if (FFrameType != h2ftHEADERS) return;
    if (FStreamIdentifier < FLastStreamIdentifierRecv) ProtocolError("StreamIdentifier is lower than LAST Stream Received.");
  } else if (FFrameRole == h2frClientRead && FLastStreamIdentifierRecv == 0 && FStreamIdentifier > 100) {
    ProtocolError("StreamIdentifier is Unexpected.");
  }
  // The maximum keeps the mark from falling when a client receives frames of several streams in
  // turn: 7 followed by 5 leaves it at 7.
  FLastStreamIdentifierRecv = std::max(FLastStreamIdentifierRecv, FStreamIdentifier);
}

void TjxoHTTP2_Frame::CheckStreamIdentifier() const {
  // The table has no row for this type, so the return also guards the index below.
  if (FFrameType == h2ftUNKNOWN) return;
  const StreamRule& rule = kStreamRules[FFrameType];
  if (FStreamIdentifier == 0 && rule.zero) ProtocolError(rule.zero);
  if (FStreamIdentifier > 0 && rule.nonZero) ProtocolError(rule.nonZero);
  if (rule.closed && IsClosedStream(FStreamIdentifier)) ProtocolError(rule.closed);
}

void TjxoHTTP2_Frame::CheckHeaderBlockSequence() {
  // Inside a header block only its CONTINUATION frames may come: anything
  // else would leave the decoder's table out of step with the peer's.
  if (InHeaderBlock()) {
    if (FFrameType != h2ftCONTINUATION)
      ProtocolError("CONTINUATION frame must be preceded by HEADERS, PUSH_PROMISE or CONTINUATION.");
    if (FStreamIdentifier != FLastFrame.streamIdentifier)
      ProtocolError("CONTINUATION frame must be on the stream of its header block.");
  } else if (FFrameType == h2ftCONTINUATION) {
    ProtocolError("CONTINUATION frame must be preceded by Frame with no EndHeaders.");
  }
  // A CONTINUATION doesn't say which kind of block it extends, so the opening type is remembered
  // for DoReadFrameContinuation.
  if (FFrameType == h2ftHEADERS || FFrameType == h2ftPUSH_PROMISE) FBlockType = FFrameType;
  // Must come after the checks above, which look at the previous frame. A type that carries no
  // header block is recorded as ended, since its flag bits mean something else or nothing.
  FLastFrame = {FFrameType, FStreamIdentifier, !IsBlockFrame(FFrameType) || (FFrameFlags & kH2FlagEndHeaders) != 0};
}

void TjxoHTTP2_Frame::DoReadFrame(std::span<const uint8_t> aPayload) {
  // The pointer is not null here, because ReadFrame drops unknown frames before this call.
  TjxoHTTP2_Frame_Base& frame = *FrameObject(FFrameType);
  frame.StreamIdentifier = FStreamIdentifier;
  frame.FrameLength = FFrameLength;
  switch (FFrameType) {
    case h2ftDATA: return DoReadFrameData(aPayload);
    case h2ftHEADERS: return DoReadFrameHeaders(aPayload);
    case h2ftPRIORITY: return DoReadFramePriority(aPayload);
    case h2ftRST_STREAM: return DoReadFrameRSTStream(aPayload);
    case h2ftSETTINGS: return DoReadFrameSettings(aPayload);
    case h2ftPUSH_PROMISE: return DoReadFramePushPromise(aPayload);
    case h2ftPING: return DoReadFramePing(aPayload);
    case h2ftGOAWAY: return DoReadFrameGoAway(aPayload);
    case h2ftWINDOW_UPDATE: return DoReadFrameWindowUpdate(aPayload);
    case h2ftCONTINUATION: return DoReadFrameContinuation(aPayload);
    default: return;
  }
}

template <class F>
void TjxoHTTP2_Frame::ReadAndFire(F& aFrame, const TjxoHTTP2ReadFrameEvent<F>& aEvent,
                                  std::span<const uint8_t> aPayload) {
  // The payload is read first, so a handler sees complete fields, and it is not called at all if
  // reading throws.
  aFrame.ReadPayload(aPayload);
  if (aEvent) aEvent(*this, aFrame);
}

// DATA is handed on by the stream layer, which fires OnReadFrameData once a body is complete.
void TjxoHTTP2_Frame::DoReadFrameData(std::span<const uint8_t> aPayload) {
  Frame_Data().ReadPayload(aPayload);
  if (TrackStreams)
    StreamData(Frame_Data());
  else if (OnReadFrameData)
    OnReadFrameData(*this, Frame_Data());
}

// HEADERS and PUSH_PROMISE start a block, their CONTINUATION frames add to
// it; the event comes once the block is complete.
template <class F>
void TjxoHTTP2_Frame::ReadBlock(F& aFrame, const TjxoHTTP2ReadFrameEvent<F>& aEvent, std::span<const uint8_t> aPayload,
                                bool aContinuation) {
  if (aContinuation)
    aFrame.ContinueHeaderBlock(aPayload, Frame_Continuation().EndHeaders);
  else
    aFrame.ReadPayload(aPayload);
  // While the block is still open the event is held back; the CONTINUATION that ends it comes
  // through here again and fires it.
  if (aFrame.EndHeaders && aEvent) aEvent(*this, aFrame);
}

void TjxoHTTP2_Frame::DoReadFrameHeaders(std::span<const uint8_t> aPayload) {
  // The event has to come before StreamHeaders, which moves the header lines out of this frame
  // into the stream. A handler called later would find them gone.
  ReadBlock(Frame_Headers(), OnReadFrameHeaders, aPayload, false);
  if (TrackStreams && Frame_Headers().EndHeaders) StreamHeaders(Frame_Headers());
}

void TjxoHTTP2_Frame::DoReadFramePriority(std::span<const uint8_t> aPayload) {
  TjxoHTTP2_Frame_Priority& f = Frame_Priority();
  f.ReadPayload(aPayload);
  // The top bit of the dependency is the exclusive flag and must not take part in the comparison:
  // 0x80000005 on stream 5 is still a dependency on itself.
  if ((f.StreamDependency & kH2MaxInt31) == f.StreamIdentifier)
    jxoH2StreamError(h2erPROTOCOL_ERROR, f.StreamIdentifier, "Stream cannot depends on itself.");
  if (OnReadFramePriority) OnReadFramePriority(*this, f);
}

// A reset of a stream already closed is dropped: it crossed our own end of it.
void TjxoHTTP2_Frame::DoReadFrameRSTStream(std::span<const uint8_t> aPayload) {
  TjxoHTTP2_Frame_RSTStream& f = Frame_RSTStream();
  f.ReadPayload(aPayload);
  if (TrackStreams) {
    // With a null message StreamOf returns null for a closed stream instead of throwing, and the
    // error code goes unused. A stream that was never opened still raises a protocol error.
    TjxoHTTP2_StreamResponse* s = StreamOf(f.StreamIdentifier, h2erNO_ERROR, nullptr);
    if (!s) return;
    // Filing the frame can close the stream and delete it, so s must not be used after this. The
    // event below gets the frame only.
    FileFrame(*s, h2ftRST_STREAM, false);
  }
  if (OnReadFrameRSTStream) OnReadFrameRSTStream(*this, f);
}

void TjxoHTTP2_Frame::DoReadFrameSettings(std::span<const uint8_t> aPayload) {
  ReadAndFire(Frame_Settings(), OnReadFrameSettings, aPayload);
}

void TjxoHTTP2_Frame::DoReadFramePushPromise(std::span<const uint8_t> aPayload) {
  // Tested before the block is decoded, so a refused push adds nothing to the header state.
  if (TrackStreams && FFrameRole == h2frServerRead) ProtocolError("PUSH PROMISE FRAME: a client cannot push.");
  ReadBlock(Frame_PushPromise(), OnReadFramePushPromise, aPayload, false);
  if (TrackStreams && Frame_PushPromise().EndHeaders) StreamPushPromise(Frame_PushPromise());
}

void TjxoHTTP2_Frame::DoReadFramePing(std::span<const uint8_t> aPayload) {
  ReadAndFire(Frame_Ping(), OnReadFramePing, aPayload);
}

void TjxoHTTP2_Frame::DoReadFrameGoAway(std::span<const uint8_t> aPayload) {
  ReadAndFire(Frame_GoAway(), OnReadFrameGoAway, aPayload);
}

// A window for a stream already closed is dropped: the peer sent it before it saw the end.
void TjxoHTTP2_Frame::DoReadFrameWindowUpdate(std::span<const uint8_t> aPayload) {
  TjxoHTTP2_Frame_WindowUpdate& f = Frame_WindowUpdate();
  f.ReadPayload(aPayload);
  // Stream 0 stands for the whole connection and has no stream object, so it goes directly to the
  // event.
  if (TrackStreams && f.StreamIdentifier != 0) {
    TjxoHTTP2_StreamResponse* s = StreamOf(f.StreamIdentifier, h2erNO_ERROR, nullptr);
    if (!s) return;
    FileFrame(*s, h2ftWINDOW_UPDATE, false);
  }
  if (OnReadFrameWindowUpdate) OnReadFrameWindowUpdate(*this, f);
}

void TjxoHTTP2_Frame::DoReadFrameContinuation(std::span<const uint8_t> aPayload) {
  // Fires for every CONTINUATION, also in the middle of a block. For the last one the order is
  // OnReadFrameContinuation, then the event of the opening type, then the stream layer.
  ReadAndFire(Frame_Continuation(), OnReadFrameContinuation, aPayload);
  const bool ends = TrackStreams && Frame_Continuation().EndHeaders;
  if (FBlockType == h2ftPUSH_PROMISE) {
    ReadBlock(Frame_PushPromise(), OnReadFramePushPromise, aPayload, true);
    if (ends) StreamPushPromise(Frame_PushPromise());
  } else {
    ReadBlock(Frame_Headers(), OnReadFrameHeaders, aPayload, true);
    if (ends) StreamHeaders(Frame_Headers());
  }
}

// --- writing ---

void TjxoHTTP2_Frame::WriteFrame() {
  // FFrameType is the same field the reading side fills from a frame header. Types not listed
  // write nothing here.
  switch (FFrameType) {
    case h2ftHEADERS: return Frame_Headers().WriteBytes();
    case h2ftRST_STREAM: return Frame_RSTStream().WriteBytes();
    case h2ftPING: return Frame_Ping().WriteBytes();
    case h2ftGOAWAY: return Frame_GoAway().WriteBytes();
    default: return;
  }
}

void TjxoHTTP2_Frame::DoWriteBytes(TjxoHTTP2_Frame_Base& aSender, std::span<const uint8_t> aBytes) {
  // All frame objects write through this method by the handler set in Make. Throwing keeps a frame
  // from vanishing unnoticed when nobody takes the octets.
  if (!OnWriteBytes) throw jxo::plat::Exception("HTTP/2 frame written without OnWriteBytes.");
  OnWriteBytes(aSender, aBytes);
}
