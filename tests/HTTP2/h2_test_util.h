#pragma once
// Helpers shared by the HTTP/2 suites: hex, header lists as pairs, and the
// expectation that a call raises a given HTTP/2 error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jxoBase_Helpers.h"
#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_HPACK.h"

namespace h2test {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline TBytes Hex(const std::string& aHex) {
  std::string compact;
  for (char c : aHex)
    if (c != ' ') compact += c;
  TBytes out;
  jxoHexToBytes(compact, out);
  return out;
}

inline std::string ToHex(std::span<const uint8_t> aBytes) { return jxoBytesToHex(aBytes, false); }

inline TBytes Bytes(std::string_view aText) { return TBytes(aText.begin(), aText.end()); }

// The dynamic table, newest entry first.
inline Fields TableOf(const TjxoHTTP2_HPACK& aHPACK) {
  Fields out;
  const TjxoHTTP2_DynamicTable& t = aHPACK.HeaderTable().DynamicTable();
  for (size_t i = 0; i < t.Count(); ++i) out.emplace_back(t.GetItem(i)->Name, t.GetItem(i)->Value);
  return out;
}

// Decodes one block fed in pieces of aPiece octets.
inline Fields DecodeInPieces(TjxoHTTP2_HPACK& aHPACK, const TBytes& aBlock, size_t aPiece,
                             std::vector<bool>* aSensitive = nullptr) {
  Fields out;
  const TjxoHPackFieldEvent add = [&](const TjxoHTTP2_TableEntry& f) {
    out.emplace_back(f.Name, f.Value);
    if (aSensitive) aSensitive->push_back(f.Sensitive);
  };
  aHPACK.DecodeBegin();
  for (size_t at = 0; at < aBlock.size(); at += aPiece)
    aHPACK.DecodeFeed(aBlock.data() + at, std::min(aPiece, aBlock.size() - at), add);
  aHPACK.DecodeEnd();
  return out;
}

struct H2Error {
  Th2ErrorCodes code;
  Th2ErrorResponse response;
  std::string message;
  uint32_t stream = 0;
};

// The error aCall raised; fails the test when it raised none or another kind.
inline H2Error ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const TjxoHTTP2Exception& e) {
    return {e.ErrorCode(), e.ErrorResponse(), e.what(), e.StreamIdentifier()};
  }
  ADD_FAILURE() << "no TjxoHTTP2Exception";
  return {h2erNO_ERROR, h2errGO_AWAY, "", 0};
}

// Checks an error against a row of a table (aMessage null: any text).
inline void ExpectH2Error(const H2Error& aError, Th2ErrorCodes aCode, Th2ErrorResponse aResponse, uint32_t aStream,
                          const char* aMessage, const std::string& aWhat) {
  EXPECT_EQ(aError.code, aCode) << aWhat;
  EXPECT_EQ(aError.response, aResponse) << aWhat;
  EXPECT_EQ(aError.stream, aStream) << aWhat;
  if (aMessage) {
    EXPECT_EQ(aError.message, aMessage) << aWhat;
  }
}

}  // namespace h2test
