#pragma once
// The exception every HTTP/2 check raises. It carries the HTTP/2 error code
// and whether the failure ends the connection or one stream, so the catcher
// answers with GOAWAY or RST_STREAM; the message is for logs and is never sent.
#include <cstdint>
#include <string>

#include "jxoHTTP2_Types.h"
#include "jxoPlatform_Exceptions.h"

class TjxoHTTP2Exception : public jxo::plat::Exception {
 public:
  TjxoHTTP2Exception(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, Th2ErrorResponse aErrorResponse,
                     const std::string& aMessage)
      : jxo::plat::Exception(aMessage),
        FErrorCode(aErrorCode),
        FErrorResponse(aErrorResponse),
        FStreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
  uint32_t StreamIdentifier() const { return FStreamIdentifier; }

 private:
  Th2ErrorCodes FErrorCode;
  Th2ErrorResponse FErrorResponse;
  uint32_t FStreamIdentifier;
};

// A connection error (GOAWAY) with the given code.
[[noreturn]] void jxoH2ConnectionError(Th2ErrorCodes aErrorCode, const std::string& aMessage);
// A stream error (RST_STREAM) on aStreamIdentifier.
[[noreturn]] void jxoH2StreamError(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, const std::string& aMessage);
