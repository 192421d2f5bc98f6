#pragma once
// Byte streams: a position, a size, reads and writes. Memory, string and file.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace jxo::plat {

enum class SeekOrigin { Begin, Current, End };

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to count bytes; returns how many were read.
  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  virtual int64_t Seek(int64_t offset, SeekOrigin origin) = 0;
  virtual int64_t Size() = 0;
  virtual void SetSize(int64_t size) = 0;

  int64_t Position() { return Seek(0, SeekOrigin::Current); }
  void SetPosition(int64_t pos) { Seek(pos, SeekOrigin::Begin); }
  // Reads exactly count bytes or raises StreamError.
  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count);
  void Write(std::string_view bytes) { WriteBuffer(bytes.data(), bytes.size()); }
  // Copies count bytes from source's position (count 0: all of source from its start).
  int64_t CopyFrom(Stream& source, int64_t count = 0);
  // The bytes from position 0 to the end, position unchanged.
  std::string ToBytes();
};

class MemoryStream : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string_view bytes) { Write(bytes); pos_ = 0; }
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  using Stream::Write;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return int64_t(data_.size()); }
  void SetSize(int64_t size) override;
  void Clear() { data_.clear(); pos_ = 0; }
  // Room for size bytes without another allocation (the size is unchanged).
  void Reserve(size_t size) { data_.reserve(size); }
  uint8_t* Memory() { return data_.data(); }
  const std::vector<uint8_t>& Bytes() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// A memory stream whose content is read and written as a text of bytes.
class StringStream : public MemoryStream {
 public:
  StringStream() = default;
  explicit StringStream(std::string_view text) : MemoryStream(text) {}
  std::string DataString() { return ToBytes(); }
};

class FileStream : public Stream {
 public:
  // CreateNew: a new file (never an existing one, never through a link), mode 0600.
  enum class Mode { OpenRead, OpenReadWrite, Create, CreateNew };
  FileStream(const std::string& path, Mode mode);  // raises StreamError
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  using Stream::Write;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
};

}  // namespace jxo::plat
