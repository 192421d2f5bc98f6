#pragma once
// Headless chromium for tests that load the server's pages: its own process
// group and throw-away profile, spoken to over the DevTools pipe (commands on
// its fd 3, replies on its fd 4, each message ended by a NUL). The destructor
// kills the whole group and removes the profile, also when a test fails.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace jxo::test {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

class Chromium {
 public:
  // Starts it with the usual headless flags plus aFlags, on about:blank. It
  // is killed when the creating thread ends: create it on a thread that lives
  // as long as it does (the test's main thread).
  explicit Chromium(const std::vector<std::string>& aFlags);
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // Sends a command and waits for its reply until aDeadline; the reply's
  // text, or empty when none came (the browser died or the time ran out).
  std::string Call(const std::string& aMethod, const std::string& aParams, const std::string& aSession,
                   std::chrono::steady_clock::time_point aDeadline);
  // A new tab attached in flat mode: its session id, or empty when chromium
  // cannot start here.
  std::string NewPage(std::chrono::steady_clock::time_point aDeadline);
  // Goes to aURL through about:blank (so that a URL differing only in its
  // fragment loads again); false when the navigation failed.
  bool Navigate(const std::string& aSession, const std::string& aURL,
                std::chrono::steady_clock::time_point aDeadline);
  // Evaluates aExpression (awaiting a promise) and returns its value as a
  // string; empty when there was none. Retried while the page's context is
  // being replaced by a load.
  std::string Evaluate(const std::string& aSession, const std::string& aExpression,
                       std::chrono::steady_clock::time_point aDeadline);
  // The end of chromium's standard error, for failure messages.
  std::string ErrTail() const;

 private:
  bool WriteAll(const std::string& aData);
  std::string FDir;
  pid_t FPid = -1;
  int FWrite = -1, FRead = -1;
  int FId = 0;
  std::string FBuffer;
};

// aText as a JSON string literal.
std::string JsonString(const std::string& aText);
std::string PercentDecode(const std::string& aText);
// The first group of aPattern in aText, or empty.
std::string RegexGroup(const std::string& aText, const std::string& aPattern);

}  // namespace jxo::test
