/*
 * Carries messages both ways over one connection, as WebSocket frames, Hixie-76 text, plain TCP,
 * event streams or HTTP/2. ReadData picks the reader for the transport; an RFC 6455 frame passes
 * through header parsing, payload collection and FrameComplete before an event fires. Outgoing
 * data is sent at once or queued by level for DoWriteQueuedData. Data messages pass a
 * per-connection gate and then take the main lock, in that order, so frames of two messages do not
 * mix. FDoDisconnect lets the closing steps run once, and the first SetDisconnected(true) frees
 * the queues.
 */
#include "jxoWebSocket_Classes.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "jxoHTTP2_ServerConnection.h"
#include "jxoPlatform_CodePage.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Helpers.h"

namespace {

// Holds the connection's main lock for a scope.
class MainLock {
 public:
  // Scopes nest on one thread: WriteStreamFrame holds the lock while WriteFrame takes it again, so
  // the lock behind DoEnterCS has to be reentrant.
  explicit MainLock(TjxoSocketConnection_Base& c) : c_(c) { c_.DoEnterCS(); }
  ~MainLock() { c_.DoLeaveCS(); }
  MainLock(const MainLock&) = delete;
  MainLock& operator=(const MainLock&) = delete;

 private:
  TjxoSocketConnection_Base& c_;
};

// The bytes of a stream from position 0, without a copy when it is a memory stream.
struct StreamBytes {
  // For a memory stream, data points into the caller's stream and holds only while that stream
  // lives unchanged. Otherwise it points into this object's own copy, so the struct must not be
  // copied or moved: the new object would still point into the old one.
  explicit StreamBytes(jxo::plat::Stream& s) {
    if (auto* m = dynamic_cast<jxo::plat::MemoryStream*>(&s)) {
      data = m->Memory();
      size = size_t(m->Size());
    } else {
      copy = s.ToBytes();
      data = reinterpret_cast<const uint8_t*>(copy.data());
      size = copy.size();
    }
  }
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::string copy;
};

// Tells which codes may stand in a close frame. 1005, 1006 and 1015 are reserved for reporting
// locally and never travel, so 1000 and 4000 pass while 1005 and 2000 do not. DoClose sends an
// empty payload for a refused code.
bool IsSendableCloseCode(int aCode) {
  return (aCode >= 1000 && aCode <= 1003) || (aCode >= 1007 && aCode <= 1014) || (aCode >= 3000 && aCode <= 4999);
}

// Close codes accepted from the peer. 1012 to 1014 are registered codes that
// servers do send (service restart, try again later, bad gateway).
bool IsValidReceivedCloseCode(int aCode) { return IsSendableCloseCode(aCode); }

bool IsWebSocketTransport(TwsTransport t) { return t == trpRFC6455 || t == trpFlash || t == trpRFC8441; }

}  // namespace

// ---------------------------------------------------------------------------
// TjxoWSConnection

TjxoWSConnection::TjxoWSConnection() = default;

TjxoWSConnection::~TjxoWSConnection() = default;

const TjxoWSConnectionEvents& TjxoWSConnection::Events() const {
  static const TjxoWSConnectionEvents none;
  return FEvents ? *FEvents : none;
}

// Copy on write: when several connections share one block of handlers, the one that changes a
// handler first gets its own copy, and the others keep the block they had. References taken from
// Events() before that still point to the old block.
TjxoWSConnectionEvents& TjxoWSConnection::OwnEvents() {
  // Only this connection holds the block: it is changed where it is, as a
  // handler field would be (another handler of it may be running).
  if (!FEvents || FEvents.use_count() > 1)
    FEvents = FEvents ? std::make_shared<TjxoWSConnectionEvents>(*FEvents) : std::make_shared<TjxoWSConnectionEvents>();
  // Every block is made non-const, and no other holder can see this one.
  return const_cast<TjxoWSConnectionEvents&>(*FEvents);
}

void TjxoWSConnection::SetExtensionSet(std::unique_ptr<TjxoWSExtensionSet> aSet) {
  FExtensions.Reset(aSet ? std::move(aSet) : std::make_unique<TjxoWSExtensionSet>());
}

void TjxoWSConnection::ShareExtensions(std::shared_ptr<const TjxoWSExtensionSet> aSettings) {
  FExtensionSettings = std::move(aSettings);
  FExtensions.Reset();
}

// Makes the set on first use as a clone of the shared settings, so that what one connection
// negotiates and compresses does not touch another's. Code that only wants to know what is active
// calls ExtensionsInUse, which creates nothing.
TjxoWSExtensionSet& TjxoWSConnection::Extensions() {
  return FExtensions.Get([this] {
    return FExtensionSettings ? FExtensionSettings->Clone() : std::make_unique<TjxoWSExtensionSet>();
  });
}

TjxoWSExtensionSet& TjxoWSConnection::ExtensionsInUse() {
  // Stateless: shared by every connection without a set of its own.
  static TjxoWSExtensionSet none;
  TjxoWSExtensionSet* own = FExtensions.Peek();
  return own ? *own : none;
}

TjxoQueueList& TjxoWSConnection::QueueOf(TwsQueueMsgLevels aLevel) {
  switch (aLevel) {
    case qmLevel0: return Rare().QueueLevel0;
    case qmLevel1: return Rare().QueueLevel1;
    // Every other level, qmNone included, lands in the last queue.
    default: return Rare().QueueLevel2;
  }
}

namespace {
// Enqueue adds this size to FQueuedBytes and DoWriteQueuedData subtracts it, so it must give the
// same number both times; an item's text or stream must not change while it waits.
uint64_t QueuedSize(const TjxoQueueObject& aItem) {
  return aItem.Text.size() + (aItem.Stream() ? uint64_t(aItem.Stream()->Size()) : 0);
}
}  // namespace

void TjxoWSConnection::Enqueue(TwsQueueMsgLevels aLevel, TjxoQueueObjectPtr aItem) {
  // An ended connection sends nothing more; its queues were freed.
  if (Disconnected()) return;
  const uint64_t size = QueuedSize(*aItem);
  // fetch_add returns the old total, so old plus size is the total with this item, even when
  // several threads queue at once. With a limit of 100 and 90 bytes waiting, an item of 20 makes
  // 110: it is taken off again, the connection is ended and the caller gets an exception.
  if (FQueuedBytes.fetch_add(size) + size > MaxQueuedBytes) {
    FQueuedBytes -= size;
    DisconnectOnError();
    throw TjxoWSException("Send queue full: the peer does not read");
  }
  QueueOf(aLevel).Add(aItem);
  // The connection may have ended between the first test and Add, after ClearQueues had already
  // run. Looking again after adding makes sure that the item is freed by one side or the other.
  if (Disconnected()) QueueOf(aLevel).FreeObjects();
  WakeReader();
}

void TjxoWSConnection::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  const TwsQueueMsgLevels level = FQueueOptions.Text.Level;
  if (level == qmNone) {
    DoWriteData(aText, aSize, aStreaming);
    return;
  }
  auto item = std::make_shared<TjxoQueueObject>();
  item->OpCode = opText;
  item->Text = aText;
  item->Size = aSize;
  item->Streaming = aStreaming;
  Enqueue(level, std::move(item));
}

void TjxoWSConnection::WriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) {
  // Under compression a size-cut message goes out uncompressed (RSV1 clear,
  // which RFC 7692 allows): the caller's stream is never deflated in place and
  // no message is compressed twice. Whole messages are compressed once, by the
  // frame writer.
  const TwsQueueMsgLevels level = FQueueOptions.Binary.Level;
  if (level == qmNone) {
    DoWriteData(aStream, aSize, aStreaming);
    return;
  }
  auto item = std::make_shared<TjxoQueueObject>();
  item->OpCode = opBinary;
  item->SetStream(&aStream);
  item->Size = aSize;
  item->Streaming = aStreaming;
  Enqueue(level, std::move(item));
}

void TjxoWSConnection::QueuePing(const std::string& aText) {
  auto item = std::make_shared<TjxoQueueObject>();
  item->OpCode = opPing;
  item->Text = aText;
  Enqueue(FQueueOptions.Ping.Level, std::move(item));
}

void TjxoWSConnection::DoPing(const std::string& aText) {
  (void)aText;
  const TDateTime now = jxoNow();
  TDateTime none = 0;
  // Succeeds only while FirstPing is still 0, so later pings move LastPing and leave the first
  // time as it was.
  FirstPing.compare_exchange_strong(none, now);
  LastPing = now;
}

void TjxoWSConnection::Ping(const std::string& aText) {
  if (FQueueOptions.Ping.Level != qmNone)
    QueuePing(aText);
  else
    DoPing(aText);
}

// Sends the ping and waits until SetPong records the same text. The condition is tested before
// waiting, so a pong that arrives between the send and the wait still counts. The pong is handled
// by the thread that reads the connection, so a call from that thread would only block the answer
// it waits for.
bool TjxoWSConnection::Ping(const std::string& aText, int aTimeOut) {
  {
    // A pong left over from an earlier ping must not answer this one.
    std::lock_guard<std::mutex> g(Rare().ReplyLock);
    Rare().Pong.clear();
  }
  Ping(aText);
  // With no positive timeout the ping has been sent but nobody waits, so false does not mean that
  // the peer failed to answer.
  if (aTimeOut <= 0) return false;
  TRareState& r = Rare();
  std::unique_lock<std::mutex> g(r.ReplyLock);
  return r.ReplyCV.wait_for(g, std::chrono::milliseconds(aTimeOut), [&] { return r.Pong == aText; });
}

// Takes the next message recorded by SetMsgReceivedText as the reply, whatever it says. A counter
// is compared rather than the text, so a reply equal to the previous message is noticed: if the
// counter stood at 4 before the send, any other value ends the wait. An empty result means either
// a timeout or an empty message.
std::string TjxoWSConnection::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  // Made before the send, so the reply cannot pass unrecorded.
  TRareState& r = Rare();
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(r.ReplyLock);
    seq = r.MsgReceivedSeq;
  }
  WriteData(aText, 0, stmNone);
  if (aTimeOut <= 0) return {};
  std::unique_lock<std::mutex> g(r.ReplyLock);
  if (!r.ReplyCV.wait_for(g, std::chrono::milliseconds(aTimeOut), [&] { return r.MsgReceivedSeq != seq; }))
    return {};
  return r.MsgReceivedText;
}

void TjxoWSConnection::SetMsgReceivedText(const std::string& aText) {
  MsgReceived = aText;
  // Only a waiting WriteAndWaitData reads it, and that made the state first.
  TRareState* r = FRare.Peek();
  if (!r) return;
  {
    std::lock_guard<std::mutex> g(r->ReplyLock);
    r->MsgReceivedText = aText;
    ++r->MsgReceivedSeq;
  }
  r->ReplyCV.notify_all();
}

void TjxoWSConnection::SetPong(const std::string& aText) {
  TRareState& r = Rare();
  {
    std::lock_guard<std::mutex> g(r.ReplyLock);
    r.Pong = aText;
  }
  r.ReplyCV.notify_all();
}

std::string TjxoWSConnection::Pong() {
  TRareState* r = FRare.Peek();
  if (!r) return {};
  std::lock_guard<std::mutex> g(r->ReplyLock);
  return r->Pong;
}

// The code is atomic and can be read without a lock; the reason is a string and needs ReplyLock,
// which CloseReason takes as well.
void TjxoWSConnection::SetCloseInfo(int aCode, const std::string& aReason) {
  FCloseCode.store(aCode);
  TRareState& r = Rare();
  std::lock_guard<std::mutex> g(r.ReplyLock);
  r.CloseReason = aReason;
}

std::string TjxoWSConnection::CloseReason() {
  TRareState* r = FRare.Peek();
  if (!r) return {};
  std::lock_guard<std::mutex> g(r->ReplyLock);
  return r->CloseReason;
}

// Adds the names not yet subscribed and fires OnSubscription for each of these. Because every name
// is added before the next is looked up, one that appears twice in the list is found the second
// time and fires once.
void TjxoWSConnection::DoSubscribe(const std::string& aChannels) {
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aChannels);
  std::vector<std::string> added;
  auto& subscriptions = Rare().Subscriptions;
  DoEnterCS(0);
  for (const auto& n : names)
    if (subscriptions.IndexOf(n) < 0) {
      subscriptions.Add(n);
      added.push_back(n);
      LastSubscription = n;
    }
  DoLeaveCS(0);
  // The events run after the lock is released, from a private list, so a slow handler does not
  // hold up other threads that need the connection's lock.
  for (const auto& n : added) {
    if (const auto& e = OnSubscription()) e(this, n);
  }
}

void TjxoWSConnection::DoUnSubscribe(const std::string& aChannels) {
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aChannels);
  std::vector<std::string> removed;
  TRareState* r = FRare.Peek();
  if (!r) return;
  DoEnterCS(0);
  for (const auto& n : names) {
    const int i = r->Subscriptions.IndexOf(n);
    if (i >= 0) {
      r->Subscriptions.Delete(size_t(i));
      removed.push_back(n);
      LastUnSubscription = n;
    }
  }
  DoLeaveCS(0);
  for (const auto& n : removed) {
    if (const auto& e = OnUnSubscription()) e(this, n);
  }
}

// An empty channel counts as subscribed for every connection, even one that never subscribed to
// anything. With several names, one match is enough.
bool TjxoWSConnection::Subscribed(const std::string& aChannel) {
  if (aChannel.empty()) return true;
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aChannel);
  TRareState* r = FRare.Peek();
  if (!r) return false;
  DoEnterCS(0);
  bool found = false;
  for (const auto& n : names)
    if (r->Subscriptions.IndexOf(n) >= 0) {
      found = true;
      break;
    }
  DoLeaveCS(0);
  return found;
}

std::vector<std::string> TjxoWSConnection::Subscriptions() {
  TRareState* r = FRare.Peek();
  if (!r) return {};
  DoEnterCS(0);
  std::vector<std::string> copy = r->Subscriptions.Items();
  DoLeaveCS(0);
  return copy;
}

void TjxoWSConnection::DoMessage(const std::string& aText) {
  if (const auto& e = OnMessage()) e(this, aText);
}

void TjxoWSConnection::DoBinary(jxo::plat::MemoryStream& aStream) {
  if (const auto& e = OnBinary()) e(this, aStream);
}

void TjxoWSConnection::DoFragmented(jxo::plat::MemoryStream& aStream, TOpcode aOpCode, bool aContinuation) {
  if (const auto& e = OnFragmented()) e(this, aStream, aOpCode, aContinuation);
}

void TjxoWSConnection::ClearQueues() {
  if (TRareState* r = FRare.Peek()) {
    r->QueueLevel2.FreeObjects();
    r->QueueLevel1.FreeObjects();
    r->QueueLevel0.FreeObjects();
  }
  FQueuedBytes = 0;
}

void TjxoWSConnection::SetDisconnected(bool aValue) {
  // Read before the base class changes the flag, so only the change to disconnected clears the
  // queues. The flag must be set before clearing: Enqueue adds first and tests the flag
  // afterwards, so an item that arrives after ClearQueues is freed there.
  const bool first = aValue && !Disconnected();
  TjxoTCPConnection::SetDisconnected(aValue);
  if (first) ClearQueues();
}

size_t TjxoWSConnection::QueuedCount() {
  TRareState* r = FRare.Peek();
  return r ? size_t(r->QueueLevel0.ListCount() + r->QueueLevel1.ListCount() + r->QueueLevel2.ListCount()) : 0;
}

// Sends what is waiting, all of level 0 before level 1 and that before level 2. The levels are
// walked once per call, so an item queued at level 0 while level 1 is being sent goes out in the
// next pass.
void TjxoWSConnection::DoWriteQueuedData() {
  if (!FRare.Peek()) return;  // nothing was ever queued
  for (TwsQueueMsgLevels level : {qmLevel0, qmLevel1, qmLevel2}) {
    if (!Enabled || Disconnected()) return;
    TjxoQueueList& list = QueueOf(level);
    if (list.IsEmpty()) continue;
    // Take the items out under the list's lock; what is queued meanwhile waits for the next pass.
    std::vector<TjxoQueueObjectPtr> items;
    // The swap empties the queue in one step and keeps the list's lock short; the sends below may
    // block for long, and other threads can go on queueing meanwhile.
    items.swap(list.LockList());
    list.UnlockList();
    for (auto& item : items) {
      if (Disconnected()) return;
      switch (item->OpCode) {
        case opText: DoWriteData(item->Text, item->Size, item->Streaming); break;
        case opBinary: DoWriteData(*item->Stream(), item->Size, item->Streaming); break;
        case opPing: DoPing(item->Text); break;
        default: break;
      }
      // Subtracted only after the write, so a message stuck in a slow send still counts against
      // MaxQueuedBytes. The size has to be taken before reset drops the item.
      FQueuedBytes -= QueuedSize(*item);
      item.reset();
    }
  }
}

// ---------------------------------------------------------------------------
// TjxoWSConnection_Abstract

size_t TjxoWSConnection_Abstract::ReadBytes(TBytes& aBuffer, int64_t aCount) {
  // Appends to aBuffer at most what is already buffered; a negative aCount sets no further limit.
  // With 300 bytes waiting and aCount 100, the buffer grows by 100 and is then cut back to the
  // number really read.
  size_t want = GetInputBufferSize();
  if (aCount >= 0) want = std::min<size_t>(want, size_t(aCount));
  const size_t old = aBuffer.size();
  aBuffer.resize(old + want);
  const size_t got = ReadBytes(aBuffer.data() + old, want);
  aBuffer.resize(old + got);
  return got;
}

// Opens the write buffer around the pieces so that they are flushed together. If a write fails,
// the buffer is still closed, and an error from that closing is dropped so the caller gets the
// first exception, which names the real cause.
void TjxoWSConnection_Abstract::WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) {
  WriteBufferOpen();
  try {
    for (size_t i = 0; i < aCount; ++i) WriteBytes(aPieces[i].Data, aPieces[i].Size);
    WriteBufferFlush();
  } catch (...) {
    try {
      WriteBufferClose();
    } catch (...) {
    }
    throw;
  }
  WriteBufferClose();
}

void TjxoWSConnection_Abstract::WriteLn(std::string_view aText) {
  std::string line(aText);
  line += "\r\n";
  WriteBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

// ---------------------------------------------------------------------------
// TjxoWSMsg

void TjxoWSMsg::Clear() {
  FStream.reset();
  // Swapping with an empty string gives the memory back, where clear() would usually keep the
  // capacity of the largest text on an idle connection.
  std::string().swap(FTextData);
  FText = false;
  FContinuation = false;
  FFragmented = false;
  FMaskIndex = 0;
  FOpCode = opNone;
  FPayLoad = pa7bits;
  FPayLoadLength = 0;
  FPLState = 0;
  FReadBuffer.clear();
  FReadMasked = false;
  FState = 0;
  FCompressed = false;
  FIncomplete = false;
  FUTF8.Reset();
  FFrameCompressed = false;
  FFrameStart = 0;
}

jxo::plat::MemoryStream& TjxoWSMsg::GetStream() {
  // The stream's type is settled at first use from FOpCode, so the opcode has to be set before the
  // first call for a message.
  if (!FStream) {
    if (FOpCode == opBinary)
      FStream = std::make_unique<jxo::plat::MemoryStream>();
    else
      FStream = std::make_unique<TjxoStringStream>();
  }
  return *FStream;
}

uint64_t TjxoWSMsg::HeldSize() const {
  return FTextData.size() + (FStream ? uint64_t(FStream->Size()) : 0);
}

void TjxoWSMsg::Reserve(size_t aSize) {
  if (FText)
    FTextData.reserve(aSize);
  else
    GetStream().Reserve(aSize);
}

// Makes room for aSize more bytes and returns where they start: with 10 bytes held, Extend(5)
// grows the message to 15 and points at offset 10. The pointer holds only until the message grows
// again, since growing may move the memory.
uint8_t* TjxoWSMsg::Extend(size_t aSize) {
  if (FText) {
    const size_t old = FTextData.size();
    FTextData.resize(old + aSize);
    return reinterpret_cast<uint8_t*>(FTextData.data()) + old;
  }
  auto& s = GetStream();
  const size_t old = size_t(s.Size());
  s.SetSize(int64_t(old + aSize));
  return s.Memory() + old;
}

std::string TjxoWSMsg::TakeText() {
  // Moved out before Clear, which resets the text together with the rest of the message.
  std::string text = std::move(FTextData);
  Clear();
  return text;
}

// ---------------------------------------------------------------------------
// TjxoWSConnection_Base_Indy: reading

TjxoWSConnection_Base_Indy::TjxoWSConnection_Base_Indy() = default;

TjxoWSConnection_Base_Indy::~TjxoWSConnection_Base_Indy() = default;

TjxoWSMsg* TjxoWSConnection_Base_Indy::CurrentMsg() {
  if (Disconnected() || Freed()) return nullptr;
  if (!FWSMSG) FWSMSG = DataMsg();
  return FWSMSG;
}

// Made on first use, on the reading thread: an idle connection holds neither.
TjxoWSMsg* TjxoWSConnection_Base_Indy::DataMsg() {
  if (!FWSMessage) FWSMessage = std::make_unique<TjxoWSMsg>();
  return FWSMessage.get();
}

TjxoWSMsg* TjxoWSConnection_Base_Indy::ControlMsg() {
  if (!FWSControlCode) FWSControlCode = std::make_unique<TjxoWSMsg>();
  return FWSControlCode.get();
}

uint64_t TjxoWSConnection_Base_Indy::GetPayLoadLength() {
  // Any thread may ask: it reads what the reader made and makes nothing.
  TjxoWSMsg* m = Disconnected() || Freed() ? nullptr : FWSMSG;
  return m ? m->FPayLoadLength : 0;
}

size_t TjxoWSConnection_Base_Indy::PendingPings() {
  TSendState* s = FSend.Peek();
  if (!s) return 0;
  std::lock_guard<std::mutex> g(s->PingLock);
  return s->QueuePingList.size();
}

// Ends the connection with the given close code. With RaiseDisconnectExceptions set, DoDisconnect
// throws a non-empty message after closing, so a caller may or may not get control back; one that
// continues must test the state before it delivers anything.
void TjxoWSConnection_Base_Indy::ProtocolError(const std::string& aMessage, int aCloseCode) {
  MsgError = aMessage;
  DoDisconnect(aMessage, aCloseCode);
}

void TjxoWSConnection_Base_Indy::ReadData(bool aMaskRequired) {
  // Until the handshake has enabled the connection, input belongs to DoHandshake. Frames that
  // arrive right behind it are left for the next call, and a Hixie-76 reader starts between
  // frames.
  if (!Enabled) {
    DoHandshake();
    FHixieState = 0;
    return;
  }
  while (HasTCPConnection() && GetInputBufferSize() > 0 && !Disconnected() && !MustDisconnect()) {
    switch (Transport()) {
      case trpTCP: ReadFrameTCP(); break;
      case trpRFC8441: ReadFrameRFC8441(); break;
      case trpHTTP2: ReadHTTP2Frames(); break;
      default:
        if (Specification == spHixie76)
          ReadFrameHixie76();
        else
          ReadFrameRFC6455(aMaskRequired);
    }
    if (!Disconnected() && HasTCPConnection() && GetInputBufferSize() == 0) WaitForData(ReadTimeOut);
  }
  AfterReadData();
}

void TjxoWSConnection_Base_Indy::ReadFrameRFC6455(bool aMaskRequired) {
  // Frame by frame, each parsed straight from the input buffer; what parsing
  // finds is acted on once the buffer's guard is released.
  for (;;) {
    if (!CurrentMsg()) return;
    // Renewed for every pass, so that the outcome of the previous frame is not acted on a second
    // time.
    FParse = TParseState{aMaskRequired};
    const size_t left = TakeInput(&ParseInputThunk, this);
    switch (FParse.Outcome) {
      case TParseOutcome::More: return;
      case TParseOutcome::Error: return ProtocolError(FParse.Error, FParse.Code);
      case TParseOutcome::Drop: return SetDisconnected(true);
      case TParseOutcome::Frame:
        FrameComplete();
        if (left == 0 || Disconnected()) return;
        break;
    }
  }
}

size_t TjxoWSConnection_Base_Indy::ParseInputThunk(void* aSelf, const uint8_t* aData, size_t aSize) {
  return static_cast<TjxoWSConnection_Base_Indy*>(aSelf)->ParseInput(aData, aSize);
}

// Returns how many bytes it used. FState 0 means that a header is due, 1 that the payload is still
// arriving. With a 6-byte header, 10 payload bytes and 12 bytes in the buffer, the header uses 6,
// the payload takes min(10, 6) = 6, and 12 is returned; FPayLoadLength stays at 4 for the next
// call.
size_t TjxoWSConnection_Base_Indy::ParseInput(const uint8_t* aData, size_t aSize) {
  size_t used = 0;
  if (FWSMSG->FState == 0) {
    TjxoWSFrameHeader h;
    if (!TakeHeader(aData, aSize, h, used) || !BeginFrame(h)) return used;
  }
  const size_t n = size_t(std::min<uint64_t>(FWSMSG->FPayLoadLength, aSize - used));
  if (n > 0) TakePayload(aData + used, n);
  return used + n;
}

// Parses straight from the input when the header is all there and keeps a partial one in
// FHeaderPart. If 4 bytes of a 6-byte header come first, all 4 are held and used. Next time new
// bytes are added behind them, the parser reports 6, and only 6 - 4 = 2 of the new bytes count as
// used; the others copied along are payload and are read again from the input.
bool TjxoWSConnection_Base_Indy::TakeHeader(const uint8_t* aData, size_t aSize, TjxoWSFrameHeader& aHeader,
                                            size_t& aUsed) {
  if (FHeaderHeld == 0) {
    aUsed = jxoWSParseFrameHeader(aData, aSize, aHeader);
    if (aUsed > 0) return true;
  }
  // A header is at most kjxoWSMaxHeaderSize bytes, so what is held never overflows.
  const size_t take = std::min(aSize, kjxoWSMaxHeaderSize - FHeaderHeld);
  std::memcpy(FHeaderPart + FHeaderHeld, aData, take);
  const size_t whole = jxoWSParseFrameHeader(FHeaderPart, FHeaderHeld + take, aHeader);
  if (whole == 0) {
    FHeaderHeld += take;
    aUsed = take;
    return false;
  }
  aUsed = whole - FHeaderHeld;
  FHeaderHeld = 0;
  return true;
}

// Only notes the error, because parsing runs inside TakeInput; ReadFrameRFC6455 closes the
// connection once that has returned. The result is false so that callers can return it directly
// and stop parsing.
bool TjxoWSConnection_Base_Indy::ParseFailed(const char* aText, int aCode) {
  FParse.Outcome = TParseOutcome::Error;
  FParse.Error = aText;
  FParse.Code = aCode;
  return false;
}

bool TjxoWSConnection_Base_Indy::FrameDone(TParseOutcome aOutcome) {
  FParse.Outcome = aOutcome;
  return false;
}

bool TjxoWSConnection_Base_Indy::SelectFrameMessage(uint8_t aOpCode) {
  // Data and control frames collect in separate messages, because a control frame may come between
  // the fragments of a data message. For a text part, a ping and a continuation, FWSMSG goes from
  // data to control and back, and the data message keeps its opcode and bytes.
  TjxoWSMsg* data = DataMsg();
  switch (aOpCode) {
    case 0x0:
      FWSMSG = data;
      // Clear sets opNone when a message is delivered, so opNone here means that no message is
      // open for this frame to continue.
      if (data->FOpCode == opNone) return ParseFailed("Unfragmented message after continuation frame with FIN", 1002);
      data->FContinuation = true;
      return true;
    case 0x1:
    case 0x2:
      if (data->FFragmented)
        return ParseFailed(aOpCode == 0x1 ? "OpCode error, received opText after Continuation not finished"
                                          : "OpCode error, received opBinary after Continuation not finished",
                           1002);
      data->FOpCode = TOpcode(aOpCode);
      data->FContinuation = false;
      FWSMSG = data;
      return true;
    case 0x8:
    case 0x9:
    case 0xA: {
      TjxoWSMsg* control = ControlMsg();
      control->FOpCode = TOpcode(aOpCode);
      control->FContinuation = false;
      FWSMSG = control;
      return true;
    }
    default:
      return ParseFailed("Invalid Control OptCode", 1002);
  }
}

bool TjxoWSConnection_Base_Indy::BeginFrame(const TjxoWSFrameHeader& aHeader) {
  // Every frame header resets the code. A close frame with an empty payload therefore leaves 0,
  // and one with at least two bytes gets its code from HandleClosePayload.
  FCloseCode.store(0);
  const uint8_t op = aHeader.OpCode();
  if (!SelectFrameMessage(op)) return false;
  TjxoWSMsg* msg = FWSMSG;
  msg->FFragmented = !aHeader.Fin();
  const bool perFrame = ExtensionsInUse().FrameCompression();
  if (const uint8_t rsv = aHeader.Rsv()) {
    // RSV1 marks a compressed message and belongs on its first frame only
    // (on any data frame when each frame is compressed on its own); RSV2
    // and RSV3 have no meaning here.
    if (!ExtensionsInUse().ExtensionNegotiated()) return ParseFailed("Invalid value of RSV while no Extension Negotiated", 1002);
    // Of the reserved bits 0x40 is RSV1, and 0x30 covers RSV2 and RSV3. On a first text frame 0x40
    // passes, while 0x60 is refused because 0x60 & 0x30 gives 0x20.
    if ((rsv & 0x30) || (op == 0x0 && !perFrame) || IsControlOpCode(msg->FOpCode))
      return ParseFailed("Invalid value of RSV", 1002);
  }
  if (op <= 0x2) {
    StartDataFrame(*msg, aHeader.First, op == 0x0, perFrame);
    // An uncompressed text that is delivered whole is collected as text, so
    // it reaches the event without another copy.
    if (op == 0x1) msg->FText = !msg->FCompressed && FragmentedMessages == frgOnlyBuffer;
  }
  if (msg->FFragmented && IsControlOpCode(msg->FOpCode))
    return ParseFailed("Control Message must not be fragmented", 1002);
  msg->FReadMasked = aHeader.Masked;
  if (!aHeader.Masked && FParse.MaskRequired) return ParseFailed("Message is not masked", 1002);
  if (aHeader.LengthCode >= 126 && IsControlOpCode(msg->FOpCode))
    return ParseFailed("Control frames are only allowed to have payload up to and including 125 octets", 1002);
  // RFC 6455 requires the top bit of a 64-bit length to be 0.
  if (aHeader.LengthCode == 127 && (aHeader.Length >> 63)) return ParseFailed("Invalid payload length", 1002);
  msg->FPayLoad = aHeader.LengthCode < 126 ? pa7bits : aHeader.LengthCode == 126 ? pa16bits : pa64bits;
  msg->FPayLoadLength = aHeader.Length;
  std::memcpy(msg->Mask, aHeader.Key, 4);
  msg->FMaskIndex = 0;
  // Must come before StartPayload, which drops the connection for an unmasked length of 0. A short
  // empty frame, such as a ping with the bytes 0x89 0x00, is complete with its header. An empty
  // masked frame also completes, but in StartPayload.
  if (aHeader.LengthCode < 126 && !aHeader.Masked && aHeader.Length == 0) return FrameDone(TParseOutcome::Frame);
  return StartPayload();
}

bool TjxoWSConnection_Base_Indy::StartPayload() {
  TjxoWSMsg* msg = FWSMSG;
  // Refuse before any byte is stored: what the peer announces counts, with
  // what the message already holds.
  const uint64_t held = msg->HeldSize();
  // The first test stops a huge length before it is added to anything; the second counts the
  // fragments already collected. With a limit of 1000 and 700 bytes held, a frame announcing 400
  // is refused with 1009 before its payload is stored.
  if (msg->FPayLoadLength > MaxMessageSize || held + msg->FPayLoadLength > MaxMessageSize)
    return ParseFailed("Message too big", 1009);
  // An unmasked extended length of 0 leaves nothing for the payload step to
  // read: the connection ends there, without a close frame.
  if (!msg->FReadMasked && msg->FPayLoadLength == 0) return FrameDone(TParseOutcome::Drop);
  if (msg->FPayLoadLength == 0) return FrameDone(TParseOutcome::Frame);
  // A message's first frame sizes its buffer once (the length is within the
  // limit); growing it piece by piece would copy it again and again.
  constexpr uint64_t kMostReserved = 64ull << 20;
  // The reservation stops at 64 MiB (64 << 20 bytes), so an announced length alone claims no more
  // than that; a larger message grows as its bytes arrive. Later fragments find held above 0 and
  // skip this.
  if (held == 0 && !IsControlOpCode(msg->FOpCode)) msg->Reserve(size_t(std::min(msg->FPayLoadLength, kMostReserved)));
  msg->FState = 1;
  return true;
}

// Stores one piece of payload, unmasking it during the copy. FMaskIndex carries the place in the
// 4-byte key from piece to piece: after a first piece of 6 bytes the next one goes on with key
// byte 2. The UTF-8 check comes after the copy because it needs the unmasked bytes.
void TjxoWSConnection_Base_Indy::TakePayload(const uint8_t* aData, size_t aSize) {
  TjxoWSMsg* msg = FWSMSG;
  uint8_t* dst = msg->Extend(aSize);
  if (msg->FReadMasked)
    msg->FMaskIndex = int(jxoWSMaskCopy(dst, aData, aSize, msg->Mask, size_t(msg->FMaskIndex)));
  else
    std::memcpy(dst, aData, aSize);
  if (!PayloadPieceValid(*msg, dst, aSize)) {
    ParseFailed("Invalid UTF8 message", 1007);
    return;
  }
  msg->FPayLoadLength -= aSize;
  if (msg->FPayLoadLength == 0) FrameDone(TParseOutcome::Frame);
}

// Checks text as it arrives, so bad bytes end the connection before the whole message is in. FUTF8
// remembers a character split between two pieces. Compressed text cannot be judged yet and passes
// here; it is checked after inflating, when the whole message is decoded.
bool TjxoWSConnection_Base_Indy::PayloadPieceValid(TjxoWSMsg& aMsg, const uint8_t* aData, size_t aSize) {
  if (!ValidateUTF8 || aMsg.FOpCode != opText || aMsg.FCompressed) return true;
  return aMsg.FUTF8.Feed(aData, aSize);
}

void TjxoWSConnection_Base_Indy::StartDataFrame(TjxoWSMsg& aMsg, uint8_t aByte, bool aContinuation, bool aPerFrame) {
  // A message's first frame says whether the message is compressed; frames
  // compressed on their own each say it for themselves, and their message
  // counts as compressed, so that its text is checked once inflated.
  const bool rsv1 = aContinuation && !aPerFrame ? aMsg.FCompressed : ExtensionsInUse().DecodeHeader(aByte);
  if (!aContinuation) aMsg.FCompressed = rsv1 || aPerFrame;
  aMsg.FFrameCompressed = rsv1;
  // Remembers where this frame's bytes begin, since earlier frames of the message are already in
  // the stream. If they inflated to 500 bytes, the new compressed bytes start at offset 500, and
  // InflateFrame touches only what lies behind it.
  aMsg.FFrameStart = aMsg.HasStream() ? uint64_t(aMsg.GetStream().Size()) : 0;
}

void TjxoWSConnection_Base_Indy::InflateFrame() {
  TjxoWSMsg* msg = FWSMSG;
  auto& s = msg->GetStream();
  const size_t start = size_t(msg->FFrameStart);
  jxo::plat::MemoryStream in;
  // The compressed bytes must leave the stream before the output goes in. A frame that starts at 0
  // hands over the whole stream without a copy. With 500 finished bytes followed by 80 compressed
  // ones, the 80 are copied out and the stream is cut back to 500.
  if (start == 0) {
    in = std::move(s);
    s.Clear();
  } else {
    in.WriteBuffer(s.Memory() + start, size_t(s.Size()) - start);
    s.SetSize(int64_t(start));
  }
  // Tells the extension that its compressed data ends here: at the message's final frame, or at
  // each frame when frames are compressed on their own.
  const bool last = !msg->FFragmented || ExtensionsInUse().FrameCompression();
  bool ok;
  try {
    ok = ExtensionsInUse().ReadFrame(in.Memory(), size_t(in.Size()), last, s, MaxMessageSize);
  } catch (const std::exception& e) {
    throw TjxoWSException(std::string("Error Inflating Frame: ") + e.what());
  }
  // Inflating stops at the limit: nothing larger is ever held.
  if (!ok) ProtocolError("Message too big", 1009);
}

// Acts on a finished frame in a fixed order: parser state, close payload, inflating, then
// delivery. The state goes back to waiting for a header first, so an exception from a later step
// does not leave the parser in the middle of a frame.
void TjxoWSConnection_Base_Indy::FrameComplete() {
  TjxoWSMsg* msg = FWSMSG;
  msg->FState = 0;
  msg->FPLState = 0;
  msg->FPayLoadLength = 0;
  if (msg->FOpCode == opClose) {
    HandleClosePayload();
    // Both flags set means that the closing steps have begun, for instance through ProtocolError;
    // nothing of this frame is delivered after that.
    if (Disconnected() && FDoDisconnect) return;
  }
  if (msg->FFrameCompressed) {
    msg->FFrameCompressed = false;
    InflateFrame();
    if (Disconnected() && FDoDisconnect) return;
  }
  if (HasTCPConnection()) DoFrameReceived();
}

void TjxoWSConnection_Base_Indy::HandleClosePayload() {
  TjxoWSMsg* msg = FWSMSG;
  const size_t size = msg->HasStream() ? size_t(msg->GetStream().Size()) : 0;
  if (size == 0) return;
  if (size == 1) return ProtocolError("Invalid Payload length for close code", 1002);
  const uint8_t* p = msg->GetStream().Memory();
  // The code is sent high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
  const int code = (p[0] << 8) | p[1];
  std::string reason;
  if (size > 2) {
    jxo::plat::MemoryStream r;
    r.WriteBuffer(p + 2, size - 2);
    DecodeUTF8(r, reason);
    if (Disconnected() && FDoDisconnect) return;
  }
  // Stored before the code is judged, so the application can read what the peer sent even when it
  // is refused.
  SetCloseInfo(code, reason);
  // The code is judged whether or not a reason follows.
  if (!IsValidReceivedCloseCode(code)) return ProtocolError("Invalid close code", 1002);
  // The payload has been read; the message itself carries no data further on.
  msg->TakeStream();
}

void TjxoWSConnection_Base_Indy::DoFrameReceived() {
  TjxoWSMsg* msg = FWSMSG;
  if (!msg) return;
  switch (msg->FOpCode) {
    case opText:
    case opBinary:
      // FragmentedMessages decides what a message in several frames looks like to the application.
      // A text in three frames gives one message event with frgOnlyBuffer, three fragment events
      // with frgOnlyFragmented, and three fragment events followed by one message event with
      // frgAll.
      switch (FragmentedMessages) {
        case frgOnlyBuffer:
          if (!msg->FFragmented)
            DoMessageReceived();
          else if (msg->FOpCode == opBinary)
            DoFragmentReceived();
          break;
        case frgOnlyFragmented:
          DoFragmentReceived();
          break;
        case frgAll: {
          const bool last = !msg->FFragmented;
          DoFragmentReceived();
          if (last) DoMessageReceived();
          break;
        }
      }
      break;
    default:
      DoMessageReceived();
  }
}

void TjxoWSConnection_Base_Indy::DoFragmentReceived() {
  TjxoWSMsg* msg = FWSMSG;
  msg->FState = 0;
  msg->FPLState = 0;
  if (FragmentedMessages == frgOnlyBuffer) return;
  auto& s = msg->GetStream();
  s.SetPosition(0);
  // Copied now, because the Clear below resets both fields before the event runs.
  const TOpcode op = msg->FOpCode;
  const bool more = msg->FFragmented;
  if (FragmentedMessages == frgOnlyFragmented) {
    // Each event carries one frame; the last one ends the message.
    auto frame = msg->TakeStream();
    // Only the last frame clears the message. Until then its opcode stays, so the next
    // continuation frame still finds an open message and collects into a new stream.
    if (!more) msg->Clear();
    DoFragmented(*frame, op, more);
  } else {
    // With frgAll the event gets the message's own stream with everything collected so far: after
    // frames of 10 and 20 bytes the second event sees 30. A handler that changes it changes the
    // message delivered at the end.
    DoFragmented(s, op, more);
  }
}

void TjxoWSConnection_Base_Indy::DoMessageReceived() {
  TjxoWSMsg* msg = FWSMSG;
  if (!msg) return;
  if (msg->FText) return DeliverText(msg->TakeText());
  const TOpcode op = msg->FOpCode;
  // Called for its effect only: an empty message has no stream yet, and TakeStream would leave
  // nothing to read below.
  msg->GetStream();
  std::unique_ptr<jxo::plat::MemoryStream> s = msg->TakeStream();
  // Cleared before any event runs, so the next frame starts with a fresh message even when a
  // handler throws.
  msg->Clear();
  s->SetPosition(0);
  LogReceivedFrame(op, *s);
  switch (op) {
    case opText: {
      std::string text;
      DecodeUTF8(*s, text);
      DoMessage(text);
      break;
    }
    case opBinary:
      // The message becomes the connection's received binary as it is.
      MsgBinaryReceived() = std::move(*s);
      DoBinary(MsgBinaryReceived());
      break;
    case opClose:
      AnswerClose();
      break;
    case opPing:
      if (!Disconnected()) WriteStreamFrame(*s, opPong, false);
      break;
    case opPong:
      HandlePong(*s);
      break;
    default:
      break;
  }
}

// Checks the collected text as a whole, which also catches a character cut off at the very end,
// where the check by pieces still expects more bytes. With ValidateUTF8 off, invalid text is
// delivered in its sanitized form and the connection goes on.
void TjxoWSConnection_Base_Indy::DeliverText(std::string aText) {
  LogReceivedText(opText, aText);
  const bool valid = jxoIsValidUTF8(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  // Invalid bytes never travel on as UTF-8 text; valid text is moved, not copied.
  MsgReceived = valid ? std::move(aText)
                      : jxoUTF8Sanitize(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  if (!valid && ValidateUTF8) ProtocolError("Invalid UTF8 message", 1007);
  DoMessage(MsgReceived);
}

void TjxoWSConnection_Base_Indy::AnswerClose() {
  // A close from the peer is always answered, whatever CleanDisconnect says;
  // the reply carries 1000, the peer's code stays in CloseCode.
  FAnswerClose = true;
  DoDisconnect("", 1000);
}

void TjxoWSConnection_Base_Indy::HandlePong(jxo::plat::MemoryStream& aStream) {
  LastPong = jxoNow();
  const std::string text(reinterpret_cast<const char*>(aStream.Memory()), size_t(aStream.Size()));
  bool matched = false;
  {
    TSendState& s = Send();
    std::lock_guard<std::mutex> g(s.PingLock);
    // DoPing appends, so the oldest ping stands first and the search finds the older of two with
    // the same text. If a, b and c are waiting, a pong for b removes a and b and leaves c.
    auto it = std::find_if(s.QueuePingList.begin(), s.QueuePingList.end(),
                           [&](const TjxoPing& p) { return p.FText == text; });
    if (it != s.QueuePingList.end()) {
      // A pong answers its ping and every older one (a peer may answer only the latest).
      s.QueuePingList.erase(s.QueuePingList.begin(), it + 1);
      matched = true;
    }
  }
  // An unsolicited or unmatched pong is allowed (RFC 6455 5.5.3): it only counts as a sign of life.
  if (matched) SetPong(text);
}

bool TjxoWSConnection_Base_Indy::IsValidUTF8(jxo::plat::MemoryStream& aStream) {
  if (!ValidateUTF8 || aStream.Size() == 0) return true;
  return jxoIsValidUTF8(aStream.Memory(), size_t(aStream.Size()));
}

void TjxoWSConnection_Base_Indy::LogReceivedFrame(TOpcode aOpCode, jxo::plat::Stream& aStream) {
  if (LogsReceivedFrames()) LogReceivedText(aOpCode, aStream.ToBytes());
}

// aText is filled before the error is reported, so a caller that continues after ProtocolError
// holds sanitized text, not raw bytes.
void TjxoWSConnection_Base_Indy::DecodeUTF8(jxo::plat::MemoryStream& aStream, std::string& aText) {
  const bool valid = IsValidUTF8(aStream);
  aText = jxoUTF8Sanitize(aStream.Memory(), size_t(aStream.Size()));
  if (!valid) ProtocolError("Invalid UTF8 message", 1007);
}

void TjxoWSConnection_Base_Indy::ReadFrameHixie76() {
  uint8_t b;
  if (ReadBytes(&b, 1) != 1) return;
  // A text frame is 0x00, the text and 0xFF; the state lives in the connection because a frame may
  // arrive in parts. For 00 48 69 FF the first call moves to state 1, and the second takes 48,
  // reads on to the marker and delivers "Hi". Between frames, bytes other than 0x00 and 0xFF are
  // skipped.
  switch (FHixieState) {
    case 0:
      if (b == 0x00) {
        FHixieState = 1;
        FHixieText.clear();
      } else if (b == 0xFF) {
        FHixieState = 2;  // the closing handshake's second byte may not have arrived yet
      }
      return;
    case 1: {
      if (b != 0xFF) {
        // Collect the run of text bytes up to the end marker in one go.
        std::string& text = FHixieText.Mutable();
        text.push_back(char(b));
        while (GetInputBufferSize() > 0) {
          uint8_t c;
          if (ReadBytes(&c, 1) != 1) break;
          if (c == 0xFF) {
            b = 0xFF;
            break;
          }
          text.push_back(char(c));
          if (text.size() > MaxMessageSize) return ProtocolError("Message too big", 1009);
        }
        // The end marker has not arrived: state and text stay as they are, and the next call goes
        // on collecting.
        if (b != 0xFF) return;
      }
      FHixieState = 0;
      jxo::plat::MemoryStream s;
      s.Write(FHixieText);
      FHixieText.clear();
      std::string text;
      DecodeUTF8(s, text);
      DoMessage(text);
      return;
    }
    default:
      // State 2 has seen 0xFF; a following 0x00 completes the peer's closing handshake and is
      // answered with the same two bytes.
      FHixieState = 0;
      if (b == 0x00) WriteHixieFrame("", opClose);
  }
}

void TjxoWSConnection_Base_Indy::ReadFrameTCP() {
  TBytes in;
  ReadBytes(in, -1);
  if (in.empty()) return;
  TjxoWSMsg* msg = DataMsg();
  msg->FOpCode = opBinary;
  const TBytes delim = TCPEndOfFrame();
  const size_t L = delim.size();
  // Without a delimiter nothing could ever end a message: each read is one.
  const TtcpEOFScanBuffer mode = L == 0 ? eofScanNone : TCPEndOfFrameScanBuffer();
  auto deliver = [&](const uint8_t* p, size_t n) {
    jxo::plat::MemoryStream s;
    s.WriteBuffer(p, n);
    s.SetPosition(0);
    DoBinary(s);
  };
  switch (mode) {
    case eofScanNone:
      deliver(in.data(), in.size());
      return;
    case eofScanLatestBytes: {
      auto& s = msg->GetStream();
      if (uint64_t(s.Size()) + in.size() > MaxMessageSize) return ProtocolError("Message too big", 1009);
      s.Seek(0, jxo::plat::SeekOrigin::End);
      s.WriteBuffer(in.data(), in.size());
      // Looks for the delimiter only at the end of the latest read. With "\r\n", a read of
      // "a\r\nb" is kept without an event, and a later read of "c\r\n" delivers "a\r\nbc\r\n" as
      // one message.
      if (in.size() >= L && std::equal(delim.begin(), delim.end(), in.end() - std::ptrdiff_t(L))) {
        auto whole = msg->TakeStream();
        msg->Clear();
        whole->SetPosition(0);
        DoBinary(*whole);
      }
      return;
    }
    case eofScanAllBytes: {
      auto& buf = msg->FReadBuffer;
      if (buf.size() + in.size() > MaxMessageSize) return ProtocolError("Message too big", 1009);
      buf.insert(buf.end(), in.begin(), in.end());
      size_t start = 0;
      // Delivers every complete message, delimiter included, and keeps the rest. With "\r\n" and
      // "a\r\nb\r\nc" in the buffer, start moves from 0 to 3 to 6, two messages go out, and the
      // erase below leaves "c". Erasing once at the end avoids moving the rest after each message.
      for (;;) {
        auto it = std::search(buf.begin() + std::ptrdiff_t(start), buf.end(), delim.begin(), delim.end());
        if (it == buf.end()) break;
        const size_t end = size_t(it - buf.begin()) + L;
        deliver(buf.data() + start, end - start);
        start = end;
        if (Disconnected()) break;
      }
      buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(start));
      return;
    }
  }
}

void TjxoWSConnection_Base_Indy::ReadFrameRFC8441() {
  // Reads and discards the input, which empties the buffer so that the loop in ReadData can end.
  TBytes drop;
  ReadBytes(drop, -1);
}

// ---------------------------------------------------------------------------
// TjxoWSConnection_Base_Indy: writing

class TjxoWSConnection_Base_Indy::DataGateScope {
 public:
  explicit DataGateScope(TjxoWSConnection_Base_Indy& c) : c_(c), ok_(c.DataGateEnter()) {}
  ~DataGateScope() {
    if (ok_) c_.DataGateLeave();
  }
  bool ok() const { return ok_; }
  DataGateScope(const DataGateScope&) = delete;
  DataGateScope& operator=(const DataGateScope&) = delete;

 private:
  TjxoWSConnection_Base_Indy& c_;
  bool ok_;
};

// Lets one thread at a time send a data message, and lets that thread enter again. A result of
// false means that the connection ended while waiting; the gate is then not held and must not be
// left.
bool TjxoWSConnection_Base_Indy::DataGateEnter() {
  const jxo::plat::ThreadId me = jxo::plat::CurrentThreadId();
  TSendState& s = Send();
  std::unique_lock<std::mutex> g(s.GateLock);
  while (s.GateOwner != 0 && s.GateOwner != me) {
    // The owner may stall mid-message; an ended connection releases every waiter.
    if (Disconnected()) return false;
    // The wait is limited to 20 ms because the connection can be marked as ended without a
    // notification here; each round tests for it again.
    s.GateCV.wait_for(g, std::chrono::milliseconds(20));
  }
  s.GateOwner = me;
  ++s.GateDepth;
  return true;
}

void TjxoWSConnection_Base_Indy::DataGateLeave() {
  TSendState& s = Send();
  {
    std::lock_guard<std::mutex> g(s.GateLock);
    // Inner scopes only lower the count: a streamed message holds depth 1, each of its frames
    // raises it to 2 and back, and the gate opens when the count reaches 0.
    if (--s.GateDepth > 0) return;
    s.GateOwner = 0;
  }
  s.GateCV.notify_one();
}

// Keeps the gate from the first part of a streamed message until StreamHoldEnd, across separate
// calls. The gate belongs to a thread, so the same thread has to send all the parts; another
// sender waits until the last one.
bool TjxoWSConnection_Base_Indy::StreamHoldBegin() {
  if (!DataGateEnter()) return false;
  bool again;
  {
    TSendState& s = Send();
    std::lock_guard<std::mutex> g(s.GateLock);
    again = s.StreamHolder == jxo::plat::CurrentThreadId();
    s.StreamHolder = jxo::plat::CurrentThreadId();
  }
  // A second first part of the same thread keeps the one hold it has.
  if (again) DataGateLeave();
  return true;
}

void TjxoWSConnection_Base_Indy::StreamHoldEnd() {
  {
    TSendState* s = FSend.Peek();
    if (!s) return;
    std::lock_guard<std::mutex> g(s->GateLock);
    // Only the holder gives the hold back, so a last part without a first one leaves the gate's
    // count alone.
    if (s->StreamHolder != jxo::plat::CurrentThreadId()) return;
    s->StreamHolder = 0;
  }
  DataGateLeave();
}

// Builds a frame's first byte. 0x80 marks the final frame: a whole text gives 0x81, its first
// fragment 0x01. The compression mark goes only on text and binary opcodes, so continuation and
// control frames do not get it.
uint8_t TjxoWSConnection_Base_Indy::GetFrameHeaderByte(TOpcode aOpCode, bool aFragmented, bool aCompressed) {
  uint8_t b = jxoOpcodeToWire(aOpCode);
  if (!aFragmented) b |= 0x80;
  if (aCompressed && (aOpCode == opText || aOpCode == opBinary)) b = ExtensionsInUse().EncodeHeader(b);
  return b;
}

void TjxoWSConnection_Base_Indy::WriteFrame(uint8_t aFirstByte, const uint8_t* aPayload, size_t aSize,
                                            TOpcode aOpCode) {
  (void)aOpCode;
  MainLock lock(*this);
  try {
    if (!Masked) {
      // The header from the stack and the payload where it is, in one gathered write.
      uint8_t header[kjxoWSMaxHeaderSize];
      const TjxoIOPiece pieces[2] = {{header, jxoWSBuildFrameHeader(header, aFirstByte, aSize, nullptr)},
                                     {aPayload, aSize}};
      WriteBytesV(pieces, aSize ? 2 : 1);
      return;
    }
    // Masking needs a copy anyway: small frames reuse the connection's
    // buffer; a large one gets its own, so an idle connection keeps no
    // megabyte around.
    TBytes local;
    // The shared buffer may be reused because the main lock is held until the write is done.
    TBytes& buf = aSize > 65536 ? local : Send().FrameBuffer;
    // Sized for the longest header, although the real one may be shorter; the payload is placed
    // right behind it, and only h + aSize bytes are sent. A masked frame of 5 bytes has h = 2 + 4
    // = 6 and sends 11.
    buf.resize(kjxoWSMaxHeaderSize + aSize);
    uint8_t key[4];
    jxoWSNewMaskKey(key);
    const size_t h = jxoWSBuildFrameHeader(buf.data(), aFirstByte, aSize, key);
    if (aSize) jxoWSMaskCopy(buf.data() + h, aPayload, aSize, key);
    const TjxoIOPiece piece{buf.data(), h + aSize};
    WriteBytesV(&piece, 1);
  } catch (const std::exception& e) {
    throw TjxoWSException(std::string("Error writing message ") + e.what() + ".");
  }
}

void TjxoWSConnection_Base_Indy::WriteTextFrame(const std::string& aText, TOpcode aOpCode, bool aFragmented) {
  const bool data = !IsControlOpCode(aOpCode);
  if (data && !aFragmented && aOpCode != opContinuation && ExtensionsInUse().Compression()) {
    TjxoStringStream s(aText);
    WriteStreamFrame(s, aOpCode, false);
    return;
  }
  std::optional<DataGateScope> gate;
  // Control frames skip the gate: a ping or a close may go out between the frames of a long
  // message and need not wait for its end.
  if (data) {
    gate.emplace(*this);
    if (!gate->ok()) return;
  }
  WriteFrame(GetFrameHeaderByte(aOpCode, aFragmented, false), reinterpret_cast<const uint8_t*>(aText.data()),
             aText.size(), aOpCode);
  LogSentTextFrame(aOpCode, aText, aFragmented);
}

void TjxoWSConnection_Base_Indy::WriteStreamFrame(jxo::plat::Stream& aStream, TOpcode aOpCode, bool aFragmented) {
  aStream.SetPosition(0);
  const bool data = !IsControlOpCode(aOpCode);
  std::optional<DataGateScope> gate;
  if (data) {
    // The gate is taken before the main lock. The other way round, this thread would hold the lock
    // that the gate's owner needs to finish its message, and both would wait.
    gate.emplace(*this);
    if (!gate->ok()) return;
  }
  if ((aOpCode == opText || aOpCode == opBinary) && !aFragmented && ExtensionsInUse().Compression()) {
    // A whole message is compressed once, from a private copy.
    jxo::plat::MemoryStream copy;
    copy.CopyFrom(aStream, 0);
    {
      // Messages are compressed in the order they go out: each one's history is the one before.
      MainLock lock(*this);
      bool compressed;
      try {
        // Replaces the copy's content when it compresses, and the result decides whether the
        // header says so; header and payload must come from the same call.
        compressed = ExtensionsInUse().WriteStream(copy);
      } catch (const std::exception& e) {
        throw TjxoWSException(std::string("Error Deflating Frame: ") + e.what());
      }
      WriteFrame(GetFrameHeaderByte(aOpCode, false, compressed), copy.Memory(), size_t(copy.Size()), aOpCode);
    }
  } else {
    StreamBytes bytes(aStream);
    WriteFrame(GetFrameHeaderByte(aOpCode, aFragmented, false), bytes.data, bytes.size, aOpCode);
  }
  LogSentStreamFrame(aOpCode, aStream, aFragmented);
}

// Cuts a message into frames of aPiece bytes. Ten bytes with a piece of 4 go out as 4, 4 and 2;
// for a text the first bytes are 0x01, 0x00 and 0x80. With aContinuation the first frame is a
// continuation too, as it follows parts already sent. Empty data sends nothing.
void TjxoWSConnection_Base_Indy::WriteFragmentedBytes(const uint8_t* aData, size_t aSize, TOpcode aOpCode,
                                                      bool aContinuation, int aPiece) {
  if (aSize == 0) return;
  const size_t piece = aPiece > 0 ? size_t(aPiece) : aSize;
  // The whole message holds the gate, so no other message lands between its frames.
  DataGateScope gate(*this);
  if (!gate.ok()) return;
  for (size_t off = 0; off < aSize; off += piece) {
    const size_t n = std::min(piece, aSize - off);
    const bool last = off + n >= aSize;
    const TOpcode op = (off == 0 && !aContinuation) ? aOpCode : opContinuation;
    WriteFrame(GetFrameHeaderByte(op, !last, false), aData + off, n, op);
  }
}

void TjxoWSConnection_Base_Indy::WriteFragmentedText(const std::string& aText, TOpcode aOpCode, bool aContinuation,
                                                     int aSize) {
  WriteFragmentedBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size(), aOpCode, aContinuation, aSize);
  LogSentTextFrame(aOpCode, aText, true);
}

void TjxoWSConnection_Base_Indy::WriteFragmentedStream(jxo::plat::Stream& aStream, TOpcode aOpCode,
                                                       bool aContinuation, int aSize) {
  aStream.SetPosition(0);
  StreamBytes bytes(aStream);
  WriteFragmentedBytes(bytes.data, bytes.size, aOpCode, aContinuation, aSize);
  LogSentStreamFrame(aOpCode, aStream, true);
}

void TjxoWSConnection_Base_Indy::WriteRawLocked(std::string_view aBytes) {
  MainLock lock(*this);
  // Through the write buffer (and the raw traffic log), not as a frame.
  const TjxoIOPiece piece{reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()};
  TjxoWSConnection_Abstract::WriteBytesV(&piece, 1);
}

void TjxoWSConnection_Base_Indy::WriteHixieFrame(const std::string& aText, TOpcode aOpCode) {
  if (aOpCode == opText) {
    std::string frame;
    frame.reserve(aText.size() + 2);
    frame.push_back('\x00');
    frame += aText;
    frame.push_back('\xFF');
    WriteRawLocked(frame);
  } else if (aOpCode == opClose) {
    // The length is given because the second byte is zero; measured as a C string the frame would
    // be one byte long.
    WriteRawLocked(std::string_view("\xFF\x00", 2));
  }
}

void TjxoWSConnection_Base_Indy::WriteTCPBytes(const uint8_t* aData, size_t aSize) {
  WriteRawLocked(std::string_view(reinterpret_cast<const char*>(aData), aSize));
}

namespace {

// The streaming steps that text and binary messages share: the first part
// takes the connection's send gate and the last part gives it back, so two
// senders never interleave their frames. whole(op, more) writes one frame,
// fragmented(op, more) cuts the message at the connection's size.
template <class Hold, class Release, class Whole, class Fragmented>
void WriteStreaming(TwsStreaming aStreaming, TOpcode aOpCode, bool aCut, Hold hold, Release release, Whole whole,
                    Fragmented fragmented) {
  switch (aStreaming) {
    case stmNone:
      if (aCut)
        fragmented(aOpCode, false);
      else
        whole(aOpCode, false);
      return;
    case stmFirst:
      // The hold outlives this call, as the later parts need it. If writing the first part fails
      // it is given back here, because the caller got an exception and may never send a last part.
      if (!hold()) return;
      try {
        whole(aOpCode, true);
      } catch (...) {
        release();
        throw;
      }
      return;
    case stmContinue:
      whole(opContinuation, true);
      return;
    case stmLast:
    case stmContinueAndLast: {
      // Gives the hold back when the last part is done, also when writing it throws; otherwise
      // other senders would keep waiting at the gate until the connection ends.
      struct Guard {
        Release& r;
        ~Guard() { r(); }
      } guard{release};
      if (aStreaming == stmContinueAndLast && aCut)
        fragmented(aOpCode, true);
      else
        whole(opContinuation, false);
      return;
    }
  }
}

}  // namespace

void TjxoWSConnection_Base_Indy::DoWriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  if (!Enabled || Disconnected()) return;
  switch (Transport()) {
    case trpSSE: WriteSSEMessage(aText); return;
    case trpTCP: WriteTCPBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size()); return;
    default: break;
  }
  if (Specification == spHixie76) {
    WriteHixieFrame(aText, opText);
    return;
  }
  // The cut is decided by characters (UTF-16 units) and made by bytes.
  const bool cut = aSize > 0 && size_t(aSize) < jxo::plat::Utf16Length(aText);
  WriteStreaming(
      aStreaming, opText, cut, [this] { return StreamHoldBegin(); }, [this] { StreamHoldEnd(); },
      [&](TOpcode op, bool more) { WriteTextFrame(aText, op, more); },
      [&](TOpcode op, bool more) { WriteFragmentedText(aText, op, more, aSize); });
}

void TjxoWSConnection_Base_Indy::DoWriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) {
  if (!Enabled || Disconnected()) return;
  if (Transport() == trpTCP) {
    aStream.SetPosition(0);
    StreamBytes bytes(aStream);
    WriteTCPBytes(bytes.data, bytes.size);
    return;
  }
  // Hixie-76 and event streams carry no binary.
  if (Specification != spRFC6455 || Transport() == trpSSE) return;
  const bool cut = aSize > 0 && int64_t(aSize) < aStream.Size();
  WriteStreaming(
      aStreaming, opBinary, cut, [this] { return StreamHoldBegin(); }, [this] { StreamHoldEnd(); },
      [&](TOpcode op, bool more) { WriteStreamFrame(aStream, op, more); },
      [&](TOpcode op, bool more) { WriteFragmentedStream(aStream, op, more, aSize); });
}

void TjxoWSConnection_Base_Indy::DoPing(const std::string& aText) {
  TjxoWSConnection::DoPing(aText);
  if (!Enabled || Disconnected()) return;
  const TwsTransport t = Transport();
  if (IsWebSocketTransport(t)) {
    // A control frame carries at most 125 bytes; a longer ping would make the peer fail the connection.
    if (aText.size() > 125) throw TjxoWSException("Ping text longer than 125 bytes");
    {
      // Recorded before the ping is sent, so a quick pong handled on the reading thread finds its
      // entry.
      TSendState& s = Send();
      std::lock_guard<std::mutex> g(s.PingLock);
      s.QueuePingList.push_back(TjxoPing{jxoNow(), aText});
    }
    WriteTextFrame(aText, opPing, false);
  } else if (t == trpSSE) {
    MainLock lock(*this);
    if (!FSSEHeadSent) {
      WriteRawLocked(jxoSSEStreamHead());
      FSSEHeadSent = true;
    }
    WriteRawLocked(jxoSSEDataEvent(aText, "Ping"));
  } else if (t == trpTCP) {
    WriteTCPBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
  } else if (t == trpHTTP2) {
    WriteHTTP2Ping(aText);
  }
}

// Sends the close frame but leaves the socket open; DoDisconnect closes it afterwards. The payload
// is the code with its high byte first, so 1000 becomes 0x03 0xE8, while 1006 is sent as an empty
// close.
void TjxoWSConnection_Base_Indy::DoClose(int aCloseCode) {
  SetDisconnected(true);
  ClearInputBuffer();
  if (!IsWebSocketTransport(Transport())) return;
  // One close frame per connection; codes that must not travel go as an empty payload.
  if (FCloseSent.exchange(true)) return;
  uint8_t payload[2] = {uint8_t(aCloseCode >> 8), uint8_t(aCloseCode)};
  jxo::plat::MemoryStream s;
  if (IsSendableCloseCode(aCloseCode)) s.WriteBuffer(payload, 2);
  WriteStreamFrame(s, opClose, false);
}

void TjxoWSConnection_Base_Indy::Close() { Close(1000); }

// For WebSocket and HTTP/2 this only marks the connection as ended and tells the peer; the socket
// is not closed here. Disconnect goes through DoDisconnect, which closes it as well.
void TjxoWSConnection_Base_Indy::Close(int aCloseCode) {
  SetDisconnected(true);
  const TwsTransport t = Transport();
  if (IsWebSocketTransport(t))
    DoClose(aCloseCode);
  else if (t == trpHTTP2)
    WriteHTTP2GoAway(jxoH2ErrorFromCloseCode(aCloseCode), "");
  else
    DoDisconnect("", aCloseCode);
}

void TjxoWSConnection_Base_Indy::Disconnect() {
  SetDisconnected(true);
  DoDisconnect("", 1000);
}

void TjxoWSConnection_Base_Indy::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  DoDisconnect("", aCloseCode);
}

// Ends the connection once: exchange lets a single thread through, and later calls return at once.
// The order matters: the flag stops new sends, waiting senders are released, the close frame goes
// out if wanted, then the socket is closed. The exception for aMessage comes last, when all of
// this is done.
void TjxoWSConnection_Base_Indy::DoDisconnect(const std::string& aMessage, int aCloseCode) {
  if (FDoDisconnect.load() || (!Disconnected() && !HasTCPConnection())) return;
  if (FDoDisconnect.exchange(true)) return;
  SetDisconnected(true);
  // No gate yet: no sender waits at it.
  if (TSendState* s = FSend.Peek()) {
    { std::lock_guard<std::mutex> g(s->GateLock); }
    // Taking GateLock just before means that a waiter has either seen the ended state or is
    // already waiting and gets this notification.
    s->GateCV.notify_all();
  }
  if (CleanDisconnect || FAnswerClose) {
    try {
      DoClose(aCloseCode);
    } catch (...) {
    }
  }
  try {
    DisconnectPeer(false);
  } catch (...) {
    if (RaiseDisconnectExceptions) throw;
  }
  if (!aMessage.empty() && RaiseDisconnectExceptions) throw TjxoWSException(aMessage);
}

// Ends the connection without a close frame: the callers' error, such as a full send queue, means
// that writing to this peer may block. Setting FDoDisconnect first makes a later DoDisconnect
// return at once.
void TjxoWSConnection_Base_Indy::DisconnectOnError() {
  if (FDoDisconnect.load() || Disconnected()) {
    SetDisconnected(true);
    return;
  }
  FDoDisconnect = true;
  SetDisconnected(true);
  DisconnectPeer(true);
}

void TjxoWSConnection_Base_Indy::WriteHTTPResponseStream(jxo::plat::Stream& aStream, const std::string& aContentType,
                                                         const std::string& aStreamIdentifier,
                                                         const std::vector<std::string>& aHeaders) {
  if (Transport() == trpHTTP2)
    return WriteHTTP2ResponseStream(aStream, aContentType, aHeaders, jxoH2StreamIdentifier(aStreamIdentifier));
  // Head and body are joined into one string, so they leave in one write under the main lock and
  // nothing else can come between them.
  std::string out = jxoHTTPResponseHead(aContentType, AltSvc, aHeaders);
  out += aStream.ToBytes();
  WriteRawLocked(out);
}

void TjxoWSConnection_Base_Indy::WriteHTTPResponse(const std::string& aContent, const std::string& aContentType,
                                                   const std::string& aStreamIdentifier,
                                                   const std::vector<std::string>& aHeaders) {
  if (Transport() == trpHTTP2)
    return WriteHTTP2Response(aContent, aContentType, aHeaders, jxoH2StreamIdentifier(aStreamIdentifier));
  TjxoStringStream s(aContent);
  s.SetPosition(0);
  WriteHTTPResponseStream(s, aContentType, aStreamIdentifier, aHeaders);
}

void TjxoWSConnection_Base_Indy::WriteHTTPStatus(int aCode, const std::string& aText) {
  if (Transport() == trpHTTP2) return WriteHTTP2Status(aCode, aText, 0);
  WriteRawLocked(jxoHTTPStatusHead(aCode, aText));
}

void TjxoWSConnection_Base_Indy::WriteHTTPRedirect(const std::string& aURL, const std::vector<std::string>& aHeaders) {
  if (Transport() == trpHTTP2) return WriteHTTP2Redirect(aURL, aHeaders, 0);
  WriteRawLocked(jxoHTTPRedirectHead(aURL, aHeaders));
}

void TjxoWSConnection_Base_Indy::WriteSSEEvent(const std::string& aEvent) {
  MainLock lock(*this);
  // The head goes out once; every event ends with its own empty line, so the
  // browser dispatches it at once instead of with the next write.
  std::string out;
  // DoPing uses the same flag, so the head is sent by whichever of the two comes first. The main
  // lock covers the test and the write, which keeps a second thread from sending its event ahead
  // of the head.
  if (!FSSEHeadSent) {
    out = jxoSSEStreamHead();
    FSSEHeadSent = true;
  }
  out += aEvent;
  WriteRawLocked(out);
}

void TjxoWSConnection_Base_Indy::WriteSSEMessage(const std::string& aText) { WriteSSEEvent(jxoSSEDataEvent(aText)); }

void TjxoWSConnection_Base_Indy::WriteSSEFields(const std::string& aFields) {
  WriteSSEEvent(jxoSSEFieldsEvent(aFields));
}
