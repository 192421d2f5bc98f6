// The file transfer header read from a peer's frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jxoWebSocket_Protocol_Files_Server.h"

namespace {

// Header fields 3 to 5 (size, position, buffer size) must be whole numbers in
// range; a value past 64 bits must not wrap into a small or negative one.
TEST(FileMessage, NumericFieldsAreWholeNumbersInRange) {
  struct Case {
    std::string size, position, buffer;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"5", "0", "0", true},
      {"9223372036854775807", "-9223372036854775808", "2147483647", true},
      {"9223372036854775808", "0", "0", false},
      {"9999999999999999999", "0", "0", false},
      {"0", "18446744073709551621", "0", false},
      {"0", "0", "2147483648", false},
      {"", "0", "0", false},
      {"-", "0", "0", false},
      {"+5", "0", "0", false},
      {"5 ", "0", "0", false},
      {"0x5", "0", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size + "|" + c.position + "|" + c.buffer);
    TjxoWSMessageFile m;
    const std::string header =
        "i|f|n|" + c.size + "|" + c.position + "|" + c.buffer + "|d|stmFirst|qosLevel1|jxo@file|t|c";
    if (!c.ok) {
      EXPECT_THROW(m.Read(header), TjxoWSMessageException);
      continue;
    }
    EXPECT_NO_THROW(m.Read(header));
    EXPECT_EQ(std::to_string(m.FileSize), c.size);
    EXPECT_EQ(std::to_string(m.FilePosition), c.position);
    EXPECT_EQ(std::to_string(m.BufferSize), c.buffer);
  }
}

}  // namespace
