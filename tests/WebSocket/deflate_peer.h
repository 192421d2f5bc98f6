#pragma once
// A permessage-deflate peer for the extension tests, written straight on
// zlib as the usual implementations are: one deflate and one inflate stream
// kept across messages (context takeover), each started afresh per message
// when that direction takes no context over. Not thread-safe.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "ws_test_util.h"

namespace wstest {

class StreamPeer {
 public:
  StreamPeer(int aDeflateBits, bool aDeflateTakeOver, int aInflateBits, bool aInflateTakeOver)
      : FDefBits(aDeflateBits), FInfBits(aInflateBits), FDefKeep(aDeflateTakeOver), FInfKeep(aInflateTakeOver) {
    deflateInit2(&FDef, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -FDefBits, 8, Z_DEFAULT_STRATEGY);
    inflateInit2(&FInf, -FInfBits);
  }
  ~StreamPeer() {
    deflateEnd(&FDef);
    inflateEnd(&FInf);
  }
  // The payload of one compressed message (sync flush, 00 00 FF FF cut).
  std::string Compress(const std::string& aPlain) {
    if (!FDefKeep) deflateReset(&FDef);
    std::string out(aPlain.size() + aPlain.size() / 8 + 64, '\0');
    FDef.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aPlain.data()));
    FDef.avail_in = uInt(aPlain.size());
    size_t used = 0;
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      FDef.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      FDef.avail_out = uInt(out.size() - used);
      deflate(&FDef, Z_SYNC_FLUSH);
      used = out.size() - FDef.avail_out;
    } while (FDef.avail_out == 0);
    out.resize(used);
    EXPECT_EQ(ToHex(out.substr(out.size() - 4)), "0000ffff");
    return out.substr(0, out.size() - 4);
  }
  std::string Inflate(const std::string& aPayload) {
    if (!FInfKeep) inflateReset(&FInf);
    const std::string in = aPayload + std::string("\x00\x00\xff\xff", 4);
    FInf.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    FInf.avail_in = uInt(in.size());
    std::string out;
    char buf[65536];
    do {
      FInf.next_out = reinterpret_cast<Bytef*>(buf);
      FInf.avail_out = sizeof buf;
      const int r = inflate(&FInf, Z_SYNC_FLUSH);
      if (r != Z_OK && r != Z_BUF_ERROR) return "<inflate error " + std::to_string(r) + ">";
      out.append(buf, sizeof buf - FInf.avail_out);
    } while (FInf.avail_in > 0 || FInf.avail_out == 0);
    return out;
  }

 private:
  z_stream FDef{}, FInf{};
  int FDefBits, FInfBits;
  bool FDefKeep, FInfKeep;
};

}  // namespace wstest
