#pragma once
// The server side of the file transfer sub-protocol "files.talvoro". A file
// travels as binary messages: ten ASCII digits with the byte length of a
// header, the header (twelve fields joined by "|"), then a chunk of the file.
// Level 0 sends and forgets; level 1 adds an acknowledgment of every frame, a
// completion notice and a size check; level 2 lets the receiver ask for each
// chunk, resume a partly received file, and resends what goes unanswered.
// Text messages are the JSON-RPC messages of the "talvoro" protocol, for
// channel subscriptions and plain text.
//
// Files a peer sends are saved only under Files.SaveDirectory, by their bare
// name: a name that could reach outside it is refused, a file that exists is
// never overwritten (at level 2 the application may let a transfer resume
// it), and only a file the transfer created is deleted when it fails.
//
// Threads: handlers run where the server's notify mode puts them (each
// connection's own thread by default); the lists have locks of their own.
// Sending at levels 0 and 1 writes the whole file from the calling thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_Component.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Protocol_jxo_Message.h"

// One frame header; a plain value, copied freely.
class TjxoWSMessageFile {
 public:
  void Clear();
  // Raises TjxoWSMessageException "Error decoding message." unless the text
  // has exactly twelve fields, and for a number field that is no number.
  void Read(const std::string& aText);
  std::string Write() const;

  int32_t BufferSize = 0;
  std::string Channel;
  std::string ConnectionId;
  std::string Method;
  std::string Data;
  std::string FileName;
  int64_t FilePosition = 0;
  int64_t FileSize = 0;
  std::string FileId;
  std::string Id;
  std::string QoS = "qosLevel0";
  std::string Streaming = "stmNone";
  std::string Text;
  uint32_t ThreadId = 0;  // not transmitted
};

// "stmNone" ... and back (an unknown name is stmNone).
std::string jxoStreamingName(TwsStreaming aValue);
TwsStreaming jxoStreamingFromName(const std::string& aName);

// A received frame: the header and the chunk after it. False (and nothing
// taken) for bytes that are no frame: fewer than ten digits, a length over
// aMaxHeader or over what follows.
bool jxoReadFileFrame(const std::string& aFrame, std::string& aHeader, std::string& aChunk,
                      size_t aMaxHeader = 65536);
std::string jxoWriteFileFrame(const std::string& aHeader, const std::string& aChunk = {});

// The bare name of a file name from a peer: the part after the last "/" or
// "\". Empty when that is "", "." or "..", longer than 255 bytes, or holds a
// NUL or a control character.
std::string jxoBareFileName(const std::string& aName);

class TjxoWSFiles_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // Bytes per chunk; 0 sends the rest in one chunk.
  int BufferSize = 0;
  bool ClearReceivedStreamsOnDisconnect = true;
  bool ClearSentStreamsOnDisconnect = true;
  // With a trailing "/" when not empty. Empty: nothing is received.
  std::string SaveDirectory() const;
  void SetSaveDirectory(const std::string& aValue) { FSaveDirectory = aValue; }

 private:
  std::string FSaveDirectory;
};

class TjxoWSFilesQoS_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  int Interval = 60;  // seconds between resend checks
  TwsQoS Level = qosLevel0;
  int Timeout = 300;  // seconds a request or chunk may go unanswered
};

class TjxoWSFilesServerQoS_Options : public TjxoWSFilesQoS_Options {};

class TjxoWSFilesServer_Options : public TjxoWSFiles_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoWSFilesServerQoS_Options QoS;
};

// An open local file of one transfer.
class TjxoWSFileHandle {
 public:
  TjxoWSFileHandle() = default;
  ~TjxoWSFileHandle();
  TjxoWSFileHandle(const TjxoWSFileHandle&) = delete;
  TjxoWSFileHandle& operator=(const TjxoWSFileHandle&) = delete;
  bool IsOpen() const { return FFd >= 0; }
  void Close();
  // Raise jxo::plat::Exception with the system's reason.
  void OpenRead(const std::string& aPath);
  // A new file only (no following of a link); False when it exists.
  bool CreateNew(const std::string& aPath);
  // An existing regular file (no following of a link).
  void OpenExisting(const std::string& aPath);
  int64_t Size() const;
  void WriteAt(int64_t aPosition, const std::string& aBytes);
  std::string ReadAt(int64_t aPosition, int64_t aCount);

 private:
  int FFd = -1;
};

// One transfer in progress, to or from one connection.
class TjxoWSFileStream {
 public:
  std::string FileName;  // the local path
  std::string Guid;      // the peer connection
  std::string Id;        // the FileId
  std::atomic<int64_t> Last{0};  // monotonic milliseconds of the last access
  bool Created = false;  // the local file was made by this transfer
  int64_t Received = 0;  // level 2: the end of the furthest chunk taken
  std::atomic<bool> Done{false};  // level 2: complete, kept a while so that a chunk sent again is known
  TjxoWSFileHandle Stream;
  TjxoWSMessageFile MessageFile;  // the last header
};

// Sent headers and requests that wait for their answer (level 2).
struct TjxoWSFilesQoSItem {
  int64_t Date = 0;
  std::string Guid;
  TjxoWSMessageFile MessageFile;
};

class TjxoWSFileException : public jxo::plat::Exception {
 public:
  using jxo::plat::Exception::Exception;
};

using TjxoWSFileBeforeEvent = std::function<void(const TjxoWSMessageFile& aMessage)>;
using TjxoWSFileFragmentRequestEvent = std::function<void(const TjxoWSMessageFile& aMessage, bool& Cancel)>;
using TjxoWSFileEvent = std::function<void(TjxoWSConnection* Connection, const TjxoWSMessageFile& aMessage)>;
using TjxoWSFileErrorEvent =
    std::function<void(TjxoWSConnection* Connection, const TjxoWSMessageFile& aMessage, const std::string& Error)>;
using TjxoWSFileAuthorizationEvent = std::function<void(TjxoWSConnection* Connection, const TjxoWSMessageFile& aMessage,
                                                        std::string& aFileName, bool& Accept)>;
using TjxoWSFileFragmentEvent =
    std::function<void(TjxoWSConnection* Connection, const TjxoWSMessageFile& aMessage, bool& Cancel)>;

class TjxoWSProtocol_Files_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_Files_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_Files_Server() override;

  // Then starts the QoS timer.
  void Loaded() override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoNotifyBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData) override;
  void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  // aMessage as "jxo@message" to that connection.
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  using TjxoWSProtocol_Subscription_Server_Base::WriteData;

  // Sends a local file to one connection. An empty aFileId gets a new GUID.
  // Raises for a file that cannot be read or whose name holds "|".
  void SendFile(const std::string& aGuid, const std::string& aFileName, int aSize, TwsQoS aQoS,
                const std::string& aData = {}, const std::string& aFileId = {});
  void SendFile(const std::string& aGuid, const std::string& aFileName);
  void SendFile(const std::string& aGuid, const std::string& aFileName, const std::string& aData,
                const std::string& aFileId);
  // Sends a local file to every connection of the protocol, or to the
  // subscribers of aChannel, minus Exclude, limited to Include.
  void BroadcastFile(const std::string& aFileName, int aSize, const std::string& aData, TwsQoS aQoS,
                     const std::string& aChannel = {}, const std::vector<std::string>& Exclude = {},
                     const std::vector<std::string>& Include = {}, const std::string& aFileId = {});
  void BroadcastFile(const std::string& aFileName, const std::string& aData = {}, const std::string& aChannel = {},
                     const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {},
                     const std::string& aFileId = {});

  TjxoWSFilesServer_Options& Files() { return FFiles; }
  // A new QoS interval holds for a running timer too.
  void SetFiles(const TjxoWSFilesServer_Options& aValue);

  TjxoWSFileBeforeEvent OnFileBeforeSent;
  TjxoWSFileFragmentRequestEvent OnFileSentFragmentRequest;
  TjxoWSFileEvent OnFileSentAcknowledgment;
  TjxoWSFileEvent OnFileSent;
  TjxoWSFileErrorEvent OnFileSentError;
  TjxoWSFileAuthorizationEvent OnFileReceivedAuthorization;
  TjxoWSFileFragmentEvent OnFileReceivedFragment;
  TjxoWSFileEvent OnFileReceived;
  TjxoWSFileErrorEvent OnFileReceivedError;

  // Started by Loaded, and by the first request or chunk that may need a resend.
  void StartQoSTimer();
  void StopQoSTimer();
  // Sends again every request and chunk older than QoS.Timeout seconds.
  virtual void DoQoSResend();

  // Transfers in progress and QoS entries, for diagnostics.
  size_t ReceivedCount();
  size_t SentCount();
  size_t QoSCount();

  const std::string WSMessageId;
  const std::string WSMessageFileId;
  // The largest file a peer may announce, and the largest chunk this server
  // sends in one frame.
  std::atomic<int64_t> MaxFileSize{int64_t(1) << 34};
  std::atomic<int> MaxChunkSize{16 << 20};
  // Files one connection may be sending to this server at once; each holds
  // an open file until it completes or the connection goes.
  std::atomic<int> MaxReceivingFiles{32};
  // Milliseconds per second of QoS.Interval, and the monotonic clock in
  // milliseconds; tests shorten and replace them before the timer starts.
  int TimerUnitMs = 1000;
  std::function<int64_t()> Clock;

 protected:
  virtual void DoReadFileFrame(const TjxoWSConnectionPtr& aConnection, const std::string& aFrame);
  virtual void DoReceiveFile(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& aMessage,
                             const std::string& aChunk);
  virtual void DoFileRequest(const std::string& aGuid, const TjxoWSMessageFile& aMessage, bool aResend);
  virtual void DoSendFile(const std::string& aGuid, const std::string& aFileName, const std::string& aFileId,
                          const std::string& aData, TwsQoS aQoS, int aSize, const std::string& aChannel = {});
  virtual void DoSendFileQoS2(const std::string& aGuid, const std::string& aFileName, const std::string& aFileId,
                              const std::string& aChannel, const std::string& aData, int aSize);
  bool WriteHeader(const std::string& aGuid, const TjxoWSMessageFile& aHeader, const std::string& aChunk = {});

 private:
  using TStreamPtr = std::shared_ptr<TjxoWSFileStream>;
  static std::string Key(const std::string& aGuid, const std::string& aFileId) { return aGuid + "_" + aFileId; }
  void KeepCompleted(const std::string& aGuid, const TStreamPtr& aRecord);
  int64_t Now() const;
  TjxoWSMessageFile NewHeader(const std::string& aFileName, int64_t aSize, const std::string& aFileId,
                              const std::string& aData, TwsQoS aQoS, int aBufferSize, const std::string& aChannel);
  int64_t ChunkSize(int aBufferSize, int64_t aRest) const;
  using TChunkSender = std::function<void(const TjxoWSMessageFile& aHeader, const std::string& aChunk)>;
  // Every chunk of the file after its first header, in order (levels 0 and 1).
  void SendChunks(TjxoWSFileHandle& aFile, const TjxoWSMessageFile& aHeader, int aSize, const TChunkSender& aSend);
  void Answer(const std::string& aGuid, const TjxoWSMessageFile& aMessage, const char* aMethod,
              const std::string& aText = {});
  void FailReceive(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& aMessage, const std::string& aError);
  void DeleteReceived(const std::string& aKey, bool aDeleteFile);
  void DeleteConnection(const std::string& aGuid);
  void QoSAdd(const std::string& aGuid, const TjxoWSMessageFile& aMessage);
  void QoSDelete(const std::string& aGuid, const std::function<bool(const TjxoWSFilesQoSItem&)>& aWhich);
  void Receive(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageFile& aMessage, const std::string& aChunk);
  void Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage, bool aSubscribe);

  TjxoWSFilesServer_Options FFiles;
  std::mutex FSentLock, FQoSLock, FReceivedLock, FTimerLock;
  std::map<std::string, TStreamPtr> FSent, FReceived;  // by GUID_FileId
  std::vector<TjxoWSFilesQoSItem> FQoSList;
  std::unique_ptr<TjxoTimer> FQoSTimer;
};

class TjxoWSProtocol_JS_Files : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "files.talvoro.js"; }
};

class TjxoWSProtocol_HTML_Files : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "files.talvoro.html"; }
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterFilesServedFiles();
