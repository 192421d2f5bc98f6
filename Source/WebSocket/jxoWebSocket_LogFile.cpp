/*
 * Turns a connection's traffic into log lines. The intercept calls Receive and Send hand their
 * bytes on as text; the text is redacted, has its line breaks replaced when asked, gets its
 * direction and time, and goes to a sink. Server connections share their server's sink and put
 * their own prefix in front of each line. The sink's lock keeps lines from different threads
 * whole.
 */
#include "jxoWebSocket_LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

std::string jxoLogDateTimeText() {
  using namespace std::chrono;
  // Read once, so that the seconds and the milliseconds belong to the same instant.
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The remainder of the milliseconds since the epoch: a count ending in 45123 gives 123.
  const int ms = int(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::shared_ptr<TjxoLogSink> TjxoLogSink::ToFile(const std::string& aFileName) {
  // O_APPEND keeps what the file already holds and puts each write at its end. The mode applies
  // only when the file is created, and gives access to its owner alone.
  const int fd = ::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw jxo::plat::SocketError("Cannot open log file \"" + aFileName + "\"");
  // The writer is a copyable function, so its copies share one descriptor through this holder; it
  // is closed when the last of them goes.
  auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return std::make_shared<TjxoLogSink>([holder](const std::string& line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      // A write may take only part of the line, say 60 of 100 bytes; the loop then goes on with
      // the other 40.
      const ssize_t n = ::write(*holder, p, left);
      if (n <= 0) return;  // a log that cannot be written never stops the connection
      p += n;
      left -= size_t(n);
    }
  });
}

void TjxoLogSink::WriteLine(const std::string& aLine) {
  // Held for the whole write, partial writes included, so two connections' lines never mix.
  std::lock_guard<std::mutex> g(FLock);
  FWriter(aLine + "\r\n");
}

std::string TjxoIdLogFileBase::Text(const std::string& aText) const {
  if (!ReplaceCRLF) return aText;
  std::string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    // A CR LF pair counts as one break, so its LF is skipped; a CR or LF alone counts as one too.
    if (aText[i] == '\r' && i + 1 < aText.size() && aText[i + 1] == '\n') {
      out += "<EOL>";
      ++i;
    } else if (aText[i] == '\r' || aText[i] == '\n') {
      out += "<EOL>";
    } else {
      out.push_back(aText[i]);
    }
  }
  return out;
}

void TjxoIdLogFileBase::Receive(jxo::plat::Bytes& aData) {
  LogRecvString(std::string(aData.begin(), aData.end()));
}

void TjxoIdLogFileBase::Send(jxo::plat::Bytes& aData) { LogSendString(std::string(aData.begin(), aData.end())); }

void TjxoIdLogFileBase::LogSendString(const std::string& aText) {
  // Redact() runs first, on text that still has its real line breaks; after Text() it might find
  // "<EOL>" in their place.
  FSink->WriteLine((LogTime ? jxoLogDateTimeText() + " " : std::string()) + "Sent: " +
                   Text(jxo::plat::TrafficLogIntercept::Redact(aText)));
}

void TjxoIdLogFileBase::LogRecvString(const std::string& aText) {
  FSink->WriteLine((LogTime ? jxoLogDateTimeText() + " " : std::string()) + "Recv: " +
                   Text(jxo::plat::TrafficLogIntercept::Redact(aText)));
}

void TjxoIdLogFileBase::LogSendDecodedString(const std::string& aText) {
  // Decoded lines carry the time whatever LogTime says.
  FSink->WriteLine("Sent " + jxoLogDateTimeText() + ": " + Text(aText));
}

void TjxoIdLogFileBase::LogRecvDecodedString(const std::string& aText) {
  FSink->WriteLine("Recv " + jxoLogDateTimeText() + ": " + Text(aText));
}

void TjxoWSIdLogFileClient::Send(jxo::plat::Bytes& aData) {
  // The frame being written is logged decoded instead of as masked bytes.
  if (!SentData && UnMaskFrames) return;
  TjxoIdLogFileBase::Send(aData);
}

std::shared_ptr<TjxoWSIdLogFileServerConnection> TjxoWSIdLogFileServer::Accept(const std::string& aConnectionPrefix) {
  // The sink is shared but the settings are copied, so changing them on the server later affects
  // only connections accepted afterwards.
  auto c = std::make_shared<TjxoWSIdLogFileServerConnection>(FSink, aConnectionPrefix);
  c->LogTime = LogTime;
  c->ReplaceCRLF = ReplaceCRLF;
  c->UnMaskFrames = UnMaskFrames;
  return c;
}

void TjxoWSIdLogFileServerConnection::LogSendString(const std::string& aText) {
  // The prefix comes before the time here: with prefix "c1" and LogTime off, "GET" is logged as
  // "c1 -->> GET".
  FSink->WriteLine(FPrefix + " -->> " + (LogTime ? jxoLogDateTimeText() + ": " : std::string()) +
                   Text(jxo::plat::TrafficLogIntercept::Redact(aText)));
}

void TjxoWSIdLogFileServerConnection::LogRecvString(const std::string& aText) {
  FSink->WriteLine(FPrefix + " <<-- " + (LogTime ? jxoLogDateTimeText() + ": " : std::string()) +
                   Text(jxo::plat::TrafficLogIntercept::Redact(aText)));
}

void TjxoWSIdLogFileServerConnection::LogRecvDecodedString(const std::string& aText) {
  FSink->WriteLine(FPrefix + " <<-- " + jxoLogDateTimeText() + ": " + Text(aText));
}
