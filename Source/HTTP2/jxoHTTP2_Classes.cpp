#include "jxoHTTP2_Classes.h"

void jxoH2ConnectionError(Th2ErrorCodes aErrorCode, const std::string& aMessage) {
  throw TjxoHTTP2Exception(aErrorCode, 0, h2errGO_AWAY, aMessage);
}

void jxoH2StreamError(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, const std::string& aMessage) {
  throw TjxoHTTP2Exception(aErrorCode, aStreamIdentifier, h2errRST_STREAM, aMessage);
}
