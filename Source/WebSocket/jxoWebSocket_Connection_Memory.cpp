/*
 * Stands in for a socket with two byte buffers: Feed appends input that the read methods consume,
 * and writes collect in FOutput until TakeOutput empties it. While a write buffer is open, bytes
 * gather in FPending and reach FOutput only through a flush. FLock guards the buffers and is not
 * recursive, so nothing may call back into a locking method while holding it.
 */
#include "jxoWebSocket_Connection_Memory.h"

#include <algorithm>
#include <cstring>

TjxoWSConnection_Memory::TjxoWSConnection_Memory() {
  SetTransport(trpRFC6455);
  Enabled = true;
}

void TjxoWSConnection_Memory::Feed(const uint8_t* aData, size_t aSize) {
  std::lock_guard<std::mutex> g(FLock);
  // Space is reclaimed only once all input is read. With 10 bytes fed and 4 read, feeding 5 more
  // gives 15 stored and 11 unread.
  if (FInputPos > 0 && FInputPos == FInput.size()) {
    FInput.clear();
    FInputPos = 0;
  }
  FInput.insert(FInput.end(), aData, aData + aSize);
}

void TjxoWSConnection_Memory::FeedAndRead(std::string_view aBytes, size_t aChunk, bool aMaskRequired) {
  // A chunk size of 0 means everything in one piece. Seven bytes with a chunk of 3 go in as 3, 3
  // and 1, unless a disconnect ends the loop sooner.
  if (aChunk == 0) aChunk = aBytes.size() ? aBytes.size() : 1;
  for (size_t off = 0; off < aBytes.size() && !Disconnected(); off += aChunk) {
    Feed(aBytes.substr(off, aChunk));
    ReadData(aMaskRequired);
  }
}

TBytes TjxoWSConnection_Memory::TakeOutput() {
  std::lock_guard<std::mutex> g(FLock);
  TBytes out;
  out.swap(FOutput);
  return out;
}

size_t TjxoWSConnection_Memory::OutputSize() {
  std::lock_guard<std::mutex> g(FLock);
  return FOutput.size();
}

size_t TjxoWSConnection_Memory::GetInputBufferSize() {
  std::lock_guard<std::mutex> g(FLock);
  return FInput.size() - FInputPos;
}

size_t TjxoWSConnection_Memory::ReadBytes(uint8_t* aBuffer, size_t aCount) {
  std::lock_guard<std::mutex> g(FLock);
  // Counts only while FailReadAt is set, together with TakeInput. With 2, the second call throws
  // before consuming anything and the third works again.
  if (FailReadAt > 0 && ++FReads == FailReadAt) throw std::runtime_error("read failed");
  const size_t n = std::min(aCount, FInput.size() - FInputPos);
  if (n) std::memcpy(aBuffer, FInput.data() + FInputPos, n);
  FInputPos += n;
  AddRecBytes(int64_t(n));
  return n;
}

size_t TjxoWSConnection_Memory::TakeInput(TInputTake aTake, void* aContext) {
  std::lock_guard<std::mutex> g(FLock);
  if (FailReadAt > 0 && ++FReads == FailReadAt) throw std::runtime_error("read failed");
  const size_t size = FInput.size() - FInputPos;
  if (size == 0) return 0;
  // The cap keeps FInputPos within the buffer if the callback reports more than it was offered.
  // The callback runs under FLock.
  const size_t used = std::min(aTake(aContext, FInput.data() + FInputPos, size), size);
  FInputPos += used;
  AddRecBytes(int64_t(used));
  return size - used;
}

void TjxoWSConnection_Memory::WriteBytes(const uint8_t* aData, size_t aSize) {
  const TjxoIOPiece piece{aData, aSize};
  WriteBytesV(&piece, 1);
}

void TjxoWSConnection_Memory::WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) {
  // One write call, like a gathered write on a socket.
  std::lock_guard<std::mutex> g(FLock);
  if (FailWriteAt > 0 && ++FWrites == FailWriteAt) throw std::runtime_error("write failed");
  if (!FConnected) throw std::runtime_error("not connected");
  TBytes& dst = FBufferDepth > 0 ? FPending : FOutput;
  for (size_t i = 0; i < aCount; ++i) {
    AddSendBytes(int64_t(aPieces[i].Size));
    if (!DiscardOutput) dst.insert(dst.end(), aPieces[i].Data, aPieces[i].Data + aPieces[i].Size);
  }
}

void TjxoWSConnection_Memory::WriteBufferOpen() {
  std::lock_guard<std::mutex> g(FLock);
  ++FBufferDepth;
}

void TjxoWSConnection_Memory::WriteBufferFlush() {
  std::lock_guard<std::mutex> g(FLock);
  // Works at any depth and leaves the buffer open.
  FOutput.insert(FOutput.end(), FPending.begin(), FPending.end());
  FPending.clear();
}

void TjxoWSConnection_Memory::WriteBufferClose() {
  std::lock_guard<std::mutex> g(FLock);
  // Only the outermost close drops pending bytes; a surplus close is ignored.
  if (FBufferDepth > 0 && --FBufferDepth == 0) {
    // Closing without a flush drops what was not flushed.
    FPending.clear();
  }
}

void TjxoWSConnection_Memory::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  (void)aCallOnDisconnectIfClosed;
  SetDisconnected(true);
  {
    std::lock_guard<std::mutex> g(FLock);
    FInput.clear();
    FInputPos = 0;
  }
  // exchange returns the previous state, so repeated calls count one disconnect. Output already
  // written stays available to TakeOutput.
  if (FConnected.exchange(false)) ++FPeerDisconnects;
}

void TjxoWSConnection_Memory::ClearInputBuffer() {
  std::lock_guard<std::mutex> g(FLock);
  FInput.clear();
  FInputPos = 0;
}
