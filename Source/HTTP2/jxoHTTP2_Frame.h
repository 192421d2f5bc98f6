#pragma once
// The HTTP/2 frame layer (RFC 7540 sections 4 and 6): one class per frame
// type that reads its flags and payload, checks them and writes itself, and
// TjxoHTTP2_Frame, one side of a connection in one direction, which cuts a
// byte stream into frames and applies the checks that span frames.
//
// Reading is a pure parser: ReadBytes takes whatever octets have arrived, in
// any split, parses every complete frame at once and keeps only the octets of
// an incomplete one. No socket, thread or lock is involved; the owner feeds it
// and sends what the writing side hands to OnWriteBytes.
//
// A frame that breaks a rule raises TjxoHTTP2Exception with the HTTP/2 error
// code and whether it ends the connection (GOAWAY) or one stream (RST_STREAM);
// the octets of the frames before it have been processed, those after it stay
// buffered. After a stream error the reader goes on at the next frame; after a
// connection error the owner ends the connection.
//
// Header blocks are decoded here, piece by piece as HEADERS or PUSH_PROMISE
// and their CONTINUATION frames arrive, so OnReadFrameHeaders and
// OnReadFramePushPromise see the whole block. The stream layer
// (jxoHTTP2_Streams, the second half of this class in jxoHTTP2_Frame_Streams)
// then files each frame under its stream: stream states and the streams a
// frame may name, request bodies, the receive windows on a reading side and
// the flow-controlled send queue on a writing side. OnReadFrameData fires
// once per body, with the END_STREAM frame; OnReadStreamResponse once per
// complete request.
//
// Thread rules: a TjxoHTTP2_Frame and its frame objects are used by one thread
// at a time (reading on the connection's reading thread; writing under the
// connection's write lock). Events run inside ReadBytes or the write call that
// raised them, and must not call ReadBytes of the same object.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_HPACK.h"
#include "jxoHTTP2_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"

class TjxoHTTP2_Frame_Base;
class TjxoHTTP2_Frame_Data;
class TjxoHTTP2_Frame_PushPromise;
class TjxoHTTP2_StreamResponse;
class TjxoHTTP2_StreamResponses;
class TjxoHTTP2_Write_Data_Frames;

// Sender and the octets of one or more whole frames, to be sent as they are.
using TjxoHTTP2WriteBytesEvent = std::function<void(TjxoHTTP2_Frame_Base& Sender, std::span<const uint8_t> aBytes)>;

// New stream identifiers of one side: odd ones for the writing roles
// (requests of a client, responses' streams), even ones for the reading
// roles (the streams a server promises).
class TjxoHTTP2_StreamIdentifierCounter {
 public:
  explicit TjxoHTTP2_StreamIdentifierCounter(Th2FrameRole aRole) : FFrameRole(aRole) {}
  void SetFrameRole(Th2FrameRole aRole) { FFrameRole = aRole; }
  // 1, 3, 5 ... or 2, 4, 6 ...; raises a connection error once the 31 bits are used up.
  uint32_t GetNewIdentifier();
  uint32_t LastStreamIdentifier = 0;

 private:
  Th2FrameRole FFrameRole;
};

// One frame of one type. ReadFlags and ReadPayload fill it from the wire;
// WriteBytes sends it through OnWriteBytes. Assign copies the frame's values
// (not its event bindings).
class TjxoHTTP2_Frame_Base : public jxo::plat::Persistent {
 public:
  explicit TjxoHTTP2_Frame_Base(Th2FrameRole aRole) : FFrameRole(aRole) {}
  TjxoHTTP2_Frame_Base(const TjxoHTTP2_Frame_Base&) = delete;
  TjxoHTTP2_Frame_Base& operator=(const TjxoHTTP2_Frame_Base&) = delete;

  virtual Th2FrameType FrameType() const = 0;
  Th2FrameRole FrameRole() const { return FFrameRole; }
  void SetFrameRole(Th2FrameRole aRole) { FFrameRole = aRole; }
  uint32_t StreamIdentifier = 0;
  uint32_t FrameLength = 0;  // payload octets of the frame last read
  TjxoHTTP2WriteBytesEvent OnWriteBytes;

  void ClearFlags() { DoClearFlags(); }
  void Clear() { DoClear(); }
  void ReadFlags(uint8_t aFlags);
  // Checks the payload first; a frame that is refused leaves no half-read values.
  void ReadPayload(std::span<const uint8_t> aPayload);
  void WriteBytes() { DoWritePayload(); }
  void Assign(const jxo::plat::Persistent& Source) override;

  // Cuts aPayload into frames of at most 16384 octets and hands them to
  // OnWriteBytes in one call. A limit above 0 bounds the frame payload octets
  // of this call (padding included) and lets it write several frames; without
  // one it writes exactly one frame. DATA goes on where its last call stopped;
  // every other type starts at the payload's beginning. aPadLength >= 0 pads
  // every frame (a pad-length octet and that many zeros). aFinalFlags go on
  // the frame that ends the payload, aEarlierFlags on the others. Returns the
  // octets of aPayload still unwritten.
  uint32_t WriteFrames(Th2FrameType aType, uint8_t aFinalFlags, int64_t aByteLimit, std::span<const uint8_t> aPayload,
                       uint32_t aStreamIdentifier, uint8_t aEarlierFlags, int aPadLength = -1);
  // Frame payload octets (padding included) that the last WriteFrames sent:
  // what a flow-control window is charged.
  uint32_t WrittenOctets() const { return FWrittenOctets; }

 protected:
  virtual void DoClearFlags() {}
  virtual void DoClear() {}
  virtual void DoReadFlags(uint8_t) {}
  virtual void DoValidatePayload(std::span<const uint8_t>) {}
  virtual void DoReadPayload(std::span<const uint8_t>) {}
  virtual void DoWritePayload() = 0;
  void Send(const TBytes& aBytes);
  // FOut, the frames being written, to OnWriteBytes; the buffer is kept for
  // the next write unless it grew large.
  void SendOut();
  // Refusals of this frame's payload.
  [[noreturn]] void FrameSizeError(const char* aMessage = "Frame Size Error.") const;
  // Checks the optional pad-length octet against the payload: aFixed octets of
  // other fields follow it. Returns the pad length (0 when not padded).
  uint8_t CheckPadding(std::span<const uint8_t> aPayload, bool aPadded, size_t aFixed) const;

  TBytes FOut;                 // cleared before each write
  uint32_t FOffset = 0;        // payload octets already written (kept across calls for DATA)
  bool FFinalWritten = false;  // DATA: the frame that ends the payload is out
  uint32_t FWrittenOctets = 0;

 private:
  Th2FrameRole FFrameRole;
};

// A frame class whose values are the aggregate V: Assign copies the values
// of Base and V as a whole, so no field can be forgotten.
template <class Base, class V>
class TjxoHTTP2_FrameValues : public Base, public V {
 public:
  using Base::Base;
  void Assign(const jxo::plat::Persistent& Source) override {
    auto* s = dynamic_cast<const TjxoHTTP2_FrameValues*>(&Source);
    if (!s) return jxo::plat::Persistent::Assign(Source);
    Base::Assign(Source);
    static_cast<V&>(*this) = static_cast<const V&>(*s);
  }
};

struct TjxoHTTP2_DataValues {
  bool EndStream = false;
  bool Padded = false;
  uint8_t PadLength = 0;
  TBytes Data;
  uint32_t StreamIdentifierRequest = 0;
};

class TjxoHTTP2_Frame_Data : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_DataValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftDATA; }
  // Bound by the owning TjxoHTTP2_Frame, which queues the frame for sending
  // within the peer's windows. Unbound, WriteBytes sends the whole payload.
  std::function<void(TjxoHTTP2_Frame_Data& aFrame)> OnWriteDataFrame;

  // Data as one octet per character (no conversion).
  std::string DataString() const { return std::string(Data.begin(), Data.end()); }
  // Empties Data; with a stream, its whole content becomes Data and EndStream is set.
  void SetStream(jxo::plat::Stream* aStream);
  // Writes the next frames of Data within aByteLimit octets (above 0), or one
  // frame without a limit; returns the octets charged (WrittenOctets).
  uint32_t WriteData(int64_t aByteLimit);
  // Nothing is left to write: the frame with EndStream (or the last one) is out.
  bool Written() const { return FFinalWritten; }
  uint32_t Unwritten() const { return uint32_t(Data.size()) - FOffset; }

 protected:
  void DoClearFlags() override { EndStream = Padded = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

// The base of HEADERS and PUSH_PROMISE: a header block, decoded into Headers
// as "name=value" lines when read, and built from "name: value" lines when
// written. A block longer than one frame goes out as this frame followed by
// CONTINUATION frames, in one OnWriteBytes call.
struct TjxoHTTP2_HeaderBlockValues {
  bool EndHeaders = false;
  bool Padded = false;
  uint8_t PadLength = 0;
  jxo::plat::StringList Headers;
};

class TjxoHTTP2_Frame_HPACK_Base : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_HeaderBlockValues> {
 public:
  // aHPACK and aCounter belong to the owning TjxoHTTP2_Frame; without them the
  // object makes its own on first use.
  TjxoHTTP2_Frame_HPACK_Base(Th2FrameRole aRole, TjxoHTTP2_HPACK* aHPACK = nullptr,
                             TjxoHTTP2_StreamIdentifierCounter* aCounter = nullptr)
      : TjxoHTTP2_FrameValues(aRole), FHPACK(aHPACK), FStreamIdentifierCounter(aCounter) {}

  TjxoHTTP2_HPACK& HPACK();
  TjxoHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();
  // The header-block routine: header lines to an encoded block.
  void BuildHeaderBlock(const jxo::plat::StringList& aLines, TBytes& aBlock) { HPACK().EncodeHeaderBlock(aLines, aBlock); }
  // The octets of a CONTINUATION frame of this block; with aEndHeaders the
  // block is complete and checked.
  void ContinueHeaderBlock(std::span<const uint8_t> aFragment, bool aEndHeaders);
  // The value of the first "name=value" line with that name; empty when none.
  std::string HeaderValue(std::string_view aName) const { return Headers.Value(aName); }
  // Lines of a block read earlier, handed back once used: the next block
  // read is decoded into their strings.
  void KeepLines(jxo::plat::StringList&& aLines);

 protected:
  void DoClear() override;
  // Starts decoding with the block fragment of this frame's payload.
  void BeginHeaderBlock(std::span<const uint8_t> aFragment);
  // The whole block is decoded: the checks of the frame type.
  virtual void DoHeaderBlockDone() {}
  // Writes aPrefix (the fields between the pad-length octet and the block)
  // and the block, as this frame type and CONTINUATION frames.
  void WriteHeaderBlock(uint8_t aFlags, std::span<const uint8_t> aPrefix, const TBytes& aBlock);
  TBytes FBlock;  // the block being written, kept between writes

 private:
  void DecodedLine(const TjxoHTTP2_TableEntry& aField);

  TjxoHTTP2_HPACK* FHPACK;
  TjxoHTTP2_StreamIdentifierCounter* FStreamIdentifierCounter;
  std::unique_ptr<TjxoHTTP2_HPACK> FOwnHPACK;
  std::unique_ptr<TjxoHTTP2_StreamIdentifierCounter> FOwnCounter;
  // Lines whose strings the next block is decoded into, and how many lines
  // of Headers the block being read has filled.
  std::vector<jxo::plat::StringList> FSpareLines;
  size_t FLinesDecoded = 0;
};

struct TjxoHTTP2_HeadersValues {
  bool EndStream = false;
  bool Priority = false;
  uint32_t StreamDependency = 0;
  uint8_t Weight = 0;
};

class TjxoHTTP2_Frame_Headers : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_HPACK_Base, TjxoHTTP2_HeadersValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftHEADERS; }

  // Values of the decoded lines.
  int Status() const;  // 0 when not a number
  std::string Location() const { return HeaderValue("location"); }
  std::string Method() const { return HeaderValue(":method"); }
  std::string ContentType() const { return HeaderValue("content-type"); }
  int64_t ContentLength() const;  // 0 when absent or not a number
  std::string Charset() const;    // the charset parameter of content-type

 protected:
  void DoClearFlags() override { EndHeaders = EndStream = Padded = Priority = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoHeaderBlockDone() override;
  void DoWritePayload() override;
};

struct TjxoHTTP2_PriorityValues {
  uint32_t StreamDependency = 0;  // all 32 bits, the exclusive flag included
  uint8_t Weight = 0;
};

class TjxoHTTP2_Frame_Priority : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_PriorityValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftPRIORITY; }

 protected:
  void DoClear() override { StreamDependency = Weight = 0; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override {}  // this side never sends priorities
};

struct TjxoHTTP2_RSTStreamValues {
  Th2ErrorCodes ErrorCode = h2erNO_ERROR;
};

class TjxoHTTP2_Frame_RSTStream : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_RSTStreamValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftRST_STREAM; }

 protected:
  void DoClear() override { ErrorCode = h2erNO_ERROR; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

// The settings of one side, with their defaults.
struct TjxoHTTP2SettingsValues {
  bool ACK = false;
  uint32_t HeaderTableSize = 4096;
  bool EnablePush = true;
  uint32_t MaxConcurrentStreams = kH2MaxInt31;
  uint32_t InitialWindowSize = 65535;
  uint32_t MaxFrameSize = 16384;
  uint32_t MaxHeaderListSize = kH2MaxInt31;
  bool EnableConnectProtocol = false;
};

// A frame read changes only the entries it carries (the object holds the
// peer's settings in force); Carries tells which ones the last frame had.
// Written, a frame carries each value that differs from its default.
class TjxoHTTP2_Frame_Settings : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2SettingsValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftSETTINGS; }

  enum : uint16_t {
    kHeaderTableSize = 1,
    kEnablePush = 2,
    kMaxConcurrentStreams = 3,
    kInitialWindowSize = 4,
    kMaxFrameSize = 5,
    kMaxHeaderListSize = 6,
    kEnableConnectProtocol = 8
  };

  // Every value back to its default (ACK included).
  void RestoreDefaults() { static_cast<TjxoHTTP2SettingsValues&>(*this) = {}; }
  bool Carries(uint16_t aIdentifier) const { return aIdentifier < 16 && (FCarried & (1u << aIdentifier)); }
  // The entries a frame without ACK carries, in identifier order.
  TBytes Entries() const;

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override { FCarried = 0; }
  void DoReadFlags(uint8_t aFlags) override { ACK = (aFlags & kH2FlagAck) != 0; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;

 private:
  void ApplyEntry(uint16_t aIdentifier, uint32_t aValue);
  uint16_t FCarried = 0;
};

struct TjxoHTTP2_PushPromiseValues {
  uint32_t PromisedStreamid = 0;
};

class TjxoHTTP2_Frame_PushPromise
    : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_HPACK_Base, TjxoHTTP2_PushPromiseValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftPUSH_PROMISE; }
  // Asked for the promised identifier when the frame is written; without a
  // handler PromisedStreamid is sent as it is (it must not be 0).
  std::function<void(TjxoHTTP2_Frame_PushPromise& Sender, uint32_t& aPromisedStreamId)> OnRequestPromisedStreamId;

  std::string URL() const { return HeaderValue(":path"); }
  Th2Methods Method() const;  // h2meHead when ":method" names none

 protected:
  void DoClearFlags() override { EndHeaders = Padded = false; }
  void DoClear() override;
  void DoReadFlags(uint8_t aFlags) override;
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

struct TjxoHTTP2_PingValues {
  bool ACK = false;
  std::array<uint8_t, 8> PayLoad{};
};

class TjxoHTTP2_Frame_Ping : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_PingValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftPING; }
  void SetPayLoad(std::span<const uint8_t, 8> aPayLoad) { std::copy(aPayLoad.begin(), aPayLoad.end(), PayLoad.begin()); }

 protected:
  void DoClearFlags() override { ACK = false; }
  void DoClear() override { PayLoad.fill(0); }
  void DoReadFlags(uint8_t aFlags) override { ACK = (aFlags & kH2FlagAck) != 0; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

struct TjxoHTTP2_GoAwayValues {
  std::string AdditionalDebugData;  // octets as they are
  Th2ErrorCodes ErrorCode = h2erNO_ERROR;
  uint32_t LastStreamid = 0;
};

class TjxoHTTP2_Frame_GoAway : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_GoAwayValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftGOAWAY; }

 protected:
  void DoClear() override { static_cast<TjxoHTTP2_GoAwayValues&>(*this) = {}; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

struct TjxoHTTP2_WindowUpdateValues {
  uint32_t WindowSizeIncrement = 0;
};

class TjxoHTTP2_Frame_WindowUpdate
    : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_WindowUpdateValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftWINDOW_UPDATE; }

 protected:
  void DoClear() override { WindowSizeIncrement = 0; }
  void DoValidatePayload(std::span<const uint8_t> aPayload) override;
  void DoReadPayload(std::span<const uint8_t> aPayload) override;
  void DoWritePayload() override;
};

struct TjxoHTTP2_ContinuationValues {
  bool EndHeaders = false;
  TBytes PayLoad;
};

class TjxoHTTP2_Frame_Continuation
    : public TjxoHTTP2_FrameValues<TjxoHTTP2_Frame_Base, TjxoHTTP2_ContinuationValues> {
 public:
  using TjxoHTTP2_FrameValues::TjxoHTTP2_FrameValues;
  Th2FrameType FrameType() const override { return h2ftCONTINUATION; }

 protected:
  void DoClearFlags() override { EndHeaders = false; }
  void DoClear() override { PayLoad.clear(); }
  void DoReadFlags(uint8_t aFlags) override { EndHeaders = (aFlags & kH2FlagEndHeaders) != 0; }
  void DoReadPayload(std::span<const uint8_t> aPayload) override { PayLoad.assign(aPayload.begin(), aPayload.end()); }
  void DoWritePayload() override {}  // written as part of its HEADERS or PUSH_PROMISE
};

// The checks of a decoded request or response header block ("name=value"
// lines): pseudo-header order, names and values, connection-specific fields,
// and the pseudo-headers a request (aRole h2frServerRead) or a response
// (h2frClientRead) must carry. A malformed block is a stream error.
void jxoH2CheckHeaderBlock(const jxo::plat::StringList& aHeaders, Th2FrameRole aRole, uint32_t aStreamIdentifier);

enum TjxoHTTP2ReadState : uint8_t { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

template <class F>
using TjxoHTTP2ReadFrameEvent = std::function<void(class TjxoHTTP2_Frame& Sender, F& aFrame)>;

class TjxoHTTP2_Frame {
 public:
  explicit TjxoHTTP2_Frame(Th2FrameRole aRole);
  virtual ~TjxoHTTP2_Frame();
  TjxoHTTP2_Frame(const TjxoHTTP2_Frame&) = delete;
  TjxoHTTP2_Frame& operator=(const TjxoHTTP2_Frame&) = delete;

  // Reading --------------------------------------------------------------
  // Parses every complete frame of the octets buffered so far plus these.
  void ReadBytes(const uint8_t* aData, size_t aSize);
  void ReadBytes(std::span<const uint8_t> aBytes) { ReadBytes(aBytes.data(), aBytes.size()); }
  TjxoHTTP2ReadState ReadState() const { return FReadState; }
  size_t BufferedBytes() const { return FReadBuffer.size(); }
  // The header of the frame being read (or last read).
  Th2FrameType FrameType() const { return FFrameType; }
  uint32_t FrameLength() const { return FFrameLength; }
  uint8_t FrameFlags() const { return FFrameFlags; }
  uint32_t StreamIdentifier() const { return FStreamIdentifier; }
  // The largest payload accepted.
  uint32_t MaxFrameSize = 16384;
  uint32_t MinFrameSize() const { return 16384; }
  // The highest stream a peer's HEADERS opened (on a server), or the last
  // stream named by DATA, HEADERS, PUSH_PROMISE or CONTINUATION (on a client).
  uint32_t LastStreamIdentifierRecv() const { return FLastStreamIdentifierRecv; }
  bool IsClosedStream(uint32_t aStreamIdentifier) const { return aStreamIdentifier == FClosedStream; }
  void AddClosedStream(uint32_t aStreamIdentifier) { FClosedStream = aStreamIdentifier; }
  // A HEADERS or PUSH_PROMISE frame without END_HEADERS came and its block is open.
  bool InHeaderBlock() const { return FLastFrame.type != h2ftUNKNOWN && !FLastFrame.endHeaders; }

  Th2FrameRole FrameRole() const { return FFrameRole; }
  void SetFrameRole(Th2FrameRole aRole);

  // Frame objects, made on first use ----------------------------------------
  TjxoHTTP2_Frame_Data& Frame_Data();
  TjxoHTTP2_Frame_Headers& Frame_Headers();
  TjxoHTTP2_Frame_Priority& Frame_Priority();
  TjxoHTTP2_Frame_RSTStream& Frame_RSTStream();
  TjxoHTTP2_Frame_Settings& Frame_Settings();
  TjxoHTTP2_Frame_PushPromise& Frame_PushPromise();
  TjxoHTTP2_Frame_Ping& Frame_Ping();
  TjxoHTTP2_Frame_GoAway& Frame_GoAway();
  TjxoHTTP2_Frame_WindowUpdate& Frame_WindowUpdate();
  TjxoHTTP2_Frame_Continuation& Frame_Continuation();
  TjxoHTTP2_HPACK& HPACK();
  TjxoHTTP2_StreamIdentifierCounter& StreamIdentifierCounter();

  // Writes the frame object of FrameType when it is HEADERS, RST_STREAM, PING or GOAWAY.
  void WriteBytes() { WriteFrame(); }

  // Streams (a reading side) ---------------------------------------------------
  // On, frames are filed under their streams (the rules and events above).
  // Off, the object is a bare frame reader: every frame that passes the frame
  // checks goes to its event as it is read (framing tests and tools).
  bool TrackStreams = true;
  TjxoHTTP2_StreamResponses& Streams();
  // A stream in state h2ssOpen with a copy of aRequest, or the existing one.
  TjxoHTTP2_StreamResponse& AddStreamRequest(uint32_t aStreamIdentifier, const TjxoHTTP2Request& aRequest);
  // Null when the stream is unknown (never opened, or closed and freed).
  TjxoHTTP2_StreamResponse* GetStreamResponse(uint32_t aStreamIdentifier);
  // Frees the stream; 0 is ignored.
  void DeleteStreamRequest(uint32_t aStreamIdentifier);
  // This side wrote aType on the stream (HEADERS, a frame with END_STREAM,
  // RST_STREAM): the state moves, and a stream closed on both sides is freed.
  void StreamWritten(uint32_t aStreamIdentifier, Th2FrameType aType, bool aEndStream);
  // Past this many open streams of the peer a new one is refused (REFUSED_STREAM).
  uint32_t MaxConcurrentStreams = kH2MaxInt31;
  Th2FragmentedData FragmentedData = h2fdOnlyBuffer;
  // The largest body gathered in memory for one request; a longer one resets its stream.
  uint64_t MaxBufferedBodySize = 64ull << 20;
  // The stream receive window this side announced (SETTINGS_INITIAL_WINDOW_SIZE).
  uint32_t LocalInitialWindowSize = 65535;
  // The connection's receive window left.
  int64_t ReadWindowSize() const { return FReadWindowSize; }
  // The highest stream identifier the peer opened so far.
  uint32_t LastPeerStreamIdentifier() const { return FLastPeerStream; }

  // Send queue (a writing side) ------------------------------------------------
  TjxoHTTP2_Write_Data_Frames& WriteDataFrames();
  // The peer's initial window (its SETTINGS) and its WINDOW_UPDATE frames:
  // queued DATA goes out as far as the windows now allow.
  void SetWriteDataFramesInitialWindowSize(uint32_t aValue);
  void SetWriteDataFramesWindowSize(uint32_t aStreamIdentifier, uint32_t aIncrement);

  // Events -----------------------------------------------------------------
  // Octets of whole frames written by any frame object of this side.
  TjxoHTTP2WriteBytesEvent OnWriteBytes;
  // A frame read and checked; HEADERS and PUSH_PROMISE once their block is complete.
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Data> OnReadFrameData;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Headers> OnReadFrameHeaders;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Priority> OnReadFramePriority;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_RSTStream> OnReadFrameRSTStream;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Settings> OnReadFrameSettings;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_PushPromise> OnReadFramePushPromise;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Ping> OnReadFramePing;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_GoAway> OnReadFrameGoAway;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_WindowUpdate> OnReadFrameWindowUpdate;
  TjxoHTTP2ReadFrameEvent<TjxoHTTP2_Frame_Continuation> OnReadFrameContinuation;
  // A request (a response, when a client reads) is complete: its header block,
  // and its body unless that is handed on only in fragments.
  std::function<void(TjxoHTTP2_Frame& Sender, TjxoHTTP2_StreamResponse& aStream)> OnReadStreamResponse;
  // The octets of one DATA frame (FragmentedData h2fdOnlyFragmented or h2fdAll).
  std::function<void(TjxoHTTP2_Frame& Sender, TjxoHTTP2_StreamResponse& aStream, std::span<const uint8_t> aData)>
      OnReadStreamResponseFragment;
  // A POST whose body follows: the handler may supply a stream that takes the
  // body instead of memory; it is told when the body is complete.
  std::function<void(TjxoHTTP2_Frame& Sender, const jxo::plat::StringList& aHeaders,
                     std::shared_ptr<jxo::plat::Stream>& aPostStream)>
      OnReadCreatePostStream;
  std::function<void(TjxoHTTP2_Frame& Sender, const jxo::plat::StringList& aHeaders,
                     const std::shared_ptr<jxo::plat::Stream>& aPostStream)>
      OnReadDonePostStream;
  // A writing side's queued DATA with END_STREAM is all out.
  std::function<void(TjxoHTTP2_Frame& Sender, uint32_t aStreamIdentifier)> OnWriteStreamEnd;

 protected:
  virtual void ClearFrameHeader();
  // One step: a frame header, or the payload of the frame whose header was read.
  virtual void ReadFrame();
  virtual void WriteFrame();
  // A payload is complete; hands it to the frame object of its type.
  virtual void DoReadFrameData(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameHeaders(std::span<const uint8_t> aPayload);
  virtual void DoReadFramePriority(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameRSTStream(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameSettings(std::span<const uint8_t> aPayload);
  virtual void DoReadFramePushPromise(std::span<const uint8_t> aPayload);
  virtual void DoReadFramePing(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameGoAway(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameWindowUpdate(std::span<const uint8_t> aPayload);
  virtual void DoReadFrameContinuation(std::span<const uint8_t> aPayload);
  virtual void DoWriteBytes(TjxoHTTP2_Frame_Base& aSender, std::span<const uint8_t> aBytes);
  // A DATA frame asks to be sent: it is queued behind the peer's windows.
  virtual void DoWriteDataFrame(TjxoHTTP2_Frame_Data& aFrame);
  // A complete request: the content-length check, then OnReadStreamResponse.
  virtual void DoReadStreamResponse(TjxoHTTP2_StreamResponse& aStream);

 private:
  struct LastFrame {
    Th2FrameType type = h2ftUNKNOWN;
    uint32_t streamIdentifier = 0;
    bool endHeaders = false;
  };

  void RunReadSteps();
  void KeepUnread(bool aDirect);
  void ReadFrameHeader(const uint8_t* aHeader);
  void CheckStreamOrder();
  void CheckStreamIdentifier() const;
  void CheckHeaderBlockSequence();
  void DoReadFrame(std::span<const uint8_t> aPayload);
  // The stream layer (jxoHTTP2_Frame_Streams.cpp): a frame read and checked
  // is filed under its stream.
  void StreamHeaders(TjxoHTTP2_Frame_Headers& aFrame);
  void StreamNewHeaders(TjxoHTTP2_Frame_Headers& aFrame);
  void FileHeaders(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Headers& aFrame);
  void StreamData(TjxoHTTP2_Frame_Data& aFrame);
  void StreamDataBody(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Data& aFrame);
  void StreamDataEnd(TjxoHTTP2_StreamResponse& aStream, TjxoHTTP2_Frame_Data& aFrame);
  void StreamPushPromise(TjxoHTTP2_Frame_PushPromise& aFrame);
  // The stream a frame other than HEADERS names; null for a closed one (the
  // frame is then dropped, or refused by aClosedError); an idle one is refused.
  TjxoHTTP2_StreamResponse* StreamOf(uint32_t aStreamIdentifier, Th2ErrorCodes aClosedError, const char* aClosedMessage);
  bool IsIdleStream(uint32_t aStreamIdentifier);
  void FileFrame(TjxoHTTP2_StreamResponse& aStream, Th2FrameType aType, bool aEndStream);
  void AccountReadWindows(TjxoHTTP2_StreamResponse* aStream, uint32_t aLength, bool aEndStream);
  void WriteWindowUpdate(uint32_t aStreamIdentifier, uint32_t aIncrement);
  TjxoHTTP2_Frame_Base* FrameObject(Th2FrameType aType);
  template <class F, class... A>
  F& Make(std::unique_ptr<F>& aFrame, A... aArgs);
  template <class F>
  void ReadAndFire(F& aFrame, const TjxoHTTP2ReadFrameEvent<F>& aEvent, std::span<const uint8_t> aPayload);
  template <class F>
  void ReadBlock(F& aFrame, const TjxoHTTP2ReadFrameEvent<F>& aEvent, std::span<const uint8_t> aPayload,
                 bool aContinuation);

  Th2FrameRole FFrameRole;
  // Unconsumed octets; while ReadBytes runs, FIn..FInSize is the input being parsed.
  TBytes FReadBuffer;
  const uint8_t* FIn = nullptr;
  size_t FInSize = 0;
  size_t FInPos = 0;
  TjxoHTTP2ReadState FReadState = h2rsHeader;
  Th2FrameType FFrameType = h2ftDATA;
  uint32_t FFrameLength = 0;
  uint8_t FFrameFlags = 0;
  uint32_t FStreamIdentifier = 0;
  LastFrame FLastFrame;
  uint32_t FLastStreamIdentifierRecv = 0;
  uint32_t FClosedStream = 0;
  Th2FrameType FBlockType = h2ftHEADERS;  // the frame type of the open header block
  uint32_t FLastPeerStream = 0;            // the highest stream the peer opened
  uint32_t FLastOwnStream = 0;             // the highest stream this side opened (AddStreamRequest)
  int64_t FReadWindowSize = 65535;
  int64_t FReadConsumed = 0;  // received since the last connection WINDOW_UPDATE
  std::unique_ptr<TjxoHTTP2_StreamResponses> FStreams;
  std::unique_ptr<TjxoHTTP2_Write_Data_Frames> FWriteDataFrames;

  std::unique_ptr<TjxoHTTP2_HPACK> FHPACK;
  std::unique_ptr<TjxoHTTP2_StreamIdentifierCounter> FStreamIdentifierCounter;
  std::unique_ptr<TjxoHTTP2_Frame_Data> FFrame_Data;
  std::unique_ptr<TjxoHTTP2_Frame_Headers> FFrame_Headers;
  std::unique_ptr<TjxoHTTP2_Frame_Priority> FFrame_Priority;
  std::unique_ptr<TjxoHTTP2_Frame_RSTStream> FFrame_RSTStream;
  std::unique_ptr<TjxoHTTP2_Frame_Settings> FFrame_Settings;
  std::unique_ptr<TjxoHTTP2_Frame_PushPromise> FFrame_PushPromise;
  std::unique_ptr<TjxoHTTP2_Frame_Ping> FFrame_Ping;
  std::unique_ptr<TjxoHTTP2_Frame_GoAway> FFrame_GoAway;
  std::unique_ptr<TjxoHTTP2_Frame_WindowUpdate> FFrame_WindowUpdate;
  std::unique_ptr<TjxoHTTP2_Frame_Continuation> FFrame_Continuation;
};
