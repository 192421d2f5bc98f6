// The ALPN protocol-name list (RFC 7301 section 3.1) both ways.
#include <gtest/gtest.h>

#include "jxoSSL_MemoryTLS.h"

using namespace jxo::plat;

TEST(Alpn, ProtocolListEncoding) {
  auto wire = EncodeALPNProtocols({"h2", "", "http/1.1"});
  // Each name stands behind its length in one byte and the empty name is dropped: 1 + 2 + 1 + 8 =
  // 12 bytes.
  const std::string want = std::string("\x02h2\x08http/1.1", 12);
  EXPECT_EQ(std::string(wire.begin(), wire.end()), want);
  EXPECT_TRUE(EncodeALPNProtocols({}).empty());
  EXPECT_TRUE(EncodeALPNProtocols({"", ""}).empty());
  // 255 is the largest length one byte can hold, giving 1 + 255 = 256 bytes; a name of 256 throws
  // instead of being cut.
  EXPECT_EQ(EncodeALPNProtocols({std::string(255, 'a')}).size(), 256u);
  EXPECT_THROW(EncodeALPNProtocols({"h2", std::string(256, 'a')}), TlsError);
}

TEST(Alpn, ProtocolListDecodingStopsAtBadLengths) {
  struct Case {
    std::string wire;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("\x02h2\x08http/1.1", 12), {"h2", "http/1.1"}},
      {std::string("\x02h2\x00\x02h3", 6), {"h2"}},  // a zero octet ends the list
      {std::string("\x02h2\x09http/1.1", 12), {"h2"}},  // a length past the end
      {std::string("\xff", 1), {}},
      {"", {}},
  };
  // Bad input does not throw: names read before the bad length are kept.
  for (auto& c : cases)
    EXPECT_EQ(DecodeALPNProtocols(reinterpret_cast<const uint8_t*>(c.wire.data()), c.wire.size()), c.names);
}
