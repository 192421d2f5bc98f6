/*
 * Sends and receives files over WebSocket connections as binary frames: a ten-digit header length,
 * a header of twelve fields and a chunk of file bytes. Frames come in through DoNotifyBinary, and
 * DoReadFileFrame passes them by method to the receiving side (Receive) or the sending side
 * (DoFileRequest and the confirmations). Below level 2 the sender pushes the chunks one after
 * another; at level 2 the receiver requests them, and unanswered messages wait in FQoSList for a
 * timer to resend. FReceived and FSent hold the transfers by connection and file id; these two,
 * the QoS list and the timer have separate locks.
 */
#include "jxoWebSocket_Protocol_Files_Server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Helpers.h"

namespace {
// The header's method texts, compared exactly on arrival. The sender of a file writes kFile and
// kReceivedError, the receiver writes kAck, kRequest, kReceived and kSentError; so kSentError
// tells a sender that its sending failed, and kReceivedError tells a receiver that no more will
// come.
constexpr const char* kFile = "jxo@file";
constexpr const char* kAck = "jxo@acknowledgment";
constexpr const char* kRequest = "jxo@filerec";
constexpr const char* kReceived = "jxo@file_received";
constexpr const char* kSentError = "jxo@file_sent_error";
constexpr const char* kReceivedError = "jxo@file_received_error";

// A whole decimal number within 64 bits; anything else, a value that would
// overflow included, is no header.
int64_t ToNumber(const std::string& aText) {
  int64_t v = 0;
  const char* end = aText.data() + aText.size();
  auto [p, ec] = std::from_chars(aText.data(), end, v);
  // A minus sign is accepted, so "-5" comes back as -5 and range checks are left to the callers;
  // "12x" fails because the parse stops before the end.
  if (aText.empty() || ec != std::errc() || p != end) throw TjxoWSMessageException("Error decoding message.");
  return v;
}

// Reads errno, so it has to be called straight after the failed system call, before another call
// can overwrite it.
std::string SystemError(const std::string& aWhat, const std::string& aPath) {
  return aWhat + " \"" + aPath + "\": " + std::strerror(errno);
}

// The name of a local path without its folders.
std::string LocalBareName(const std::string& aPath) {
  // Only "/" separates folders here, since a backslash is an ordinary character in a local POSIX
  // name; names from a peer go through jxoBareFileName, which cuts at both.
  const size_t slash = aPath.find_last_of('/');
  return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}
}  // namespace

// ---- TjxoWSMessageFile ----

void TjxoWSMessageFile::Clear() {
  Id.clear();
  FileId.clear();
  Data.clear();
  FileName.clear();
  Method.clear();
  Text.clear();
  Channel.clear();
  FileSize = FilePosition = 0;
  BufferSize = 0;
  // Cleared means the wire names for "none", not empty texts, because Write puts these two fields
  // out as they stand.
  Streaming = "stmNone";
  QoS = "qosLevel0";
}

// Splits the header at its bars and checks it completely before the first field is assigned, so a
// malformed header leaves the message as it was.
void TjxoWSMessageFile::Read(const std::string& aText) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t bar; (bar = aText.find('|', start)) != std::string::npos; start = bar + 1) {
    f.push_back(aText.substr(start, bar - start));
    // Twelve fields need eleven bars; splitting stops at the thirteenth field, so a text full of
    // bars is not cut up to its end just to be refused.
    if (f.size() > 12) break;
  }
  f.push_back(aText.substr(start));
  if (f.size() != 12) throw TjxoWSMessageException("Error decoding message.");
  const int64_t size = ToNumber(f[3]), position = ToNumber(f[4]), buffer = ToNumber(f[5]);
  // Checked while still 64 bits wide, as the cast to int32_t below would silently change a larger
  // value.
  if (buffer < INT32_MIN || buffer > INT32_MAX) throw TjxoWSMessageException("Error decoding message.");
  Id = f[0];
  FileId = f[1];
  FileName = f[2];
  FileSize = size;
  FilePosition = position;
  BufferSize = int32_t(buffer);
  Data = f[6];
  Streaming = f[7];
  QoS = f[8];
  Method = f[9];
  Text = f[10];
  Channel = f[11];
}

std::string TjxoWSMessageFile::Write() const {
  // The order must match the indexes in Read. Nothing is escaped, so a "|" inside a field would
  // shift the ones after it; NewHeader and Answer keep it out.
  return Id + "|" + FileId + "|" + FileName + "|" + std::to_string(FileSize) + "|" + std::to_string(FilePosition) +
         "|" + std::to_string(BufferSize) + "|" + Data + "|" + Streaming + "|" + QoS + "|" + Method + "|" + Text +
         "|" + Channel;
}

std::string jxoStreamingName(TwsStreaming aValue) {
  switch (aValue) {
    case stmFirst: return "stmFirst";
    case stmContinue: return "stmContinue";
    case stmLast: return "stmLast";
    default: return "stmNone";
  }
}

TwsStreaming jxoStreamingFromName(const std::string& aName) {
  if (aName == "stmFirst") return stmFirst;
  if (aName == "stmContinue") return stmContinue;
  if (aName == "stmLast") return stmLast;
  // An unknown name is no error and counts as stmNone.
  return stmNone;
}

bool jxoReadFileFrame(const std::string& aFrame, std::string& aHeader, std::string& aChunk, size_t aMaxHeader) {
  // "0000000005a|b|cDATA" gives the header "a|b|c" and the chunk "DATA". A false result leaves
  // both outputs untouched.
  if (aFrame.size() < 10) return false;
  size_t length = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (aFrame[i] < '0' || aFrame[i] > '9') return false;
    length = length * 10 + size_t(aFrame[i] - '0');
  }
  // The subtraction cannot wrap, because a frame shorter than ten bytes was refused above.
  if (length > aMaxHeader || length > aFrame.size() - 10) return false;
  aHeader = aFrame.substr(10, length);
  aChunk = aFrame.substr(10 + length);
  return true;
}

std::string jxoWriteFileFrame(const std::string& aHeader, const std::string& aChunk) {
  // Room for ten digits and the terminating zero, which is not sent; a header of 95 bytes is
  // announced as "0000000095".
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010zu", aHeader.size());
  std::string frame;
  frame.reserve(10 + aHeader.size() + aChunk.size());
  return frame.append(digits, 10).append(aHeader).append(aChunk);
}

// Reduces a name to its last part, whichever separator the peer's system uses: "..\docs/a.txt"
// becomes "a.txt". An empty result means the name is refused, and callers have to test for it.
std::string jxoBareFileName(const std::string& aName) {
  const size_t sep = aName.find_last_of("/\\");
  std::string bare = sep == std::string::npos ? aName : aName.substr(sep + 1);
  // A name ending in a separator is empty at this point. The length is counted in bytes, not
  // characters.
  if (bare.empty() || bare == "." || bare == ".." || bare.size() > 255) return {};
  for (unsigned char c : bare)
    if (c < 0x20 || c == 0x7f) return {};
  return bare;
}

// ---- option groups ----

JXO_ASSIGN_BEGIN(TjxoWSFiles_Options)
  BufferSize = s->BufferSize;
  // A field added to this group has to be copied here as well, or SetFiles would leave it at its
  // old value.
  ClearReceivedStreamsOnDisconnect = s->ClearReceivedStreamsOnDisconnect;
  ClearSentStreamsOnDisconnect = s->ClearSentStreamsOnDisconnect;
  FSaveDirectory = s->FSaveDirectory;
JXO_ASSIGN_END

std::string TjxoWSFiles_Options::SaveDirectory() const {
  // An empty folder stays empty: adding the slash would turn "not set" into the root folder, and
  // Receive relies on the empty text to refuse saving.
  if (FSaveDirectory.empty() || FSaveDirectory.back() == '/') return FSaveDirectory;
  return FSaveDirectory + "/";
}

JXO_ASSIGN_BEGIN(TjxoWSFilesQoS_Options)
  Interval = s->Interval;
  Level = s->Level;
  Timeout = s->Timeout;
JXO_ASSIGN_END

JXO_ASSIGN_BEGIN(TjxoWSFilesServer_Options)
  TjxoWSFiles_Options::Assign(*s);
  QoS.Assign(s->QoS);
JXO_ASSIGN_END

// ---- TjxoWSFileHandle ----

TjxoWSFileHandle::~TjxoWSFileHandle() { Close(); }

// FFd goes back to -1 so that closing again, as the destructor does, has no effect; the old number
// could by then belong to another open file.
void TjxoWSFileHandle::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
}

void TjxoWSFileHandle::OpenRead(const std::string& aPath) {
  Close();
  FFd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) throw TjxoWSFileException(SystemError("Cannot open", aPath));
}

bool TjxoWSFileHandle::CreateNew(const std::string& aPath) {
  Close();
  // O_EXCL makes the test for an existing file and the creation one step, so two transfers cannot
  // both believe they made the file. An existing one is reported as false, other failures raise.
  FFd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (FFd >= 0) return true;
  if (errno == EEXIST) return false;
  throw TjxoWSFileException(SystemError("Cannot create", aPath));
}

void TjxoWSFileHandle::OpenExisting(const std::string& aPath) {
  Close();
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; links among its folders are
  // still followed.
  FFd = ::open(aPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (FFd < 0) throw TjxoWSFileException(SystemError("Cannot open", aPath));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file that is checked is the one that
  // will be written.
  if (::fstat(FFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    throw TjxoWSFileException("Not a regular file: \"" + aPath + "\".");
  }
}

int64_t TjxoWSFileHandle::Size() const {
  struct stat st {};
  // A closed handle or a failed query reads as 0, the same as an empty file.
  if (FFd < 0 || ::fstat(FFd, &st) != 0) return 0;
  return int64_t(st.st_size);
}

// pwrite may take only part of the bytes, so the loop continues from what was written. The
// position is passed with each call, so no file offset is shared between calls.
void TjxoWSFileHandle::WriteAt(int64_t aPosition, const std::string& aBytes) {
  size_t done = 0;
  while (done < aBytes.size()) {
    const ssize_t n = ::pwrite(FFd, aBytes.data() + done, aBytes.size() - done, off_t(aPosition + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too; going on without progress would loop forever.
    if (n <= 0) throw TjxoWSFileException(std::string("Cannot write the file: ") + std::strerror(errno));
    done += size_t(n);
  }
}

// Returns exactly aCount bytes or raises. aCount must not be negative, since it is converted to an
// unsigned size; 0 gives an empty string without reading.
std::string TjxoWSFileHandle::ReadAt(int64_t aPosition, int64_t aCount) {
  std::string out(size_t(aCount), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(FFd, out.data() + done, out.size() - done, off_t(aPosition + int64_t(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TjxoWSFileException(std::string("Cannot read the file: ") + std::strerror(errno));
    if (n == 0) throw TjxoWSFileException("The file became shorter while it was sent.");
    done += size_t(n);
  }
  return out;
}

// ---- TjxoWSProtocol_Files_Server: set-up ----

TjxoWSProtocol_Files_Server::TjxoWSProtocol_Files_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner), WSMessageId(jxoNewGuid()), WSMessageFileId(jxoNewGuid()) {
  Protocol = "files.talvoro";
  MsgType = msgBinary;
  jxoRegisterFilesServedFiles();
}

TjxoWSProtocol_Files_Server::~TjxoWSProtocol_Files_Server() {
  // Comes before the timer is stopped, because StartQoSTimer checks IsDestroying() and must not
  // make a new one afterwards.
  BeginDestroy();
  StopQoSTimer();
}

void TjxoWSProtocol_Files_Server::Loaded() {
  TjxoWSProtocol_Subscription_Server_Base::Loaded();
  // Has to follow the base's Loaded, as StartQoSTimer does nothing while IsLoading() holds.
  StartQoSTimer();
}

void TjxoWSProtocol_Files_Server::SetFiles(const TjxoWSFilesServer_Options& aValue) {
  // Remembered before Assign overwrites it. A running timer keeps the interval it was made with,
  // so only a changed value calls for a new one.
  const int interval = FFiles.QoS.Interval;
  FFiles.Assign(aValue);
  if (FFiles.QoS.Interval == interval) return;
  {
    // Held for this test only, because StopQoSTimer and StartQoSTimer take the same lock
    // themselves.
    std::lock_guard g(FTimerLock);
    if (!FQoSTimer) return;  // the next entry starts it
  }
  StopQoSTimer();
  StartQoSTimer();
}

// In milliseconds, which DoQoSResend divides by 1000; a Clock that is set has to use that unit
// too.
int64_t TjxoWSProtocol_Files_Server::Now() const { return Clock ? Clock() : jxoGetTickCount(); }

// May be called again and again, as QoSAdd does for each entry: an existing timer is kept. An
// interval of zero or less means that no timer runs and nothing is resent.
void TjxoWSProtocol_Files_Server::StartQoSTimer() {
  if (IsDestroying() || IsLoading()) return;
  std::lock_guard g(FTimerLock);
  const int64_t ms = int64_t(FFiles.QoS.Interval) * TimerUnitMs;
  if (FQoSTimer || ms <= 0) return;
  FQoSTimer = std::make_unique<TjxoTimer>(
      int(ms), NotifyEvents(), [this](TjxoTimer*) { DoQoSResend(); }, "QoS Timer");
  FQoSTimer->SetOnException([this](TjxoTimer*, const std::exception& e) {
    // The timer works for all connections at once, so the error is reported without one.
    DoNotifyException(nullptr, e.what(), std::make_exception_ptr(jxo::plat::Exception(e.what())));
  });
}

void TjxoWSProtocol_Files_Server::StopQoSTimer() {
  std::unique_ptr<TjxoTimer> timer;
  {
    std::lock_guard g(FTimerLock);
    // Moved out under the lock and freed after it, so that the lock is not held for as long as
    // freeing takes.
    timer = std::move(FQoSTimer);
  }
  jxoFreeTimer(timer);
}

size_t TjxoWSProtocol_Files_Server::ReceivedCount() {
  std::lock_guard g(FReceivedLock);
  // Level 2 transfers stay in the list for a while after they are complete; only the unfinished
  // ones count.
  return size_t(std::count_if(FReceived.begin(), FReceived.end(), [](auto& r) { return !r.second->Done; }));
}

size_t TjxoWSProtocol_Files_Server::SentCount() {
  std::lock_guard g(FSentLock);
  return FSent.size();
}

size_t TjxoWSProtocol_Files_Server::QoSCount() {
  std::lock_guard g(FQoSLock);
  return FQoSList.size();
}

// ---- connection events ----

void TjxoWSProtocol_Files_Server::DeleteConnection(const std::string& aGuid) {
  // The map is ordered, so one connection's keys lie next to each other: the walk starts at the
  // first key with this prefix and ends at the first without it. Partly received files stay on
  // disk, and a thread still working on a record keeps it alive through its shared pointer.
  const std::string prefix = aGuid + "_";
  auto drop = [&](std::map<std::string, TStreamPtr>& aList) {
    auto it = aList.lower_bound(prefix);
    while (it != aList.end() && it->first.starts_with(prefix)) it = aList.erase(it);
  };
  if (FFiles.ClearReceivedStreamsOnDisconnect) {
    std::lock_guard g(FReceivedLock);
    drop(FReceived);
  }
  if (FFiles.ClearSentStreamsOnDisconnect) {
    std::lock_guard g(FSentLock);
    drop(FSent);
  }
  // Nothing may be resent to a connection that is gone.
  QoSDelete(aGuid, [](const TjxoWSFilesQoSItem&) { return true; });
}

void TjxoWSProtocol_Files_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  if (aConnection) DeleteConnection(aConnection->Guid());
  // Under a broker the base handling is skipped: the broker raises its own disconnect event and
  // reaches this object through DoBrokerBeforeDisconnect, which also drops the subscriptions.
  if (!Broker()) TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
}

void TjxoWSProtocol_Files_Server::DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) {
  DoRemoveSubscriptions(aConnection);
  if (aConnection) DeleteConnection(aConnection->Guid());
}

// ---- text messages ----

bool TjxoWSProtocol_Files_Server::WriteData(const std::string& aGuid, const std::string& aMessage) {
  // Plain text is wrapped as "jxo@message", the form that DoNotifyMessage unwraps when it arrives
  // from the other end.
  TjxoWSMessage m;
  m.method = "jxo@message";
  m.Text = aMessage;
  return TjxoWSProtocol_Subscription_Server_Base::WriteData(aGuid, m.Write());
}

void TjxoWSProtocol_Files_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  // DoRawMessage sees the text first; a true result ends the handling here.
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  TjxoWSMessage m;
  try {
    m.Read(aText);
  } catch (const std::exception&) {
    // Text that is no protocol message is not an error; the application gets it as it came, as it
    // does for an unknown method further down.
    TjxoWSComponent_Base::DoNotifyMessage(aConnection, aText);
    return;
  }
  if (m.method == "jxo@subscribe" || m.method == "jxo@unsubscribe")
    Subscribe(aConnection, m, m.method == "jxo@subscribe");
  else if (m.method == "jxo@message")
    TjxoWSComponent_Base::DoNotifyMessage(aConnection, m.Text);
  else
    TjxoWSComponent_Base::DoNotifyMessage(aConnection, aText);
}

// Runs a subscription change and confirms it by returning the request with its result set. The
// connection stores ChannelKey's form, while events and the Last... fields carry the name the
// client sent.
void TjxoWSProtocol_Files_Server::Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage,
                                            bool aSubscribe) {
  const std::string channel = aMessage.Channel;
  if (channel.empty()) return;
  const std::string key = ChannelKey(channel);
  if (aSubscribe) {
    bool accept = true;
    DoNotifyBeforeSubscription(aConnection, channel, accept);
    if (accept) aConnection->DoSubscribe(key);
    // The connection's state decides, not the call before: without an actual subscription there is
    // neither an event nor a reply.
    if (!accept || !aConnection->Subscribed(key)) return;
    aConnection->LastSubscription = channel;
    DoEventSubscription(aConnection);
  } else {
    aConnection->DoUnSubscribe(key);
    if (aConnection->Subscribed(key)) return;
    aConnection->LastUnSubscription = channel;
    DoEventUnSubscription(aConnection);
  }
  aMessage.result = aSubscribe ? "jxo@subscribe" : "jxo@unsubscribe";
  DoWriteToConnection(aConnection, aMessage.Write());
}

// ---- received frames ----

void TjxoWSProtocol_Files_Server::DoNotifyBinary(const TjxoWSConnectionPtr& aConnection,
                                                 jxo::plat::MemoryStream& aData) {
  if (!aConnection) return;
  const auto& bytes = aData.Bytes();
  try {
    DoReadFileFrame(aConnection, std::string(bytes.begin(), bytes.end()));
  } catch (const std::exception& e) {
    // Malformed frames end here as an error event. Failures while a file is being received are
    // already handled in DoReceiveFile.
    DoNotifyError(aConnection, e.what());
  }
}

void TjxoWSProtocol_Files_Server::DoReadFileFrame(const TjxoWSConnectionPtr& aConnection, const std::string& aFrame) {
  std::string header, chunk;
  if (!jxoReadFileFrame(aFrame, header, chunk)) throw TjxoWSMessageException("Error decoding message.");
  TjxoWSMessageFile m;
  m.Read(header);
  const std::string guid = aConnection->Guid();
  // Built from the connection the frame arrived on, so a file id from one peer cannot reach
  // another connection's transfer.
  const std::string key = Key(guid, m.FileId);
  if (m.Method == kFile) {
    DoReceiveFile(aConnection, m, chunk);
  } else if (m.Method == kAck) {
    const std::string id = m.Id;
    // An acknowledgment settles the one message with its id; the branches below, which end a
    // transfer, clear all entries of the file.
    QoSDelete(guid, [&](const TjxoWSFilesQoSItem& i) { return i.MessageFile.Id == id; });
    if (OnFileSentAcknowledgment) OnFileSentAcknowledgment(aConnection.get(), m);
  } else if (m.Method == kRequest) {
    DoFileRequest(guid, m, false);
  } else if (m.Method == kReceived || m.Method == kSentError) {
    const std::string fileId = m.FileId;
    QoSDelete(guid, [&](const TjxoWSFilesQoSItem& i) { return i.MessageFile.FileId == fileId; });
    {
      std::lock_guard g(FSentLock);
      FSent.erase(key);
    }
    // The events come after the lock is released and the record is gone, so a handler can send
    // again under the same file id.
    if (m.Method == kReceived) {
      if (OnFileSent) OnFileSent(aConnection.get(), m);
    } else if (OnFileSentError) {
      OnFileSentError(aConnection.get(), m, m.Text);
    }
  } else if (m.Method == kReceivedError) {
    const std::string fileId = m.FileId;
    QoSDelete(guid, [&](const TjxoWSFilesQoSItem& i) { return i.MessageFile.FileId == fileId; });
    // A late error for an unknown or completed transfer is ignored and raises no event.
    bool known;
    {
      std::lock_guard g(FReceivedLock);
      auto it = FReceived.find(key);
      known = it != FReceived.end() && !it->second->Done;
    }
    if (!known) return;
    if (OnFileReceivedError) OnFileReceivedError(aConnection.get(), m, m.Text);
    DeleteReceived(key, true);
  }
}

// Takes the record off the list under the lock, then closes and deletes outside it. A key that is
// already gone is no error.
void TjxoWSProtocol_Files_Server::DeleteReceived(const std::string& aKey, bool aDeleteFile) {
  TStreamPtr rec;
  {
    std::lock_guard g(FReceivedLock);
    auto it = FReceived.find(aKey);
    if (it == FReceived.end()) return;
    rec = it->second;
    FReceived.erase(it);
  }
  rec->Stream.Close();
  // Only what this transfer made, and not once it is complete: a file that
  // was there before stays.
  if (aDeleteFile && rec->Created && !rec->Done && !rec->FileName.empty()) ::unlink(rec->FileName.c_str());
}

// Keeps a completed level 2 transfer as a marker, without an open file, so that Receive recognises
// a chunk that comes again and does not start a new transfer with it.
void TjxoWSProtocol_Files_Server::KeepCompleted(const std::string& aGuid, const TStreamPtr& aRecord) {
  constexpr size_t kKept = 8;  // what comes again comes soon after
  aRecord->Stream.Close();
  std::lock_guard g(FReceivedLock);
  aRecord->Done = true;
  const std::string prefix = aGuid + "_";
  // Each round counts the connection's completed records and drops the one with the oldest Last
  // until eight remain: the ninth makes the first round erase one and the second return.
  // Unfinished transfers are skipped.
  for (;;) {
    size_t done = 0;
    auto oldest = FReceived.end();
    for (auto o = FReceived.lower_bound(prefix); o != FReceived.end() && o->first.starts_with(prefix); ++o) {
      if (!o->second->Done) continue;
      ++done;
      if (oldest == FReceived.end() || o->second->Last < oldest->second->Last) oldest = o;
    }
    if (done <= kKept) return;
    FReceived.erase(oldest);
  }
}

void TjxoWSProtocol_Files_Server::Answer(const std::string& aGuid, const TjxoWSMessageFile& aMessage,
                                         const char* aMethod, const std::string& aText) {
  // The ids and file fields of the original stay in the answer, since the peer finds its entry by
  // them.
  TjxoWSMessageFile a = aMessage;
  a.Method = aMethod;
  // An error text must not break the header's fields.
  a.Text = aText;
  std::replace(a.Text.begin(), a.Text.end(), '|', '/');
  WriteHeader(aGuid, a);
}

void TjxoWSProtocol_Files_Server::DoReceiveFile(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& aMessage,
                                                const std::string& aChunk) {
  // An exception thrown by an application handler lands here as well, so it ends the transfer just
  // as a refusal or cancellation does.
  try {
    Receive(aConnection, aMessage, aChunk);
  } catch (const std::exception& e) {
    FailReceive(aConnection, aMessage, e.what());
  }
}

// Ends a transfer on the receiving side: pending requests go first so that the timer does not
// repeat them, then the partial file, then the application and the sender are told. At level 0 the
// sender gets no answer.
void TjxoWSProtocol_Files_Server::FailReceive(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& aMessage,
                                              const std::string& aError) {
  const std::string guid = aConnection->Guid(), fileId = aMessage.FileId;
  QoSDelete(guid, [&](const TjxoWSFilesQoSItem& i) { return i.MessageFile.FileId == fileId; });
  DeleteReceived(Key(guid, fileId), true);
  if (OnFileReceivedError) OnFileReceivedError(aConnection.get(), aMessage, aError);
  if (jxoQoSFromName(aMessage.QoS) != qosLevel0) Answer(guid, aMessage, kSentError, aError);
}

// Handles one frame of a file: a bare header opens the file, a chunk is written at its place, and
// the frame marked "stmLast" completes it. Refusals are raised and turned into an answer by
// FailReceive.
void TjxoWSProtocol_Files_Server::Receive(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& m,
                                          const std::string& aChunk) {
  const TwsQoS level = jxoQoSFromName(m.QoS);
  const std::string guid = aConnection->Guid();
  // Sent before any check, so the sender stops repeating this message even when it is refused; the
  // refusal follows as a separate answer.
  if (level != qosLevel0) Answer(guid, m, kAck);
  if (m.FileId.empty()) throw TjxoWSFileException("Error receiving file: no file id.");
  if (m.FileSize < 0 || m.FileSize > MaxFileSize.load())
    throw TjxoWSFileException("Error receiving file: a size of " + std::to_string(m.FileSize) + " is not accepted.");
  // FilePosition is where the chunk ends: 200 with 100 bytes means the bytes from 100 up to 200,
  // which then must lie within FileSize.
  const int64_t chunkEnd = m.FilePosition, chunkStart = m.FilePosition - int64_t(aChunk.size());
  if (!aChunk.empty() && (chunkStart < 0 || chunkEnd > m.FileSize))
    throw TjxoWSFileException("Error receiving file: a chunk outside the file.");

  const std::string key = Key(guid, m.FileId);
  TStreamPtr rec;
  {
    // Lookup, limit and insertion share one lock, so two frames cannot both add a record. The
    // shared pointer keeps the record alive afterwards, even if a disconnect clears the list.
    std::lock_guard g(FReceivedLock);
    auto it = FReceived.find(key);
    if (it != FReceived.end() && it->second->Done) {
      // A file this connection completed: a chunk of it that comes again is
      // left alone; a new header starts another transfer under that id.
      if (!aChunk.empty()) return;
      FReceived.erase(it);
      it = FReceived.end();
    }
    if (it == FReceived.end()) {
      size_t open = 0;
      const std::string prefix = guid + "_";
      for (auto o = FReceived.lower_bound(prefix); o != FReceived.end() && o->first.starts_with(prefix); ++o)
        open += !o->second->Done;
      // Completed records do not count towards the limit. A negative setting is treated as 0 and
      // admits no file.
      if (open >= size_t(std::max(MaxReceivingFiles.load(), 0)))
        throw TjxoWSFileException("Error receiving file: too many files at once.");
      it = FReceived.emplace(key, std::make_shared<TjxoWSFileStream>()).first;
    }
    rec = it->second;
  }
  // A chunk that comes again (the answer to a request that was sent twice) is
  // written and asked past already: taking it again would start a second
  // stream of requests, every chunk from then on sent twice.
  if (level == qosLevel2 && !aChunk.empty() && rec->Stream.IsOpen() && chunkEnd <= rec->Received) return;
  rec->Guid = guid;
  rec->Id = m.FileId;
  rec->Last = Now();
  rec->MessageFile = m;
  if (level == qosLevel2) {
    // A chunk answers the requests made for this file so far.
    const std::string fileId = m.FileId;
    QoSDelete(guid, [&](const TjxoWSFilesQoSItem& i) {
      return i.MessageFile.FileId == fileId && i.MessageFile.Method == kRequest;
    });
  }

  // Name, permission and folder are settled once, by the first frame that finds no open file; the
  // frames after it use the open handle.
  if (!rec->Stream.IsOpen()) {
    const std::string bare = jxoBareFileName(m.FileName);
    if (bare.empty()) throw TjxoWSFileException("Error receiving file: the file name is not accepted.");
    const std::string dir = FFiles.SaveDirectory();
    const std::string offered = dir + bare;
    std::string path = offered;
    bool accept = true;
    // The handler is shown the complete path and may replace or refuse it.
    if (OnFileReceivedAuthorization) OnFileReceivedAuthorization(aConnection.get(), m, path, accept);
    if (!accept) throw TjxoWSFileException("File Rejected.");
    // Without a folder only a path the application chose is written.
    if (dir.empty() && path == offered) throw TjxoWSFileException("Error receiving file: no folder to save files in.");
    // The path is stored before the file is made, but Created only after that succeeded, so a
    // failure here never leads DeleteReceived to remove a file that was there before.
    rec->FileName = path;
    if (rec->Stream.CreateNew(path)) {
      rec->Created = true;
    } else {
      // An existing file is only continued at level 2, and only when the
      // application looked at the request.
      if (level != qosLevel2 || !OnFileReceivedAuthorization)
        throw TjxoWSFileException("Error receiving file: the file exists.");
      rec->Stream.OpenExisting(path);
      const int64_t have = rec->Stream.Size();
      if (have > m.FileSize) throw TjxoWSFileException("Error receiving file: the file exists and is larger.");
      // Continues where the existing file ends: with 400 of 1000 bytes present, the request below
      // asks for the bytes from 400 on. A file already at full size is marked as last and goes
      // straight to the final check.
      if (aChunk.empty()) {
        m.FilePosition = have;
        if (have >= m.FileSize) m.Streaming = "stmLast";
      }
      // Announces the position to continue from and gives the application a chance to cancel
      // before more is requested.
      if (have < m.FileSize && OnFileReceivedFragment) {
        bool cancel = false;
        OnFileReceivedFragment(aConnection.get(), m, cancel);
        if (cancel) throw TjxoWSFileException("File Cancelled.");
      }
    }
  }

  if (!aChunk.empty()) {
    // At its own position: a chunk that comes again lands where it was.
    rec->Stream.WriteAt(chunkStart, aChunk);
    // The highest end written so far, against which the test for repeated chunks compares; an
    // earlier chunk must not lower it.
    rec->Received = std::max(rec->Received, chunkEnd);
    if (OnFileReceivedFragment) {
      bool cancel = false;
      OnFileReceivedFragment(aConnection.get(), m, cancel);
      if (cancel) throw TjxoWSFileException("File Cancelled.");
    }
  }

  if (m.Streaming != "stmLast") {
    if (level == qosLevel2) {
      // The request keeps FilePosition, the end of this chunk, which is the start of the next:
      // after the bytes up to 200 it asks from 200.
      TjxoWSMessageFile request = m;
      request.Method = kRequest;
      request.Text.clear();
      // Noted before it is written, because the chunk that answers it may arrive at once and has
      // to find the entry to remove.
      QoSAdd(guid, request);
      WriteHeader(guid, request);
    }
    return;
  }
  // The size on disk is compared from level 1 up; level 0 completes without this check.
  const int64_t size = rec->Stream.Size();
  if (level != qosLevel0 && size != m.FileSize)
    throw TjxoWSFileException("Error receiving file, expected size of " + std::to_string(m.FileSize) +
                              " and received " + std::to_string(size) + ".");
  // Both ways close the file before the sender and the application are told, so an OnFileReceived
  // handler finds it finished. The false argument leaves it on disk.
  if (level == qosLevel2)
    KeepCompleted(guid, rec);
  else
    DeleteReceived(key, false);
  if (level != qosLevel0) Answer(guid, m, kReceived);
  if (OnFileReceived) OnFileReceived(aConnection.get(), m);
}

// ---- sending ----

bool TjxoWSProtocol_Files_Server::WriteHeader(const std::string& aGuid, const TjxoWSMessageFile& aHeader,
                                              const std::string& aChunk) {
  jxo::plat::MemoryStream s(jxoWriteFileFrame(aHeader.Write(), aChunk));
  return TjxoWSProtocol_Subscription_Server_Base::WriteData(aGuid, s);
}

// Zero or less asks for the whole rest in one chunk; otherwise MaxChunkSize caps the wish, and a
// buffer of 4096 with 1000 bytes left gives 1000. The result has to be above zero while bytes
// remain, since SendChunks advances by it.
int64_t TjxoWSProtocol_Files_Server::ChunkSize(int aBufferSize, int64_t aRest) const {
  if (aBufferSize <= 0) return aRest;
  return std::min<int64_t>(aRest, std::min(aBufferSize, MaxChunkSize.load()));
}

// Builds the first header of a transfer, from which the chunk headers are copied. Only the bare
// name is sent, so a "|" in a folder name does no harm.
TjxoWSMessageFile TjxoWSProtocol_Files_Server::NewHeader(const std::string& aFileName, int64_t aSize,
                                                         const std::string& aFileId, const std::string& aData,
                                                         TwsQoS aQoS, int aBufferSize, const std::string& aChannel) {
  const std::string bare = LocalBareName(aFileName);
  for (const std::string* field : {&bare, &aFileId, &aData, &aChannel})
    if (field->find('|') != std::string::npos)
      throw TjxoWSFileException("A file name, id, data or channel must not contain \"|\".");
  // Applies the same rule as the receiving side, so a name that Receive would refuse already fails
  // here.
  if (jxoBareFileName(bare).empty()) throw TjxoWSFileException("The file name \"" + bare + "\" cannot be sent.");
  TjxoWSMessageFile h;
  h.Method = kFile;
  h.Id = jxoNewGuid();
  h.FileId = aFileId.empty() ? jxoNewGuid() : aFileId;
  h.Data = aData;
  h.FileName = bare;
  h.FileSize = aSize;
  // An empty file has nothing to follow: its first header is its last.
  h.Streaming = aSize == 0 ? "stmLast" : "stmFirst";
  h.QoS = jxoQoSName(aQoS);
  h.BufferSize = aBufferSize;
  h.Channel = aChannel;
  return h;
}

void TjxoWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName, int aSize,
                                           TwsQoS aQoS, const std::string& aData, const std::string& aFileId) {
  // The id is made here because DoSendFileQoS2 uses it as the key of its record; the one NewHeader
  // could make would come too late for that.
  const std::string fileId = aFileId.empty() ? jxoNewGuid() : aFileId;
  if (aQoS == qosLevel2)
    DoSendFileQoS2(aGuid, aFileName, fileId, {}, aData, aSize);
  else
    DoSendFile(aGuid, aFileName, fileId, aData, aQoS, aSize);
}

void TjxoWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName) {
  SendFile(aGuid, aFileName, FFiles.BufferSize, FFiles.QoS.Level);
}

void TjxoWSProtocol_Files_Server::SendFile(const std::string& aGuid, const std::string& aFileName,
                                           const std::string& aData, const std::string& aFileId) {
  SendFile(aGuid, aFileName, FFiles.BufferSize, FFiles.QoS.Level, aData, aFileId);
}

// Sends header and chunks in one go, without waiting for answers. The file closes when the handle
// goes out of scope, also when a write fails and raises.
void TjxoWSProtocol_Files_Server::DoSendFile(const std::string& aGuid, const std::string& aFileName,
                                             const std::string& aFileId, const std::string& aData, TwsQoS aQoS,
                                             int aSize, const std::string& aChannel) {
  TjxoWSFileHandle f;
  f.OpenRead(aFileName);
  // Measured once: bytes added to the file later are not sent, and a file that shrinks makes
  // ReadAt raise.
  const int64_t total = f.Size();
  TjxoWSMessageFile h = NewHeader(aFileName, total, aFileId, aData, aQoS, aSize, aChannel);
  if (OnFileBeforeSent) OnFileBeforeSent(h);
  auto send = [&](const TjxoWSMessageFile& aHeader, const std::string& aChunk) {
    if (!WriteHeader(aGuid, aHeader, aChunk)) throw TjxoWSFileException("No connection " + aGuid + ".");
  };
  send(h, {});
  SendChunks(f, h, aSize, send);
}

// Cuts the file by ChunkSize and passes each piece to aSend. With 250 bytes and a size of 100 the
// pieces hold 100, 100 and 50 bytes, their FilePosition is 100, 200 and 250, and the last is
// marked "stmLast". An empty file sends nothing here.
void TjxoWSProtocol_Files_Server::SendChunks(TjxoWSFileHandle& aFile, const TjxoWSMessageFile& aHeader, int aSize,
                                             const TChunkSender& aSend) {
  const int64_t total = aHeader.FileSize;
  for (int64_t pos = 0; pos < total;) {
    const int64_t n = ChunkSize(aSize, total - pos);
    const std::string bytes = aFile.ReadAt(pos, n);
    pos += n;
    TjxoWSMessageFile c = aHeader;
    // A fresh id for each chunk, so that each can be acknowledged separately.
    c.Id = jxoNewGuid();
    c.Streaming = pos >= total ? "stmLast" : "stmContinue";
    c.FilePosition = pos;
    aSend(c, bytes);
  }
}

// Writes only the first header and leaves the opened file in FSent; the receiver's requests then
// fetch the chunks through DoFileRequest. aFileId must be filled in by the caller, as it is half
// of the key.
void TjxoWSProtocol_Files_Server::DoSendFileQoS2(const std::string& aGuid, const std::string& aFileName,
                                                 const std::string& aFileId, const std::string& aChannel,
                                                 const std::string& aData, int aSize) {
  auto rec = std::make_shared<TjxoWSFileStream>();
  rec->Stream.OpenRead(aFileName);
  rec->MessageFile = NewHeader(aFileName, rec->Stream.Size(), aFileId, aData, qosLevel2, aSize, aChannel);
  rec->FileName = aFileName;
  rec->Guid = aGuid;
  rec->Id = aFileId;
  rec->Last = Now();
  {
    std::lock_guard g(FSentLock);
    // Indexing adds an empty slot when there is none; a filled one means that this file id is
    // still being sent to this connection.
    TStreamPtr& slot = FSent[Key(aGuid, aFileId)];
    if (slot) throw TjxoWSFileException("Already sending a File, wait a try again later.");
    slot = rec;
  }
  const TjxoWSMessageFile h = rec->MessageFile;
  if (OnFileBeforeSent) OnFileBeforeSent(h);
  // Entered before the write, so that an acknowledgment arriving at once finds it.
  QoSAdd(aGuid, h);
  if (!WriteHeader(aGuid, h)) {
    std::lock_guard g(FSentLock);
    FSent.erase(Key(aGuid, aFileId));
    throw TjxoWSFileException("No connection " + aGuid + ".");
  }
}

// Sends the chunk that starts at aMessage.FilePosition, either for a receiver's request or, with
// aResend, for an overdue entry of the QoS list. A file no longer in FSent is finished, and the
// request is ignored.
void TjxoWSProtocol_Files_Server::DoFileRequest(const std::string& aGuid, const TjxoWSMessageFile& aMessage,
                                                bool aResend) {
  TStreamPtr rec;
  {
    std::lock_guard g(FSentLock);
    auto it = FSent.find(Key(aGuid, aMessage.FileId));
    if (it == FSent.end()) return;
    rec = it->second;
  }
  try {
    const TjxoWSMessageFile& h = rec->MessageFile;
    const int64_t total = h.FileSize, pos = aMessage.FilePosition;
    // A position equal to the size is allowed and gives an empty chunk marked as last.
    if (pos < 0 || pos > total) throw TjxoWSFileException("A chunk was requested outside the file.");
    // The chunk size is ours, whatever the request says.
    const int64_t n = ChunkSize(h.BufferSize, total - pos);
    const std::string bytes = rec->Stream.ReadAt(pos, n);
    TjxoWSMessageFile c = h;
    // A resend keeps its id, so the acknowledgment of either copy removes the entry.
    c.Id = aResend ? aMessage.Id : jxoNewGuid();
    // The header names the chunk's end, the entry below its start: 100 bytes from 100 are sent
    // with 200 and kept with 100.
    c.FilePosition = pos + n;
    c.Streaming = pos + n >= total ? "stmLast" : "stmContinue";
    if (OnFileSentFragmentRequest) {
      bool cancel = false;
      OnFileSentFragmentRequest(c, cancel);
      if (cancel) throw TjxoWSFileException("File Cancelled.");
    }
    if (!aResend) {
      // Kept with the chunk's start, so that a resend reads the same bytes.
      TjxoWSMessageFile entry = c;
      entry.FilePosition = pos;
      QoSAdd(aGuid, entry);
    }
    rec->Last = Now();
    // The record stays until the receiver confirms, so a lost last chunk can
    // still be sent again.
    WriteHeader(aGuid, c, bytes);
  } catch (const std::exception& e) {
    const std::string fileId = aMessage.FileId;
    // A failure or cancellation ends the whole transfer: entries and record go, and the receiver
    // is told, so that it drops its part as well.
    QoSDelete(aGuid, [&](const TjxoWSFilesQoSItem& i) { return i.MessageFile.FileId == fileId; });
    {
      std::lock_guard g(FSentLock);
      FSent.erase(Key(aGuid, fileId));
    }
    Answer(aGuid, rec->MessageFile, kReceivedError, e.what());
  }
}

void TjxoWSProtocol_Files_Server::BroadcastFile(const std::string& aFileName, int aSize, const std::string& aData,
                                                TwsQoS aQoS, const std::string& aChannel,
                                                const std::vector<std::string>& Exclude,
                                                const std::vector<std::string>& Include, const std::string& aFileId) {
  // One id serves all recipients; the records stay apart because their keys also contain the
  // connection's GUID.
  const std::string fileId = aFileId.empty() ? jxoNewGuid() : aFileId;
  std::vector<TjxoWSConnectionPtr> to;
  DoGetRecipients(aChannel, Exclude, to, Include);
  if (aQoS == qosLevel2) {
    for (const TjxoWSConnectionPtr& c : to) {
      if (!c || c->Disconnected()) continue;
      try {
        DoSendFileQoS2(c->Guid(), aFileName, fileId, aChannel, aData, aSize);
      } catch (const std::exception& e) {
        // One recipient's failure is reported for its connection and the others still get the
        // file.
        DoNotifyError(c, e.what());
      }
    }
    return;
  }
  // Below level 2 the file is read once and each frame goes to all recipients before the next
  // chunk is read.
  TjxoWSFileHandle f;
  f.OpenRead(aFileName);
  const int64_t total = f.Size();
  const TjxoWSMessageFile h = NewHeader(aFileName, total, fileId, aData, aQoS, aSize, aChannel);
  auto send = [&](const TjxoWSMessageFile& aHeader, const std::string& aChunk) {
    const std::string frame = jxoWriteFileFrame(aHeader.Write(), aChunk);
    for (const TjxoWSConnectionPtr& c : to) {
      // A new stream for each recipient, so whatever a write does to its stream does not affect
      // the next one.
      jxo::plat::MemoryStream s(frame);
      DoWriteToConnection(c, s);
    }
  };
  send(h, {});
  SendChunks(f, h, aSize, send);
}

void TjxoWSProtocol_Files_Server::BroadcastFile(const std::string& aFileName, const std::string& aData,
                                                const std::string& aChannel, const std::vector<std::string>& Exclude,
                                                const std::vector<std::string>& Include, const std::string& aFileId) {
  BroadcastFile(aFileName, FFiles.BufferSize, aData, FFiles.QoS.Level, aChannel, Exclude, Include, aFileId);
}

// ---- QoS ----

void TjxoWSProtocol_Files_Server::QoSAdd(const std::string& aGuid, const TjxoWSMessageFile& aMessage) {
  {
    std::lock_guard g(FQoSLock);
    // Date is the time of entry and is not renewed by a resend, so an overdue message goes out
    // again at each run of the timer until QoSDelete removes it.
    FQoSList.push_back({Now(), aGuid, aMessage});
  }
  // An entry is only worth keeping when something will look at it.
  StartQoSTimer();
}

// aWhich runs while FQoSLock is held, so it must only look at the entry and not call back into the
// QoS list.
void TjxoWSProtocol_Files_Server::QoSDelete(const std::string& aGuid,
                                            const std::function<bool(const TjxoWSFilesQoSItem&)>& aWhich) {
  std::lock_guard g(FQoSLock);
  std::erase_if(FQoSList, [&](const TjxoWSFilesQoSItem& i) { return i.Guid == aGuid && aWhich(i); });
}

void TjxoWSProtocol_Files_Server::DoQoSResend() {
  std::vector<TjxoWSFilesQoSItem> due;
  {
    std::lock_guard g(FQoSLock);
    const int64_t now = Now();
    // Whole seconds, and strictly more than Timeout: with 10, an entry 10,999 ms old still waits
    // and one of 11,000 ms is due.
    for (const TjxoWSFilesQoSItem& i : FQoSList)
      if ((now - i.Date) / 1000 > FFiles.QoS.Timeout) due.push_back(i);
  }
  // Written outside the lock: a slow peer must not hold up the others.
  for (const TjxoWSFilesQoSItem& i : due) {
    // A request is repeated as it is. Other entries are what this side sent as a file's sender, so
    // their bytes are read again; an unacknowledged first header has position 0 and goes out as
    // the first chunk, which also opens the file in Receive.
    if (i.MessageFile.Method == kRequest)
      WriteHeader(i.Guid, i.MessageFile);
    else
      DoFileRequest(i.Guid, i.MessageFile, true);
  }
}

// ---- served files and registration ----

std::string TjxoWSProtocol_JS_Files::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_FILES_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_HTML_Files::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_FILES_TALVORO", GetFileName());
}

void jxoRegisterFilesServedFiles() {
  static std::once_flag once;
  // Every constructor calls this, perhaps on several threads at once; call_once lets one of them
  // register and makes the others wait until that is done.
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_Files>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_Files>();
  });
}
