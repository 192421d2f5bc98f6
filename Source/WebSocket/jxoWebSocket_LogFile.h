#pragma once
// Traffic logs of WebSocket connections. Besides the raw bytes of a
// connection they can write frames decoded ("[text] Hello"), which on a
// client replaces the raw, masked bytes of the frames it sends. Header values
// that carry credentials are redacted in raw entries; log files are created
// readable by their owner only. Message bodies are logged as they are: turn a
// log on only where that is acceptable.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jxoPlatform_Net.h"

// Current local date and time as the logs write it: "2026-12-17 10:20:30.456".
std::string jxoLogDateTimeText();

// One log line sink shared by an intercept and the per-connection intercepts
// it makes; every line is written under its lock, so lines never interleave.
class TjxoLogSink {
 public:
  explicit TjxoLogSink(std::function<void(const std::string&)> aWriter) : FWriter(std::move(aWriter)) {}
  // Appends to the file (created with mode 0600).
  static std::shared_ptr<TjxoLogSink> ToFile(const std::string& aFileName);
  void WriteLine(const std::string& aLine);
  std::mutex& Lock() { return FLock; }

 private:
  std::mutex FLock;
  std::function<void(const std::string&)> FWriter;
};

class TjxoIdLogFileBase : public jxo::plat::IoIntercept {
 public:
  explicit TjxoIdLogFileBase(std::shared_ptr<TjxoLogSink> aSink) : FSink(std::move(aSink)) {}

  void Receive(jxo::plat::Bytes& aData) override;
  void Send(jxo::plat::Bytes& aData) override;

  // Raw entries, redacted.
  virtual void LogSendString(const std::string& aText);
  // "Sent <date-time>: <text>".
  virtual void LogSendDecodedString(const std::string& aText);
  virtual void LogRecvString(const std::string& aText);
  // "Recv <date-time>: <text>".
  virtual void LogRecvDecodedString(const std::string& aText);
  void EnterCS() { FSink->Lock().lock(); }
  void LeaveCS() { FSink->Lock().unlock(); }

  bool LogTime = true;
  // CR and LF of logged text shown as "<EOL>".
  bool ReplaceCRLF = true;

 protected:
  std::string Text(const std::string& aText) const;
  std::shared_ptr<TjxoLogSink> FSink;
};

// A client's log: frames it sends can be logged decoded instead of raw.
class TjxoWSIdLogFileClient : public TjxoIdLogFileBase {
 public:
  using TjxoIdLogFileBase::TjxoIdLogFileBase;
  void Send(jxo::plat::Bytes& aData) override;
  // False while a frame is being written.
  std::atomic<bool> SentData{true};
  bool UnMaskFrames = false;
};

class TjxoWSIdLogFileServerConnection;

// A server's log: each accepted connection gets its own intercept that writes
// into this one's sink with a connection prefix.
class TjxoWSIdLogFileServer {
 public:
  explicit TjxoWSIdLogFileServer(std::shared_ptr<TjxoLogSink> aSink) : FSink(std::move(aSink)) {}
  std::shared_ptr<TjxoWSIdLogFileServerConnection> Accept(const std::string& aConnectionPrefix);

  bool LogTime = true;
  bool ReplaceCRLF = true;
  bool UnMaskFrames = true;

 private:
  std::shared_ptr<TjxoLogSink> FSink;
};

class TjxoWSIdLogFileServerConnection : public TjxoIdLogFileBase {
 public:
  TjxoWSIdLogFileServerConnection(std::shared_ptr<TjxoLogSink> aSink, std::string aPrefix)
      : TjxoIdLogFileBase(std::move(aSink)), FPrefix(std::move(aPrefix)) {}
  void LogSendString(const std::string& aText) override;
  void LogRecvString(const std::string& aText) override;
  // "<prefix> <<-- <date-time>: <text>".
  void LogRecvDecodedString(const std::string& aText) override;
  const std::string& Prefix() const { return FPrefix; }
  bool UnMaskFrames = true;

 private:
  std::string FPrefix;
};
