#include "jxoWebSocket_Extension_Base.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// zlib's work areas for one message are large (about 390 KiB to compress with
// a 15-bit window at memory level 9) and live only while that message is
// compressed: allocated anew each time, they would be mapped and unmapped
// with every message. Freed areas wait here for the next message of any
// connection, up to a bound.
class WorkAreaCache {
 public:
  void* Take(size_t aSize) {
    {
      std::lock_guard g(FLock);
      for (size_t i = FFree.size(); i-- > 0;)
        if (FFree[i].size == aSize) {
          void* p = FFree[i].block;
          FFree[i] = FFree.back();
          FFree.pop_back();
          FBytes -= aSize;
          return p;
        }
    }
    return std::malloc(kHeader + aSize);
  }
  void Give(void* aBlock, size_t aSize) {
    {
      std::lock_guard g(FLock);
      if (FBytes + aSize <= kMaxBytes) {
        FFree.push_back({aBlock, aSize});
        FBytes += aSize;
        return;
      }
    }
    std::free(aBlock);
  }
  static constexpr size_t kHeader = 16;  // the size, kept in front of each area

 private:
  static constexpr size_t kMaxBytes = size_t(8) << 20;
  struct Area {
    void* block;
    size_t size;
  };
  std::mutex FLock;
  std::vector<Area> FFree;
  size_t FBytes = 0;
};

WorkAreaCache& Cache() {
  static WorkAreaCache* cache = new WorkAreaCache;  // outlives every connection
  return *cache;
}

voidpf ZAlloc(voidpf, uInt aItems, uInt aSize) {
  const size_t n = size_t(aItems) * aSize;
  auto* block = static_cast<uint8_t*>(Cache().Take(n));
  if (!block) return Z_NULL;
  std::memcpy(block, &n, sizeof n);
  return block + WorkAreaCache::kHeader;
}

void ZFree(voidpf, voidpf aAddress) {
  if (!aAddress) return;
  auto* block = static_cast<uint8_t*>(aAddress) - WorkAreaCache::kHeader;
  size_t n;
  std::memcpy(&n, block, sizeof n);
  Cache().Give(block, n);
}

z_stream NewZStream() {
  z_stream z{};
  z.zalloc = ZAlloc;
  z.zfree = ZFree;
  return z;
}

void Check(int aResult) {
  if (aResult < 0 && aResult != Z_BUF_ERROR) throw TjxoZLibError(aResult);
}

// The end of a sync-flushed stream that the sender leaves out, and an empty
// final block, so that inflating reaches the end of the stream.
constexpr uint8_t kTail[] = {0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00};

std::string_view Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string Unquoted(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

TjxoWSExtensionParam ParseParam(std::string_view aPiece) {
  const size_t eq = aPiece.find('=');
  if (eq == std::string_view::npos) return {std::string(Trimmed(aPiece)), std::nullopt};
  return {std::string(Trimmed(aPiece.substr(0, eq))), Unquoted(Trimmed(aPiece.substr(eq + 1)))};
}

TjxoWSExtensionOffer ParseOffer(std::string_view aElement) {
  TjxoWSExtensionOffer offer;
  size_t start = 0;
  for (bool first = true; start <= aElement.size(); first = false) {
    size_t end = aElement.find(';', start);
    if (end == std::string_view::npos) end = aElement.size();
    const std::string_view piece = aElement.substr(start, end - start);
    if (first)
      offer.Name = std::string(Trimmed(piece));
    else if (!Trimmed(piece).empty())
      offer.Params.push_back(ParseParam(piece));
    start = end + 1;
  }
  return offer;
}

}  // namespace

TjxoZLibError::TjxoZLibError(int aCode)
    : std::runtime_error("ZLib Error (" + std::to_string(aCode) + ")"), FCode(aCode) {}

TjxoWSWindowBitsError::TjxoWSWindowBitsError(int aValue) : TjxoWSWindowBitsError(std::to_string(aValue)) {}

TjxoWSWindowBitsError::TjxoWSWindowBitsError(const std::string& aValue)
    : std::runtime_error("Invalid Value for WindowBits " + aValue) {}

// ---------------------------------------------------------------------------
// TjxoWSHistory

void TjxoWSHistory::Append(const uint8_t* aData, size_t aSize, int aWindowBits) {
  const size_t keep = size_t(1) << aWindowBits;
  if (aSize >= keep) {
    FBytes.assign(aData + (aSize - keep), aData + aSize);
    return;
  }
  const size_t total = FBytes.size() + aSize;
  if (total > keep) FBytes.erase(FBytes.begin(), FBytes.begin() + std::ptrdiff_t(total - keep));
  // Grown as a vector would, but never past the window: it is kept as long as the connection.
  if (FBytes.size() + aSize > FBytes.capacity())
    FBytes.reserve(std::min(keep, std::max(FBytes.capacity() * 2, FBytes.size() + aSize)));
  FBytes.insert(FBytes.end(), aData, aData + aSize);
}

// ---------------------------------------------------------------------------
// Compressing

namespace {

class Deflater {
 public:
  explicit Deflater(const TjxoWSDeflateParams& p) : z_(NewZStream()) {
    Check(deflateInit2(&z_, p.Level, Z_DEFLATED, -p.WindowBits, p.MemLevel, Z_DEFAULT_STRATEGY));
  }
  ~Deflater() { deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void SetDictionary(const TjxoWSHistory& h) {
    if (!h.Empty()) Check(deflateSetDictionary(&z_, h.Data(), uInt(h.Size())));
  }
  // The sync-flushed stream and an empty final block.
  std::vector<uint8_t> Run(const uint8_t* aPlain, size_t aSize) {
    std::vector<uint8_t> out(deflateBound(&z_, uLong(aSize)) + 16);
    z_.next_in = const_cast<Bytef*>(aPlain);
    z_.avail_in = uInt(aSize);
    size_t used = 0;
    Step(out, used, Z_SYNC_FLUSH, [&](int) { return z_.avail_out != 0; });
    Step(out, used, Z_FINISH, [&](int r) { return r == Z_STREAM_END; });
    out.resize(used);
    return out;
  }

 private:
  template <class Done>
  void Step(std::vector<uint8_t>& out, size_t& used, int aFlush, Done done) {
    for (;;) {
      if (used == out.size()) out.resize(out.size() * 2);
      z_.next_out = out.data() + used;
      z_.avail_out = uInt(out.size() - used);
      const int r = deflate(&z_, aFlush);
      Check(r);
      used = out.size() - z_.avail_out;
      if (done(r)) return;
      // No progress with room left: zlib would never finish.
      if (r == Z_BUF_ERROR && z_.avail_out != 0) throw TjxoZLibError(r);
    }
  }
  z_stream z_;
};

}  // namespace

std::vector<uint8_t> jxoWSDeflate(const uint8_t* aPlain, size_t aSize, const TjxoWSDeflateParams& aParams,
                                  const TjxoWSHistory& aHistory) {
  Deflater d(aParams);
  if (aParams.TakeOver) d.SetDictionary(aHistory);
  std::vector<uint8_t> out = d.Run(aPlain, aSize);
  if (out.size() >= 7) out.resize(out.size() - sizeof kTail);
  return out;
}

// ---------------------------------------------------------------------------
// TjxoWSInflater

struct TjxoWSInflater::State {
  z_stream z = NewZStream();
};

TjxoWSInflater::TjxoWSInflater(int aWindowBits, const TjxoWSHistory* aDictionary)
    : FState(std::make_unique<State>()) {
  Check(inflateInit2(&FState->z, -aWindowBits));
  if (aDictionary && !aDictionary->Empty()) {
    const int r = inflateSetDictionary(&FState->z, aDictionary->Data(), uInt(aDictionary->Size()));
    if (r != Z_OK) {
      inflateEnd(&FState->z);
      throw TjxoZLibError(r);
    }
  }
}

TjxoWSInflater::~TjxoWSInflater() { inflateEnd(&FState->z); }

bool TjxoWSInflater::Feed(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                          uint64_t aMaxSize) {
  if (!Run(aData, aSize, aOut, aMaxSize)) return false;
  return !aLast || Run(kTail, sizeof kTail, aOut, aMaxSize);
}

bool TjxoWSInflater::Run(const uint8_t* aData, size_t aSize, jxo::plat::MemoryStream& aOut, uint64_t aMaxSize) {
  z_stream& z = FState->z;
  z.next_in = const_cast<Bytef*>(aData);
  z.avail_in = uInt(aSize);
  // Bytes after the end of the stream (a final block the sender set) are not read.
  while (!FEnded) {
    const uint64_t have = uint64_t(aOut.Size());
    if (have > aMaxSize) return false;
    // One byte past the limit shows that the message is too big; nothing
    // larger than that is ever made.
    const uint64_t room = std::min<uint64_t>(std::max<uint64_t>(16384, uint64_t(aSize) * 4), aMaxSize + 1 - have);
    aOut.SetSize(int64_t(have + room));
    z.next_out = aOut.Memory() + have;
    z.avail_out = uInt(room);
    const int r = inflate(&z, Z_NO_FLUSH);
    aOut.SetSize(int64_t(have + room - z.avail_out));
    if (uint64_t(aOut.Size()) > aMaxSize) return false;
    if (r == Z_NEED_DICT) throw TjxoZLibError(Z_DATA_ERROR);
    Check(r);
    FEnded = r == Z_STREAM_END;
    // No progress is possible without more input.
    if (r == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sec-WebSocket-Extensions

std::vector<TjxoWSExtensionOffer> jxoWSParseExtensions(std::string_view aHeader) {
  std::vector<TjxoWSExtensionOffer> out;
  size_t start = 0;
  while (start <= aHeader.size()) {
    size_t end = aHeader.find(',', start);
    if (end == std::string_view::npos) end = aHeader.size();
    TjxoWSExtensionOffer offer = ParseOffer(aHeader.substr(start, end - start));
    if (!offer.Name.empty()) out.push_back(std::move(offer));
    start = end + 1;
  }
  return out;
}

std::optional<int> jxoWSWindowBits(const std::optional<std::string>& aValue) {
  if (!aValue || aValue->empty() || aValue->size() > 2) return std::nullopt;
  int v = 0;
  for (char c : *aValue) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 8 || v > 15) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------
// TjxoWSExtension_Base

TjxoWSExtension_Base::~TjxoWSExtension_Base() = default;

std::string TjxoWSExtension_Base::GetHeaderExtension() { return "Sec-WebSocket-Extensions: " + FHeaderExtension; }

bool TjxoWSExtension_Base::DeflateFrame(jxo::plat::MemoryStream& aStream) {
  const TjxoWSDeflateParams p = DeflateParams();
  // zlib cannot compress with a raw window of 8 bits; such messages go out as they are.
  if (aStream.Size() == 0 || p.WindowBits < 9) return false;
  const uint8_t* plain = aStream.Memory();
  const size_t size = size_t(aStream.Size());
  std::vector<uint8_t> out = jxoWSDeflate(plain, size, p, FDefStream);
  if (p.TakeOver) FDefStream.Append(plain, size, p.WindowBits);
  aStream.Clear();
  aStream.WriteBuffer(out.data(), out.size());
  aStream.SetPosition(0);
  return true;
}

bool TjxoWSExtension_Base::InflateFrame(const uint8_t* aData, size_t aSize, bool aLast,
                                        jxo::plat::MemoryStream& aOut, uint64_t aMaxSize) {
  // An empty message needs no inflating; a first empty piece still starts the stream.
  if (!FInflater && aSize == 0 && aLast) return true;
  const TjxoWSDeflateParams p = InflateParams();
  if (!FInflater) FInflater = std::make_unique<TjxoWSInflater>(p.WindowBits, p.TakeOver ? &FInfStream : nullptr);
  const int64_t start = aOut.Size();
  bool ok = false;
  try {
    ok = FInflater->Feed(aData, aSize, aLast, aOut, aMaxSize);
  } catch (...) {
    FInflater.reset();
    throw;
  }
  if (ok && p.TakeOver) FInfStream.Append(aOut.Memory() + start, size_t(aOut.Size() - start), p.WindowBits);
  if (aLast || !ok) FInflater.reset();
  return ok;
}
