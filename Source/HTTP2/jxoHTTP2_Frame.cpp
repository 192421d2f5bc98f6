/*
 * Parses and builds the payloads of the HTTP/2 frame types. On reading, ReadFlags must run before
 * ReadPayload, because the flags decide where padding and priority fields lie; ReadPayload then
 * clears, validates and parses, and the parsers index without further checks. Header blocks go
 * through HPACK decoding and are checked once their last fragment is in. On writing, each type
 * builds its payload, WriteFrames or WriteHeaderBlock cuts it into frames in FOut, and SendOut
 * hands the octets to OnWriteBytes. Broken rules surface as connection or stream errors.
 */
#include "jxoHTTP2_Frame.h"

#include <limits>
#include <tuple>

#include "jxoHTTP2_Wire.h"

using jxo::h2::Get32;
using jxo::h2::IsDecimal;
using jxo::h2::ProtocolError;
using jxo::h2::Put31;
using jxo::h2::Put32;
using jxo::h2::Trim;

namespace {

// A write buffer larger than this is not kept for the next write.
constexpr size_t kKeptOutput = 64 * 1024;
// Header lists kept for the blocks to come: one per request that a read can
// bring at once, as most clients keep up to this many streams busy.
constexpr size_t kSpareLineLists = 16;

// One frame: header, the optional pad-length octet, aPrefix, aChunk, padding.
void AppendFrame(TBytes& aOut, Th2FrameType aType, uint8_t aFlags, uint32_t aStreamIdentifier,
                 std::span<const uint8_t> aPrefix, std::span<const uint8_t> aChunk, int aPadLength) {
  // aPadLength of -1 means not padded, while 0 still writes a pad-length octet holding 0. A chunk
  // of 100 with 20 of padding has length 121 and takes 130 octets with its 9-octet header.
  const size_t length = aPrefix.size() + aChunk.size() + (aPadLength >= 0 ? 1 + size_t(aPadLength) : 0);
  aOut.push_back(uint8_t(length >> 16));
  aOut.push_back(uint8_t(length >> 8));
  aOut.push_back(uint8_t(length));
  aOut.push_back(uint8_t(aType));
  aOut.push_back(aFlags);
  // The top bit of the identifier is reserved and is sent as 0.
  Put32(aOut, aStreamIdentifier & kH2MaxInt31);
  if (aPadLength >= 0) aOut.push_back(uint8_t(aPadLength));
  aOut.insert(aOut.end(), aPrefix.begin(), aPrefix.end());
  aOut.insert(aOut.end(), aChunk.begin(), aChunk.end());
  if (aPadLength > 0) aOut.insert(aOut.end(), size_t(aPadLength), 0);
}

}  // namespace

uint32_t TjxoHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  const bool writing = FFrameRole == h2frClientWrite || FFrameRole == h2frServerWrite;
  // Steps of two keep the parity of the first number: 5 is followed by 7. The sum is made in 64
  // bits so that it cannot wrap before the limit check.
  const uint64_t next = LastStreamIdentifier == 0 ? (writing ? 1 : 2) : uint64_t(LastStreamIdentifier) + 2;
  // A new connection is needed; GOAWAY without an error tells the peer so.
  if (next > kH2MaxInt31) jxoH2ConnectionError(h2erNO_ERROR, "Stream identifiers are used up.");
  LastStreamIdentifier = uint32_t(next);
  return LastStreamIdentifier;
}

// ---------------------------------------------------------------------------
// TjxoHTTP2_Frame_Base

void TjxoHTTP2_Frame_Base::ReadFlags(uint8_t aFlags) {
  ClearFlags();
  DoReadFlags(aFlags);
}

// Validation has to come before parsing, since it proves that the fixed fields and the padding fit
// in the payload.
void TjxoHTTP2_Frame_Base::ReadPayload(std::span<const uint8_t> aPayload) {
  Clear();
  DoValidatePayload(aPayload);
  DoReadPayload(aPayload);
}

void TjxoHTTP2_Frame_Base::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoHTTP2_Frame_Base*>(&Source);
  if (!s) return jxo::plat::Persistent::Assign(Source);
  // Only the common fields are copied here; handlers, the write buffer and the write position stay
  // those of the target.
  FFrameRole = s->FFrameRole;
  StreamIdentifier = s->StreamIdentifier;
  FrameLength = s->FrameLength;
}

// Writes aPayload from FOffset on and returns how many octets are still unsent. A limit of 0
// writes one frame; a positive limit writes as many as fit, padding counted. With 50000 unpadded
// octets and a limit of 20000, 20000 go out, 30000 is returned, and the next DATA call goes on at
// 20000.
uint32_t TjxoHTTP2_Frame_Base::WriteFrames(Th2FrameType aType, uint8_t aFinalFlags, int64_t aByteLimit,
                                           std::span<const uint8_t> aPayload, uint32_t aStreamIdentifier,
                                           uint8_t aEarlierFlags, int aPadLength) {
  // DATA keeps its position between calls so that a body can go out in portions; the other types
  // start afresh each time.
  if (aType != h2ftDATA) FOffset = 0, FFinalWritten = false;
  // Keeps the subtraction below from wrapping when the payload is now shorter than the position
  // reached.
  FOffset = std::min<uint32_t>(FOffset, uint32_t(aPayload.size()));
  FWrittenOctets = 0;
  // After the final frame a further call writes nothing, so END_STREAM is not sent twice.
  if (FFinalWritten) return 0;
  const size_t overhead = aPadLength >= 0 ? 1 + size_t(aPadLength) : 0;
  int64_t left = aByteLimit;
  TBytes& out = FOut;
  out.clear();
  size_t most = aPayload.size() - FOffset;
  if (aByteLimit > 0) most = std::min<uint64_t>(most, uint64_t(aByteLimit));
  out.reserve(most + (kH2FrameHeaderSize + overhead) * (1 + most / (kH2MaxWritePayload - overhead)));
  do {
    const size_t rest = aPayload.size() - FOffset;
    size_t room = kH2MaxWritePayload - overhead;
    if (aByteLimit > 0) {
      // Padding alone moves no data; only the frame that ends the payload may be all padding.
      if (left < int64_t(overhead) || (left == int64_t(overhead) && rest > 0)) break;
      room = std::min<size_t>(room, size_t(left) - overhead);
    }
    const size_t chunk = std::min(room, rest);
    // An empty payload is final at once and still makes one frame, as an empty DATA with
    // END_STREAM or a SETTINGS acknowledgement needs. The final flags go on the last frame alone.
    FFinalWritten = chunk == rest;
    AppendFrame(out, aType, FFinalWritten ? aFinalFlags : aEarlierFlags, aStreamIdentifier, {},
                aPayload.subspan(FOffset, chunk), aPadLength);
    FOffset += uint32_t(chunk);
    // Counts what flow control counts: data, padding and the pad-length octet, but not the frame
    // header.
    FWrittenOctets += uint32_t(chunk + overhead);
    left -= int64_t(chunk + overhead);
  } while (!FFinalWritten && aByteLimit > 0 && left > 0);
  // Nothing is sent when the limit left no room for even the first frame.
  if (!out.empty()) SendOut();
  return uint32_t(aPayload.size() - FOffset);
}

void TjxoHTTP2_Frame_Base::Send(const TBytes& aBytes) {
  // A frame that nobody sends would be a silent loss: the owner always binds this.
  if (!OnWriteBytes) throw jxo::plat::Exception("HTTP/2 frame written without OnWriteBytes.");
  OnWriteBytes(*this, aBytes);
}

void TjxoHTTP2_Frame_Base::SendOut() {
  // Moved out first: a handler that writes this frame again fills a buffer of its own.
  TBytes out = std::move(FOut);
  FOut.clear();
  Send(out);
  out.clear();
  // The buffer is kept for reuse if it is small enough and no nested write has left one of its own
  // in FOut.
  if (out.capacity() <= kKeptOutput && FOut.capacity() == 0) FOut = std::move(out);
}

void TjxoHTTP2_Frame_Base::FrameSizeError(const char* aMessage) const {
  jxoH2ConnectionError(h2erFRAME_SIZE_ERROR, aMessage);
}

// Returns the padding length after checking that the fixed fields, aFixed plus the pad-length
// octet, and the padding all fit. A padded HEADERS with priority has 6 fixed octets, so a payload
// of 10 allows at most 4 of padding.
uint8_t TjxoHTTP2_Frame_Base::CheckPadding(std::span<const uint8_t> aPayload, bool aPadded, size_t aFixed) const {
  const size_t fixed = aFixed + (aPadded ? 1 : 0);
  // This comes first: the reads and the unsigned subtraction below need at least that many octets.
  if (aPayload.size() < fixed) FrameSizeError();
  if (!aPadded) return 0;
  if (aPayload[0] > aPayload.size() - fixed) ProtocolError("Padding Length is invalid.");
  return aPayload[0];
}

// ---------------------------------------------------------------------------
// DATA

void TjxoHTTP2_Frame_Data::SetStream(jxo::plat::Stream* aStream) {
  // Reads the whole stream into memory from its start, whatever its position was. An empty stream
  // still sets EndStream, so one empty DATA frame ends the body; a null one just clears the data
  // and leaves EndStream alone.
  Data.clear();
  FOffset = 0;
  FFinalWritten = false;
  if (!aStream) return;
  const int64_t size = aStream->Size();
  if (size > 0) {
    Data.resize(size_t(size));
    aStream->SetPosition(0);
    aStream->ReadBuffer(Data.data(), Data.size());
  }
  EndStream = true;
}

// Returns the octets to take off the flow-control windows. Calls can be repeated with what the
// windows allow until the body is out; the padded flag is on each frame, END_STREAM on the last.
uint32_t TjxoHTTP2_Frame_Data::WriteData(int64_t aByteLimit) {
  const uint8_t padded = Padded ? kH2FlagPadded : 0;
  WriteFrames(h2ftDATA, uint8_t(padded | (EndStream ? kH2FlagEndStream : 0)), aByteLimit, Data, StreamIdentifier,
              padded, Padded ? PadLength : -1);
  return FWrittenOctets;
}

void TjxoHTTP2_Frame_Data::DoClear() {
  Data.clear();
  PadLength = 0;
  FOffset = 0;
  FFinalWritten = false;
}

void TjxoHTTP2_Frame_Data::DoReadFlags(uint8_t aFlags) {
  EndStream = (aFlags & kH2FlagEndStream) != 0;
  Padded = (aFlags & kH2FlagPadded) != 0;
}

void TjxoHTTP2_Frame_Data::DoValidatePayload(std::span<const uint8_t> aPayload) { CheckPadding(aPayload, Padded, 0); }

void TjxoHTTP2_Frame_Data::DoReadPayload(std::span<const uint8_t> aPayload) {
  PadLength = Padded ? aPayload[0] : 0;
  // Drops the pad-length octet and the padding: 2, a, b, c, 0, 0 yields a, b, c.
  Data.assign(aPayload.begin() + (Padded ? 1 : 0), aPayload.end() - PadLength);
}

void TjxoHTTP2_Frame_Data::DoWritePayload() {
  // A bound handler takes over the sending, for instance to call WriteData in portions; without
  // one the whole body goes out at once.
  if (OnWriteDataFrame) {
    OnWriteDataFrame(*this);
    return;
  }
  WriteData(std::numeric_limits<int64_t>::max());
}

// ---------------------------------------------------------------------------
// HEADERS and PUSH_PROMISE

TjxoHTTP2_HPACK& TjxoHTTP2_Frame_HPACK_Base::HPACK() {
  // A coder of its own is made only when none has been set. The HPACK table belongs to one
  // direction of a connection, so frame objects that carry header blocks in the same direction
  // have to share one.
  if (!FHPACK) {
    FOwnHPACK = std::make_unique<TjxoHTTP2_HPACK>();
    FHPACK = FOwnHPACK.get();
  }
  return *FHPACK;
}

TjxoHTTP2_StreamIdentifierCounter& TjxoHTTP2_Frame_HPACK_Base::StreamIdentifierCounter() {
  if (!FStreamIdentifierCounter) {
    FOwnCounter = std::make_unique<TjxoHTTP2_StreamIdentifierCounter>(FrameRole());
    FStreamIdentifierCounter = FOwnCounter.get();
  }
  return *FStreamIdentifierCounter;
}

void TjxoHTTP2_Frame_HPACK_Base::DoClear() {
  // The old lines are put aside, not freed, so that later blocks can reuse their strings; the
  // Clear after the move gives Headers a known state.
  KeepLines(std::move(Headers));
  Headers.Clear();
  PadLength = 0;
}

void TjxoHTTP2_Frame_HPACK_Base::KeepLines(jxo::plat::StringList&& aLines) {
  if (aLines.Count() > 0 && FSpareLines.size() < kSpareLineLists) FSpareLines.push_back(std::move(aLines));
}

// Starts a block, perhaps on a spare list that still holds old lines. FLinesDecoded tells how many
// lines are real, and Headers is cut to that number after decoding.
void TjxoHTTP2_Frame_HPACK_Base::BeginHeaderBlock(std::span<const uint8_t> aFragment) {
  Headers.Clear();
  if (!FSpareLines.empty()) {
    Headers = std::move(FSpareLines.back());
    FSpareLines.pop_back();
  }
  FLinesDecoded = 0;
  HPACK().DecodeBegin();
  ContinueHeaderBlock(aFragment, EndHeaders);
}

void TjxoHTTP2_Frame_HPACK_Base::DecodedLine(const TjxoHTTP2_TableEntry& aField) {
  // Old lines are overwritten in place and new ones added only past the end. A field becomes
  // "name=value", as in ":status=200".
  if (FLinesDecoded == Headers.Count()) Headers.Add(std::string());
  Headers[FLinesDecoded++].assign(aField.Name).append(1, '=').append(aField.Value);
}

// Handles the first fragment as well as each CONTINUATION. Unless aEndHeaders is set it returns
// with the decoder waiting for more; with it, decoding is closed and the finished list is checked.
void TjxoHTTP2_Frame_HPACK_Base::ContinueHeaderBlock(std::span<const uint8_t> aFragment, bool aEndHeaders) {
  {
    // Headers holds only the lines decoded so far, also when decoding fails.
    struct Cut {
      TjxoHTTP2_Frame_HPACK_Base& f;
      // A spare list of 12 lines used for 8 fields loses its last 4 here. The destructor does it
      // so that an exception from DecodeFeed cannot leave lines of an older block behind.
      ~Cut() {
        while (f.Headers.Count() > f.FLinesDecoded) f.Headers.Delete(f.Headers.Count() - 1);
      }
    } cut{*this};
    HPACK().DecodeFeed(aFragment.data(), aFragment.size(),
                       [this](const TjxoHTTP2_TableEntry& aField) { DecodedLine(aField); });
  }
  if (!aEndHeaders) return;
  EndHeaders = true;
  HPACK().DecodeEnd();
  DoHeaderBlockDone();
}

// The first frame carries the prefix and the padding, the CONTINUATION frames just pieces of the
// block. With a payload limit of 16384, no prefix and no padding, a block of 40000 becomes 16384,
// 16384 and 7232. All frames go out in one send, because no other frame may come between them.
void TjxoHTTP2_Frame_HPACK_Base::WriteHeaderBlock(uint8_t aFlags, std::span<const uint8_t> aPrefix,
                                                  const TBytes& aBlock) {
  const int pad = Padded ? PadLength : -1;
  const size_t overhead = aPrefix.size() + (pad >= 0 ? 1 + size_t(pad) : 0);
  const size_t first = std::min(aBlock.size(), kH2MaxWritePayload - overhead);
  const std::span<const uint8_t> block(aBlock);
  TBytes& out = FOut;
  out.clear();
  out.reserve(aBlock.size() + overhead + kH2FrameHeaderSize * (2 + aBlock.size() / kH2MaxWritePayload));
  // END_HEADERS marks the last frame of the block, which is this one if everything fits.
  AppendFrame(out, FrameType(), uint8_t(aFlags | (first == aBlock.size() ? kH2FlagEndHeaders : 0)), StreamIdentifier,
              aPrefix, block.first(first), pad);
  for (size_t at = first; at < aBlock.size();) {
    const size_t chunk = std::min<size_t>(kH2MaxWritePayload, aBlock.size() - at);
    at += chunk;
    AppendFrame(out, h2ftCONTINUATION, at == aBlock.size() ? kH2FlagEndHeaders : 0, StreamIdentifier, {},
                block.subspan(at - chunk, chunk), -1);
  }
  EndHeaders = true;
  SendOut();
}

int TjxoHTTP2_Frame_Headers::Status() const {
  const std::string v = HeaderValue(":status");
  // Nine digits always fit an int, so stoi cannot overflow; a longer or non-decimal value gives 0.
  return IsDecimal(v) && v.size() <= 9 ? std::stoi(v) : 0;
}

int64_t TjxoHTTP2_Frame_Headers::ContentLength() const {
  const std::string v = HeaderValue("content-length");
  // Eighteen digits fit 64 bits. A malformed length gives 0 as well, so the result alone does not
  // tell it from a real 0.
  return IsDecimal(v) && v.size() <= 18 ? std::stoll(v) : 0;
}

std::string TjxoHTTP2_Frame_Headers::Charset() const {
  const std::string type = ContentType();
  // Walks the parameters after each ";": text/html; charset="utf-8" gives utf-8, without the
  // quotes.
  for (size_t at = type.find(';'); at != std::string::npos; at = type.find(';', at + 1)) {
    // After the last ";" the inner find returns npos; the count is then huge and substr cuts it to
    // the end of the string.
    const std::string_view param = Trim(std::string_view(type).substr(at + 1, type.find(';', at + 1) - at - 1));
    // More than 8 characters are needed, so "charset=" with nothing after it is passed over.
    if (param.size() > 8 && jxo::plat::SameText(param.substr(0, 8), "charset=")) {
      std::string_view value = Trim(param.substr(8));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

void TjxoHTTP2_Frame_Headers::DoClear() {
  TjxoHTTP2_Frame_HPACK_Base::DoClear();
  StreamDependency = 0;
  Weight = 0;
}

void TjxoHTTP2_Frame_Headers::DoReadFlags(uint8_t aFlags) {
  EndStream = (aFlags & kH2FlagEndStream) != 0;
  EndHeaders = (aFlags & kH2FlagEndHeaders) != 0;
  Padded = (aFlags & kH2FlagPadded) != 0;
  Priority = (aFlags & kH2FlagPriority) != 0;
}

void TjxoHTTP2_Frame_Headers::DoValidatePayload(std::span<const uint8_t> aPayload) {
  // Priority adds five octets: a four-octet dependency and the weight.
  CheckPadding(aPayload, Padded, Priority ? 5 : 0);
}

void TjxoHTTP2_Frame_Headers::DoReadPayload(std::span<const uint8_t> aPayload) {
  size_t at = 0;
  PadLength = Padded ? aPayload[at++] : 0;
  if (Priority) {
    // The mask removes the top bit, the exclusive flag, and leaves the 31-bit stream number.
    StreamDependency = Get32(&aPayload[at]) & kH2MaxInt31;
    Weight = aPayload[at + 4];
    at += 5;
  }
  // The fragment lies between the fixed fields and the padding; with both padding and priority it
  // starts at octet 6.
  BeginHeaderBlock(aPayload.subspan(at, aPayload.size() - at - PadLength));
}

void TjxoHTTP2_Frame_Headers::DoHeaderBlockDone() {
  // Checked after decoding, so the peer's table and ours stay in step when
  // only this stream is refused.
  if (Priority && StreamDependency > 0 && StreamDependency == StreamIdentifier)
    jxoH2StreamError(h2erPROTOCOL_ERROR, StreamIdentifier, "Stream cannot depends on itself.");
  jxoH2CheckHeaderBlock(Headers, FrameRole(), StreamIdentifier);
}

void TjxoHTTP2_Frame_Headers::DoWritePayload() {
  TBytes& block = FBlock;
  // The block is built before an identifier is drawn, so a failure here uses up no stream number.
  BuildHeaderBlock(Headers, block);
  if (StreamIdentifier == 0) StreamIdentifier = StreamIdentifierCounter().GetNewIdentifier();
  TBytes prefix;
  if (Priority) {
    Put31(prefix, StreamDependency);
    prefix.push_back(Weight);
  }
  const uint8_t flags = uint8_t((EndStream ? kH2FlagEndStream : 0) | (Padded ? kH2FlagPadded : 0) |
                                (Priority ? kH2FlagPriority : 0));
  WriteHeaderBlock(flags, prefix, block);
}

Th2Methods TjxoHTTP2_Frame_PushPromise::Method() const {
  Th2Methods m = h2meHead;
  // A method text that is not recognised is reported as h2meHead.
  return jxoH2MethodFromText(HeaderValue(":method"), m) ? m : h2meHead;
}

void TjxoHTTP2_Frame_PushPromise::DoClear() {
  TjxoHTTP2_Frame_HPACK_Base::DoClear();
  PromisedStreamid = 0;
}

void TjxoHTTP2_Frame_PushPromise::DoReadFlags(uint8_t aFlags) {
  EndHeaders = (aFlags & kH2FlagEndHeaders) != 0;
  Padded = (aFlags & kH2FlagPadded) != 0;
}

void TjxoHTTP2_Frame_PushPromise::DoValidatePayload(std::span<const uint8_t> aPayload) {
  // Four fixed octets hold the promised stream identifier.
  CheckPadding(aPayload, Padded, 4);
}

void TjxoHTTP2_Frame_PushPromise::DoReadPayload(std::span<const uint8_t> aPayload) {
  const size_t at = Padded ? 1 : 0;
  PadLength = Padded ? aPayload[0] : 0;
  PromisedStreamid = Get32(&aPayload[at]) & kH2MaxInt31;
  BeginHeaderBlock(aPayload.subspan(at + 4, aPayload.size() - at - 4 - PadLength));
}

void TjxoHTTP2_Frame_PushPromise::DoWritePayload() {
  // The handler can fill in the identifier. It is checked before the block is encoded, so a
  // refused promise leaves the HPACK table unchanged.
  if (OnRequestPromisedStreamId) OnRequestPromisedStreamId(*this, PromisedStreamid);
  if (PromisedStreamid == 0)
    jxoH2ConnectionError(h2erINTERNAL_ERROR, "PUSH PROMISE FRAME: no promised stream identifier.");
  TBytes& block = FBlock;
  BuildHeaderBlock(Headers, block);
  TBytes prefix;
  Put31(prefix, PromisedStreamid);
  WriteHeaderBlock(Padded ? kH2FlagPadded : 0, prefix, block);
}

// ---------------------------------------------------------------------------
// PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION

void TjxoHTTP2_Frame_Priority::DoValidatePayload(std::span<const uint8_t> aPayload) {
  // A wrong size is raised against this stream alone, unlike the other size checks here, which end
  // the connection.
  if (aPayload.size() != 5) jxoH2StreamError(h2erFRAME_SIZE_ERROR, StreamIdentifier, "Frame Size Error.");
}

void TjxoHTTP2_Frame_Priority::DoReadPayload(std::span<const uint8_t> aPayload) {
  StreamDependency = Get32(aPayload.data());
  Weight = aPayload[4];
}

void TjxoHTTP2_Frame_RSTStream::DoValidatePayload(std::span<const uint8_t> aPayload) {
  if (aPayload.size() != 4) FrameSizeError();
}

void TjxoHTTP2_Frame_RSTStream::DoReadPayload(std::span<const uint8_t> aPayload) {
  ErrorCode = Th2ErrorCodes(Get32(aPayload.data()));
}

void TjxoHTTP2_Frame_RSTStream::DoWritePayload() {
  TBytes payload;
  Put32(payload, ErrorCode);
  WriteFrames(h2ftRST_STREAM, 0, 0, payload, StreamIdentifier, 0);
}

// Lists only the values that differ from the defaults, as 6 octets each: two for the identifier,
// four for the value. With push turned off and nothing else changed the payload is 6 octets long;
// with nothing changed it is empty.
TBytes TjxoHTTP2_Frame_Settings::Entries() const {
  const TjxoHTTP2SettingsValues d;
  const std::tuple<uint16_t, uint32_t, bool> entries[] = {
      {kHeaderTableSize, HeaderTableSize, HeaderTableSize != d.HeaderTableSize},
      {kEnablePush, 0, EnablePush != d.EnablePush},
      {kMaxConcurrentStreams, MaxConcurrentStreams, MaxConcurrentStreams != d.MaxConcurrentStreams},
      {kInitialWindowSize, InitialWindowSize, InitialWindowSize != d.InitialWindowSize},
      {kMaxFrameSize, MaxFrameSize, MaxFrameSize != d.MaxFrameSize},
      {kMaxHeaderListSize, MaxHeaderListSize, MaxHeaderListSize != d.MaxHeaderListSize},
      {kEnableConnectProtocol, 1, EnableConnectProtocol != d.EnableConnectProtocol}};
  TBytes out;
  for (const auto& [id, value, differs] : entries) {
    if (!differs) continue;
    out.push_back(uint8_t(id >> 8));
    out.push_back(uint8_t(id));
    Put32(out, value);
  }
  return out;
}

void TjxoHTTP2_Frame_Settings::DoValidatePayload(std::span<const uint8_t> aPayload) {
  if (ACK && !aPayload.empty()) FrameSizeError("When Settings FRAME has ACK enabled, payload must be empty.");
  if (aPayload.size() % 6 != 0) FrameSizeError("SETTINGS FRAME: Payload must be multiple of 6 octets.");
}

void TjxoHTTP2_Frame_Settings::DoReadPayload(std::span<const uint8_t> aPayload) {
  // Entries are applied in the order sent, so the last one wins when an identifier is repeated. If
  // one is invalid, those before it have already taken effect.
  for (size_t at = 0; at < aPayload.size(); at += 6)
    ApplyEntry(uint16_t(aPayload[at] << 8 | aPayload[at + 1]), Get32(&aPayload[at + 2]));
}

void TjxoHTTP2_Frame_Settings::ApplyEntry(uint16_t aIdentifier, uint32_t aValue) {
  switch (aIdentifier) {
    case kHeaderTableSize: HeaderTableSize = aValue; break;
    case kEnablePush:
      if (aValue > 1) ProtocolError("Invalid value Enable Push");
      EnablePush = aValue == 1;
      break;
    case kMaxConcurrentStreams: MaxConcurrentStreams = aValue; break;
    case kInitialWindowSize:
      if (aValue > kH2MaxInt31) jxoH2ConnectionError(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
      InitialWindowSize = aValue;
      break;
    case kMaxFrameSize:
      // The range is 2^14 to 2^24-1, the most that a three-octet length can express.
      if (aValue < 16384 || aValue > 16777215) ProtocolError("Invalid Max Frame Size");
      MaxFrameSize = aValue;
      break;
    case kMaxHeaderListSize: MaxHeaderListSize = aValue; break;
    case kEnableConnectProtocol: EnableConnectProtocol = aValue != 0; break;
    default: return;  // unknown settings are ignored
  }
  // Records that this setting was present, one bit for each identifier: 5 sets 32. Unknown
  // identifiers have returned by now, so the shift stays within the known ones.
  FCarried = uint16_t(FCarried | 1u << aIdentifier);
}

void TjxoHTTP2_Frame_Settings::DoWritePayload() {
  // An acknowledgement must have an empty payload, so the values held are not written with it.
  // SETTINGS always goes on stream 0.
  WriteFrames(h2ftSETTINGS, ACK ? kH2FlagAck : 0, 0, ACK ? TBytes() : Entries(), 0, 0);
}

void TjxoHTTP2_Frame_Ping::DoValidatePayload(std::span<const uint8_t> aPayload) {
  if (aPayload.size() != 8) FrameSizeError("Invalid Ping Frame Payload.");
}

void TjxoHTTP2_Frame_Ping::DoReadPayload(std::span<const uint8_t> aPayload) {
  // The size check has already made sure of exactly 8 octets, so the copy fills PayLoad without
  // running past it.
  std::copy(aPayload.begin(), aPayload.end(), PayLoad.begin());
}

void TjxoHTTP2_Frame_Ping::DoWritePayload() {
  WriteFrames(h2ftPING, ACK ? kH2FlagAck : 0, 0, PayLoad, 0, 0);
}

void TjxoHTTP2_Frame_GoAway::DoValidatePayload(std::span<const uint8_t> aPayload) {
  // Eight octets are the last stream identifier and the error code; what follows is debug data of
  // free length, possibly none.
  if (aPayload.size() < 8) FrameSizeError();
}

void TjxoHTTP2_Frame_GoAway::DoReadPayload(std::span<const uint8_t> aPayload) {
  LastStreamid = Get32(aPayload.data()) & kH2MaxInt31;
  ErrorCode = Th2ErrorCodes(Get32(&aPayload[4]));
  AdditionalDebugData.assign(aPayload.begin() + 8, aPayload.end());
}

void TjxoHTTP2_Frame_GoAway::DoWritePayload() {
  TBytes payload;
  Put31(payload, LastStreamid);
  Put32(payload, ErrorCode);
  // One frame: debug text past its room is cut.
  const size_t room = kH2MaxWritePayload - payload.size();
  payload.insert(payload.end(), AdditionalDebugData.begin(),
                 AdditionalDebugData.begin() + ptrdiff_t(std::min(room, AdditionalDebugData.size())));
  WriteFrames(h2ftGOAWAY, 0, 0, payload, 0, 0);
}

void TjxoHTTP2_Frame_WindowUpdate::DoValidatePayload(std::span<const uint8_t> aPayload) {
  if (aPayload.empty() || aPayload.size() % 4 != 0)
    FrameSizeError("WINDOW UPDATE FRAME: Payload must be multiple of 4 octets.");
  if ((Get32(aPayload.data()) & kH2MaxInt31) != 0) return;
  const char* text = "WINDOW UPDATE FRAME: WindowSizeIncrement value must be between 1 and 2^30";
  // An increment of 0 is an error of the whole connection on stream 0, and of the one stream
  // elsewhere.
  if (StreamIdentifier == 0) ProtocolError(text);
  jxoH2StreamError(h2erPROTOCOL_ERROR, StreamIdentifier, text);
}

void TjxoHTTP2_Frame_WindowUpdate::DoReadPayload(std::span<const uint8_t> aPayload) {
  // The top bit is reserved and ignored, here as in the check for 0.
  WindowSizeIncrement = Get32(aPayload.data()) & kH2MaxInt31;
}

void TjxoHTTP2_Frame_WindowUpdate::DoWritePayload() {
  TBytes payload;
  Put31(payload, WindowSizeIncrement);
  // Stream 0 stands for the connection's window, another identifier for that stream's.
  WriteFrames(h2ftWINDOW_UPDATE, 0, 0, payload, StreamIdentifier, 0);
}

