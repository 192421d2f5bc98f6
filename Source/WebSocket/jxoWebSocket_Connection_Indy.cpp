#include "jxoWebSocket_Connection_Indy.h"

#include "jxoWebSocket_LogFile.h"

namespace {
template <class T>
std::shared_ptr<T> InterceptAs(const std::shared_ptr<jxo::plat::IoHandler>& h) {
  return h ? std::dynamic_pointer_cast<T>(h->Intercept()) : nullptr;
}

std::string FrameLogText(TOpcode aOpCode, const std::string& aText) {
  return std::string("[") + jxoOpcodeName(aOpCode) + "] " + aText;
}
}  // namespace

void TjxoWSConnection_Indy::SetTCPConnection(std::shared_ptr<jxo::plat::IoHandler> aHandler) {
  if (aHandler)
    CacheBinding(aHandler->PeerIP(), aHandler->PeerPort(), aHandler->LocalIP(), aHandler->LocalPort(),
                 aHandler->Version() == jxo::plat::IpVersion::V6 ? ipV6 : ipV4);
  std::lock_guard<std::mutex> g(FHandlerLock);
  FTCPConnection = std::move(aHandler);
}

std::shared_ptr<jxo::plat::IoHandler> TjxoWSConnection_Indy::Handler() {
  std::lock_guard<std::mutex> g(FHandlerLock);
  return FTCPConnection;
}

std::shared_ptr<jxo::plat::IoHandler> TjxoWSConnection_Indy::TCPConnection() { return Handler(); }

size_t TjxoWSConnection_Indy::GetInputBufferSize() {
  auto h = Handler();
  return h ? h->InputBufferSize() : 0;
}

size_t TjxoWSConnection_Indy::ReadBytes(uint8_t* aBuffer, size_t aCount) {
  auto h = Handler();
  if (!h) return 0;
  const size_t n = h->ReadAvailable(aBuffer, aCount);
  AddRecBytes(int64_t(n));
  return n;
}

void TjxoWSConnection_Indy::WriteBytes(const uint8_t* aData, size_t aSize) {
  auto h = Handler();
  if (!h) throw TjxoWSException("Not connected");
  h->Write(aData, aSize);
  AddSendBytes(int64_t(aSize));
}

void TjxoWSConnection_Indy::WriteLn(std::string_view aText) {
  auto h = Handler();
  if (!h) throw TjxoWSException("Not connected");
  h->WriteLn(aText);
  AddSendBytes(int64_t(aText.size() + 2));
}

void TjxoWSConnection_Indy::WriteBufferOpen() {
  DisableLogSentData();
  if (auto h = Handler()) h->WriteBufferOpen();
}

void TjxoWSConnection_Indy::WriteBufferFlush() {
  if (auto h = Handler()) h->WriteBufferFlush();
}

void TjxoWSConnection_Indy::WriteBufferClose() {
  if (auto h = Handler()) h->WriteBufferClose();
  EnableLogSentData();
}

bool TjxoWSConnection_Indy::HasTCPConnection() { return Handler() != nullptr; }

void TjxoWSConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  auto h = Handler();
  if (!h) return;
  // Set Disconnected first: that frees the queued sends. The socket is shut
  // down rather than another thread's write buffer being touched; a blocked
  // writer wakes and fails.
  SetDisconnected(true);
  try {
    if (!aCallOnDisconnectIfClosed || h->Opened())
      h->Disconnect(false);
    else
      h->Disconnect(true);
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    if (RaiseDisconnectExceptions) throw;
  }
}

void TjxoWSConnection_Indy::ClearInputBuffer() {
  if (auto h = Handler()) h->ReadAvailable();
}

bool TjxoWSConnection_Indy::WaitForData(int aTimeOutMs) {
  auto h = Handler();
  return h && h->CheckForDataOnSource(aTimeOutMs);
}

bool TjxoWSConnection_Indy::GetActive() {
  try {
    auto h = Handler();
    return h && h->Connected();
  } catch (...) {
    return false;
  }
}

void TjxoWSConnection_Indy::LogReceivedFrame(TOpcode aOpCode, jxo::plat::Stream& aStream) {
  auto log = InterceptAs<TjxoWSIdLogFileServerConnection>(Handler());
  if (!log || !log->UnMaskFrames) return;
  log->LogRecvDecodedString(FrameLogText(aOpCode, aStream.ToBytes()));
}

void TjxoWSConnection_Indy::LogSentTextFrame(TOpcode aOpCode, const std::string& aText, bool aFragmented) {
  (void)aFragmented;
  auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler());
  if (!log || !log->UnMaskFrames) return;
  log->LogSendDecodedString(FrameLogText(aOpCode, aText));
}

void TjxoWSConnection_Indy::LogSentStreamFrame(TOpcode aOpCode, jxo::plat::Stream& aStream, bool aFragmented) {
  (void)aFragmented;
  auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler());
  if (!log || !log->UnMaskFrames) return;
  log->LogSendDecodedString(FrameLogText(aOpCode, aStream.ToBytes()));
}

void TjxoWSConnection_Indy::DisableLogSentData() {
  if (auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler())) log->SentData = false;
}

void TjxoWSConnection_Indy::EnableLogSentData() {
  if (auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler())) log->SentData = true;
}
