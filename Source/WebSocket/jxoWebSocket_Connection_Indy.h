#pragma once
// A WebSocket connection bound to one TCP connection: the byte-level
// operations of the engine over the connection's I/O handler, and the read
// loop's wait for more bytes.
#include <memory>
#include <string>

#include "jxoPlatform_Net.h"
#include "jxoWebSocket_Classes_SyncObjs.h"
#include "jxoWebSocket_Classes.h"

class TjxoWSConnection_Indy : public TjxoWSConnection_Base_Indy {
 public:
  // Binds the TCP connection (not owned beyond this reference) and reads its
  // addresses at once, so they stay readable after the socket is gone.
  void SetTCPConnection(std::shared_ptr<jxo::plat::IoHandler> aHandler);
  std::shared_ptr<jxo::plat::IoHandler> TCPConnection();

  size_t GetInputBufferSize() override;
  size_t TakeInput(TInputTake aTake, void* aContext) override;
  void WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) override;
  size_t ReadBytes(uint8_t* aBuffer, size_t aCount) override;
  using TjxoWSConnection_Abstract::ReadBytes;
  void WriteBytes(const uint8_t* aData, size_t aSize) override;
  using TjxoWSConnection_Abstract::WriteBytes;
  void WriteLn(std::string_view aText) override;
  void WriteBufferOpen() override;
  void WriteBufferFlush() override;
  void WriteBufferClose() override;

  bool HasTCPConnection() override;
  void DisconnectPeer(bool aCallOnDisconnectIfClosed) override;
  void ClearInputBuffer() override;
  bool WaitForData(int aTimeOutMs) override;
  void WakeReader() override;

  bool GetActive() override;

  // Frames in readable form, "[text] Hello", to a server connection's log
  // (received) or a client's log (sent), when their UnMaskFrames is on.
  bool LogsReceivedFrames() override;
  void LogReceivedText(TOpcode aOpCode, std::string_view aText) override;
  void LogSentTextFrame(TOpcode aOpCode, const std::string& aText, bool aFragmented) override;
  void LogSentStreamFrame(TOpcode aOpCode, jxo::plat::Stream& aStream, bool aFragmented) override;
  // Raw sent-data logging is off while a frame is written (the frame is logged decoded).
  virtual void DisableLogSentData();
  virtual void EnableLogSentData();

 private:
  std::shared_ptr<jxo::plat::IoHandler> Handler();
  TjxoLightLock FHandlerLock;
  std::shared_ptr<jxo::plat::IoHandler> FTCPConnection;
};
