#pragma once
// The HTTP/2 enumerations. Where a value has a wire form, the ordinal is that
// wire value, so a frame type or an error code converts with a cast.
#include <cstdint>
#include <string_view>

enum Th2FrameType : uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN  // any other type octet; never written
};

// RFC 7540 section 7. A peer may send codes beyond the list: the 32-bit
// underlying type keeps them as they came.
enum Th2ErrorCodes : uint32_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// Whether a failure ends the connection (GOAWAY) or one stream (RST_STREAM).
enum Th2ErrorResponse : uint8_t { h2errGO_AWAY, h2errRST_STREAM };

// The side and direction a frame object serves.
enum Th2FrameRole : uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2StreamState : uint8_t {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

enum Th2Methods : uint8_t {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};

// What a reading side hands on of a request body: the whole body once it is
// complete, each DATA frame's octets as they come, or both.
enum Th2FragmentedData : uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// "HEAD", "GET", ... in the order of Th2Methods.
std::string_view jxoH2MethodText(Th2Methods aMethod);
// The method whose text equals aText exactly (case-sensitive); false when none does.
bool jxoH2MethodFromText(std::string_view aText, Th2Methods& aMethod);

// Flag bits of the frame header's flags octet.
constexpr uint8_t kH2FlagEndStream = 0x01;
constexpr uint8_t kH2FlagAck = 0x01;
constexpr uint8_t kH2FlagEndHeaders = 0x04;
constexpr uint8_t kH2FlagPadded = 0x08;
constexpr uint8_t kH2FlagPriority = 0x20;

constexpr uint32_t kH2FrameHeaderSize = 9;
// The largest payload this side ever writes in one frame, whatever the peer
// allows: every peer must accept it.
constexpr uint32_t kH2MaxWritePayload = 16384;
constexpr uint32_t kH2MaxInt31 = 2147483647;
