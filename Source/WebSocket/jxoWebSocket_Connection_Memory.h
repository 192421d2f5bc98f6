#pragma once
// A WebSocket connection over in-memory buffers instead of a socket: bytes fed
// in are what the peer sent, bytes written collect for the caller to take.
// It runs the whole protocol engine without a network, which the tests, the
// benchmarks and the fuzz target rely on; FailReadAt / FailWriteAt make the
// Nth read or write fail like a broken transport.
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "jxoWebSocket_Classes.h"

class TjxoWSConnection_Memory : public TjxoWSConnection_Base_Indy {
 public:
  TjxoWSConnection_Memory();

  // Adds bytes to the input buffer.
  void Feed(const uint8_t* aData, size_t aSize);
  void Feed(std::string_view aBytes) { Feed(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()); }
  // Feeds aBytes aChunk bytes at a time, running ReadData after each piece.
  void FeedAndRead(std::string_view aBytes, size_t aChunk, bool aMaskRequired);
  // Everything written so far; the output is emptied.
  TBytes TakeOutput();
  size_t OutputSize();
  // Stops collecting output (benchmarks); bytes written are only counted.
  bool DiscardOutput = false;

  size_t GetInputBufferSize() override;
  size_t TakeInput(TInputTake aTake, void* aContext) override;
  size_t ReadBytes(uint8_t* aBuffer, size_t aCount) override;
  using TjxoWSConnection_Abstract::ReadBytes;
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  using TjxoWSConnection_Abstract::WriteBytes;
  void WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;
  bool HasTCPConnection() override { return FConnected.load(); }
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  void ClearInputBuffer() override;

  // 1-based count of the read or write call that raises; 0: none.
  int FailReadAt = 0;
  int FailWriteAt = 0;
  // Times the peer side was dropped.
  int PeerDisconnects() const { return FPeerDisconnects.load(); }

 private:
  std::mutex FLock;  // input and output, written by several threads in the concurrency tests
  TBytes FInput;
  size_t FInputPos = 0;
  TBytes FOutput;
  TBytes FPending;    // an open write buffer's bytes
  int FBufferDepth = 0;
  int FReads = 0, FWrites = 0;
  std::atomic<bool> FConnected{true};
  std::atomic<int> FPeerDisconnects{0};
};
