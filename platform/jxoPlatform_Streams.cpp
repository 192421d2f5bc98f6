/*
 * Implements byte streams over a growing vector and over a C FILE, plus helpers that work on
 * either through the virtual Read, Write, Seek and Size. Read and Write may handle fewer bytes
 * than asked and say how many, while ReadBuffer and WriteBuffer turn a short count into
 * StreamError. Each stream has one position, which reads and writes share.
 */
#include "jxoPlatform_Streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

void Stream::ReadBuffer(void* buffer, size_t count) {
  if (Read(buffer, count) != count) throw StreamError("Stream read error");
}

void Stream::WriteBuffer(const void* buffer, size_t count) {
  if (Write(buffer, count) != count) throw StreamError("Stream write error");
}

int64_t Stream::CopyFrom(Stream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  char buf[65536];
  int64_t left = count;
  while (left > 0) {
    // A short read is fine, as the loop goes on with what it got: 100000 bytes from memory go as
    // 65536 and 34464.
    size_t n = source.Read(buf, size_t(std::min<int64_t>(left, sizeof buf)));
    // The source ended before count bytes; what was copied up to here stays in this stream.
    if (n == 0) throw StreamError("Stream read error");
    WriteBuffer(buf, n);
    left -= int64_t(n);
  }
  return count;
}

std::string Stream::ToBytes() {
  int64_t keep = Position();
  std::string out(size_t(Size()), '\0');
  SetPosition(0);
  if (!out.empty()) ReadBuffer(out.data(), out.size());
  SetPosition(keep);
  return out;
}

size_t MemoryStream::Read(void* buffer, size_t count) {
  if (pos_ >= data_.size()) return 0;
  size_t n = std::min(count, data_.size() - pos_);
  std::memcpy(buffer, data_.data() + pos_, n);
  pos_ += n;
  return n;
}

size_t MemoryStream::Write(const void* buffer, size_t count) {
  // Without this, an empty write at a position past the end would enlarge the data.
  if (count == 0) return 0;
  // With 4 bytes of data and position 10, writing 2 bytes makes the size 12 and leaves bytes 4 to
  // 9 zero.
  if (pos_ + count > data_.size()) data_.resize(pos_ + count);
  std::memcpy(data_.data() + pos_, buffer, count);
  pos_ += count;
  return count;
}

int64_t MemoryStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = origin == SeekOrigin::Begin ? 0 : origin == SeekOrigin::Current ? int64_t(pos_) : Size();
  int64_t p = base + offset;
  if (p < 0) p = 0;
  pos_ = size_t(p);  // beyond the end is allowed; a write there fills with zeros
  return p;
}

void MemoryStream::SetSize(int64_t size) {
  data_.resize(size_t(std::max<int64_t>(size, 0)));
  if (pos_ > data_.size()) pos_ = data_.size();
}

FileStream::FileStream(const std::string& path, Mode mode) : path_(path) {
  if (mode == Mode::CreateNew) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // When fdopen fails no FILE owns the descriptor, so it has to be closed here.
    if (fd >= 0 && !(f_ = ::fdopen(fd, "w+b"))) ::close(fd);
  } else {
    const char* m = mode == Mode::OpenRead ? "rb" : mode == Mode::OpenReadWrite ? "r+b" : "w+b";
    f_ = std::fopen(path.c_str(), m);
  }
  if (!f_) throw StreamError("Cannot open file \"" + path + "\". " + std::strerror(errno));
}

FileStream::~FileStream() {
  if (f_) std::fclose(f_);
}

size_t FileStream::Read(void* buffer, size_t count) { return std::fread(buffer, 1, count, f_); }

size_t FileStream::Write(const void* buffer, size_t count) { return std::fwrite(buffer, 1, count, f_); }

int64_t FileStream::Seek(int64_t offset, SeekOrigin origin) {
  int w = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
  if (std::fseek(f_, offset, w) != 0) throw StreamError("Stream seek error");
  return std::ftell(f_);
}

int64_t FileStream::Size() {
  long keep = std::ftell(f_);
  std::fseek(f_, 0, SEEK_END);
  long size = std::ftell(f_);
  std::fseek(f_, keep, SEEK_SET);
  return size;
}

void FileStream::SetSize(int64_t size) {
  // Buffered bytes go out before the cut; written after it, they could make the file longer again.
  std::fflush(f_);
  if (::ftruncate(::fileno(f_), size) != 0) throw StreamError("Stream size error");
}

}  // namespace jxo::plat
