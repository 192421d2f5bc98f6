/*
 * Carries the connection's byte-level reads, writes, waits and disconnects over to an I/O handler,
 * and keeps the byte counters and the frame log in step with them. Each operation first takes its
 * own shared reference through Handler(), so replacing the handler on another thread cannot free
 * it in mid-call, and FHandlerLock is not held during I/O. Without a handler, reads and waits
 * report nothing while direct writes throw. Log methods find their target through the handler's
 * intercept and do nothing when it is of another type.
 */
#include "jxoWebSocket_Connection_Indy.h"

#include <algorithm>

#include "jxoWebSocket_LogFile.h"

namespace {
// Gives null for a missing handler, for one without an intercept and for an intercept of another
// class, so callers need a single test.
template <class T>
std::shared_ptr<T> InterceptAs(const std::shared_ptr<jxo::plat::IoHandler>& h) {
  return h && h->HasIntercept() ? std::dynamic_pointer_cast<T>(h->Intercept()) : nullptr;
}

std::string FrameLogText(TOpcode aOpCode, const std::string& aText) {
  return std::string("[") + jxoOpcodeName(aOpCode) + "] " + aText;
}
}  // namespace

void TjxoWSConnection_Indy::SetTCPConnection(std::shared_ptr<jxo::plat::IoHandler> aHandler) {
  // The addresses are read before the lock is taken, which then covers only the pointer's
  // exchange. A null handler detaches the connection and leaves the cached addresses as they were.
  if (aHandler)
    CacheBinding(aHandler->PeerIP(), aHandler->PeerPort(), aHandler->LocalIP(), aHandler->LocalPort(),
                 aHandler->Version() == jxo::plat::IpVersion::V6 ? ipV6 : ipV4);
  std::lock_guard g(FHandlerLock);
  FTCPConnection = std::move(aHandler);
}

std::shared_ptr<jxo::plat::IoHandler> TjxoWSConnection_Indy::Handler() {
  std::lock_guard g(FHandlerLock);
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

size_t TjxoWSConnection_Indy::TakeInput(TInputTake aTake, void* aContext) {
  auto h = Handler();
  if (!h) return 0;
  // The handler's TakeInput returns what is left, but the received-byte counter needs what was
  // used, so this wrapper notes the callback's result on the way through. If the callback uses 60
  // of 100 buffered bytes, 60 are counted and 40 returned. If it is not called, used stays 0.
  struct Counted {
    TInputTake take;
    void* context;
    size_t used = 0;
    static size_t Call(void* aSelf, const uint8_t* aData, size_t aSize) {
      auto* c = static_cast<Counted*>(aSelf);
      c->used = c->take(c->context, aData, aSize);
      return c->used;
    }
  } counted{aTake, aContext};
  const size_t left = h->TakeInput(&Counted::Call, &counted);
  AddRecBytes(int64_t(counted.used));
  return left;
}

void TjxoWSConnection_Indy::WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) {
  auto h = Handler();
  if (!h) throw TjxoWSException("Not connected");
  constexpr size_t kMost = 4;
  // Up to four pieces fit the array on the stack and need no allocation; a longer list goes to the
  // base class's version.
  if (aCount > kMost) return TjxoWSConnection_Abstract::WriteBytesV(aPieces, aCount);
  jxo::plat::IoPiece pieces[kMost];
  size_t total = 0;
  for (size_t i = 0; i < aCount; ++i) {
    pieces[i] = {aPieces[i].Data, aPieces[i].Size};
    total += aPieces[i].Size;
  }
  // The traffic log writes frames decoded, not their raw bytes.
  const bool logged = h->HasIntercept();
  if (logged) DisableLogSentData();
  // Turns raw logging on again even when WriteV throws; without it one failed write would silence
  // the log for the writes that follow.
  struct Restore {
    TjxoWSConnection_Indy* c;
    bool on;
    ~Restore() {
      if (on) c->EnableLogSentData();
    }
  } restore{this, logged};
  h->WriteV(pieces, aCount);
  // Reached only when WriteV returned, so a failed write adds nothing to the counter.
  AddSendBytes(int64_t(total));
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
  // The line break counts as two bytes: "Hello" adds 7.
  AddSendBytes(int64_t(aText.size() + 2));
}

// Raw logging stays off until WriteBufferClose, so each open needs its close, also when a write in
// between throws.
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
  // Without a handler nothing happens at all; the connection is not even marked as disconnected.
  if (!h) return;
  // Set Disconnected first: that frees the queued sends. The socket is shut
  // down rather than another thread's write buffer being touched; a blocked
  // writer wakes and fails.
  SetDisconnected(true);
  try {
    // The handler gets true only when the caller asked for it and the socket is already closed; an
    // open socket gets false whatever the argument.
    if (!aCallOnDisconnectIfClosed || h->Opened())
      h->Disconnect(false);
    else
      h->Disconnect(true);
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    // A graceful close is an expected outcome here and is swallowed unless
    // RaiseDisconnectExceptions is set. Other exceptions always pass.
    if (RaiseDisconnectExceptions) throw;
  }
}

void TjxoWSConnection_Indy::ClearInputBuffer() {
  // The bytes read here are thrown away and do not enter the received-byte counter.
  if (auto h = Handler()) h->ReadAvailable();
}

bool TjxoWSConnection_Indy::WaitForData(int aTimeOutMs) {
  auto h = Handler();
  if (!h) return false;
  // An engine that reads for the connection runs the next step when bytes
  // come; waiting for them here would only arm a time-out.
  if (h->Asynchronous()) return h->CheckForDataOnSource(-1);
  return h->CheckForDataOnSource(aTimeOutMs);
}

void TjxoWSConnection_Indy::WakeReader() {
  if (auto h = Handler()) h->WakeReader();
}

bool TjxoWSConnection_Indy::GetActive() {
  try {
    auto h = Handler();
    return h && h->Connected();
  } catch (...) {
    // A handler that throws when asked counts as not connected, so callers can test the state
    // without a try block of their own.
    return false;
  }
}

bool TjxoWSConnection_Indy::LogsReceivedFrames() {
  auto log = InterceptAs<TjxoWSIdLogFileServerConnection>(Handler());
  return log && log->UnMaskFrames;
}

void TjxoWSConnection_Indy::LogReceivedText(TOpcode aOpCode, std::string_view aText) {
  auto log = InterceptAs<TjxoWSIdLogFileServerConnection>(Handler());
  if (!log || !log->UnMaskFrames) return;
  log->LogRecvDecodedString(FrameLogText(aOpCode, std::string(aText)));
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
  // Turns the whole stream into text in memory, which is why the log and its UnMaskFrames are
  // tested first.
  log->LogSendDecodedString(FrameLogText(aOpCode, aStream.ToBytes()));
}

// SentData is a plain flag, not a count: one enable ends any number of disables.
void TjxoWSConnection_Indy::DisableLogSentData() {
  if (auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler())) log->SentData = false;
}

void TjxoWSConnection_Indy::EnableLogSentData() {
  if (auto log = InterceptAs<TjxoWSIdLogFileClient>(Handler())) log->SentData = true;
}
