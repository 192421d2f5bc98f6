#pragma once
// A first-in first-out run of bytes in one block: bytes are appended at the
// end and taken from the front. Room made for appending is not zero-filled,
// and bytes already taken make room again before the block grows. Not
// synchronised: its owner guards it.
#include <cstdint>
#include <cstring>
#include <memory>

namespace jxo::plat {

class ByteQueue {
 public:
  const uint8_t* Data() const { return block_.get() + start_; }
  uint8_t* Data() { return block_.get() + start_; }
  size_t Size() const { return end_ - start_; }
  bool Empty() const { return end_ == start_; }
  size_t Capacity() const { return capacity_; }

  // Room for at least n more bytes at the end: where they go, to be followed
  // by Commit with the count actually written.
  uint8_t* Reserve(size_t n);
  void Commit(size_t n) { end_ += n; }
  void Append(const uint8_t* p, size_t n) {
    if (n == 0) return;
    std::memcpy(Reserve(n), p, n);
    end_ += n;
  }
  void Consume(size_t n) {
    start_ += n;
    if (start_ >= end_) start_ = end_ = 0;
  }
  void Clear() { start_ = end_ = 0; }
  // Empty, giving the block back when it is larger than keep bytes.
  void Reset(size_t keep) {
    Clear();
    if (capacity_ > keep) Release();
  }
  void Release() {
    Clear();
    block_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> block_;
  size_t start_ = 0, end_ = 0, capacity_ = 0;
};

inline uint8_t* ByteQueue::Reserve(size_t n) {
  if (capacity_ - end_ >= n) return block_.get() + end_;
  const size_t size = Size();
  // Taken bytes at the front go once they are half the block (or make the
  // room asked for): a reader that always leaves a few bytes behind never
  // makes the block grow for ever.
  if (start_ > 0 && (capacity_ - size >= n || start_ * 2 >= end_)) {
    std::memmove(block_.get(), block_.get() + start_, size);
    start_ = 0;
    end_ = size;
    if (capacity_ - end_ >= n) return block_.get() + end_;
  }
  size_t grown = capacity_ < 256 ? 256 : capacity_ * 2;
  if (grown < size + n) grown = size + n;
  std::unique_ptr<uint8_t[]> block(new uint8_t[grown]);
  if (size) std::memcpy(block.get(), block_.get() + start_, size);
  block_ = std::move(block);
  capacity_ = grown;
  start_ = 0;
  end_ = size;
  return block_.get() + end_;
}

}  // namespace jxo::plat
