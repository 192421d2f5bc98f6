/*
 * Starts a headless browser in a child process and drives it with JSON commands over two pipes.
 * Call is the base of the rest: it writes one NUL-ended message through WriteAll and reads until
 * the reply with its id arrives. NewPage yields the session id that Navigate and Evaluate then
 * need. The id counter and the read buffer are shared by these calls without a lock, so only one
 * may run at a time.
 */
#include "test_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace jxo::test {

namespace {
// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

std::string JsonString(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// "a%20b" becomes "a b": at i = 1 two digits follow, 0x20 is appended and i skips them. A '%' with
// fewer than two characters after it is copied as it is; std::stoi throws if no hex digit follows.
std::string PercentDecode(const std::string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '%' && i + 2 < aText.size()) {
      out += char(std::stoi(aText.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += aText[i];
    }
  }
  return out;
}

std::string RegexGroup(const std::string& aText, const std::string& aPattern) {
  std::smatch m;
  return std::regex_search(aText, m, std::regex(aPattern)) ? std::string(m[1]) : std::string();
}

Chromium::Chromium(const std::vector<std::string>& aFlags) {
  char tmpl[] = "/tmp/jxo-chromium-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  FDir = tmpl;
  std::vector<std::string> args = {kChromiumPath, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                   "--disable-extensions", "--disable-dev-shm-usage", "--remote-debugging-pipe",
                                   "--user-data-dir=" + FDir + "/profile"};
  args.insert(args.end(), aFlags.begin(), aFlags.end());
  args.push_back("about:blank");
  // The argument list is built before fork, so that the child need not allocate memory. The
  // pointers refer to the strings in args, which must not change from here on.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the browser from inheriting the parent's ends; holding a copy of its own
  // command pipe's write end, it would never see that pipe close.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string err = FDir + "/stderr.txt";
  const pid_t parent = getpid();
  FPid = fork();
  if (FPid < 0) throw std::runtime_error("fork failed");
  if (FPid == 0) {
    // Dies with the test even when the test is killed (the browser's helpers
    // leave when it goes).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it was already
    // gone, the child has a new parent and leaves here.
    if (getppid() != parent) _exit(125);
    setpgid(0, 0);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int n = open("/dev/null", O_RDWR);
    if (e < 0 || n < 0) _exit(126);
    // Moved out of the way first, so that the dup2 calls below cannot clobber them.
    const int in = fcntl(toChild[0], F_DUPFD_CLOEXEC, 10), out = fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
    dup2(n, 0);
    dup2(n, 1);
    dup2(e, 2);
    // dup2 clears close-on-exec on the new descriptor, so 3 and 4 survive execv while the copies
    // from 10 up are closed by it.
    dup2(in, 3);
    dup2(out, 4);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first; the
  // destructor's kill depends on it.
  setpgid(FPid, FPid);
  // With the child's ends closed here, a read reports end of file once the browser is gone,
  // instead of waiting for the deadline.
  close(toChild[0]);
  close(fromChild[1]);
  FWrite = toChild[1];
  FRead = fromChild[0];
}

Chromium::~Chromium() {
  if (FWrite >= 0) close(FWrite);
  if (FRead >= 0) close(FRead);
  if (FPid > 0) {
    // The negative pid addresses the whole group. Killing and reaping come before the folder is
    // removed, since a running browser would still write to its profile.
    kill(-FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

// Events and late replies to earlier calls that timed out are read and dropped. An incomplete
// message stays in FBuffer for the next round or the next call. An error reply carries the id too
// and is returned like any other, so callers must look into the text.
std::string Chromium::Call(const std::string& aMethod, const std::string& aParams, const std::string& aSession,
                           std::chrono::steady_clock::time_point aDeadline) {
  const int id = ++FId;
  std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + aMethod + "\",\"params\":" + aParams;
  if (!aSession.empty()) msg += ",\"sessionId\":\"" + aSession + "\"";
  msg += "}";
  msg.push_back('\0');
  if (!WriteAll(msg)) return {};
  // The closing [,}] keeps id 1 from matching a reply with "id":12.
  const std::regex idPattern("\"id\":" + std::to_string(id) + "[,}]");
  for (;;) {
    size_t end;
    while ((end = FBuffer.find('\0')) != std::string::npos) {
      std::string one = FBuffer.substr(0, end);
      FBuffer.erase(0, end + 1);
      if (std::regex_search(one, idPattern)) return one;  // anything else is an event
    }
    // Recomputed each round, so a steady stream of events cannot extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{FRead, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return {};
    char buf[65536];
    const ssize_t n = read(FRead, buf, sizeof buf);
    if (n <= 0) return {};
    FBuffer.append(buf, size_t(n));
  }
}

// Both commands go out with no session, to the browser itself. The targetId from the first is what
// the second attaches to.
std::string Chromium::NewPage(std::chrono::steady_clock::time_point aDeadline) {
  const std::string target =
      RegexGroup(Call("Target.createTarget", "{\"url\":\"about:blank\"}", "", aDeadline), "\"targetId\":\"([^\"]+)\"");
  if (target.empty()) return {};
  return RegexGroup(Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}", "", aDeadline),
                    "\"sessionId\":\"([^\"]+)\"");
}

bool Chromium::Navigate(const std::string& aSession, const std::string& aURL,
                        std::chrono::steady_clock::time_point aDeadline) {
  if (Call("Page.navigate", "{\"url\":\"about:blank\"}", aSession, aDeadline).empty()) return false;
  const std::string nav = Call("Page.navigate", "{\"url\":" + JsonString(aURL) + "}", aSession, aDeadline);
  // Only the reply to the command is awaited, not the end of the page's load.
  return !nav.empty() && nav.find("errorText") == std::string::npos;
}

// A result of say "hi" travels as say%20%22hi%22. With no quote or backslash left in it, the
// simple pattern below takes the whole value.
std::string Chromium::Evaluate(const std::string& aSession, const std::string& aExpression,
                               std::chrono::steady_clock::time_point aDeadline) {
  // Percent-encoded on the way, so that the reply's value needs no JSON unescaping.
  const std::string wrapped = "Promise.resolve((function () { return (" + aExpression +
                              "); })()).then(function (v) { return encodeURIComponent(String(v)); })";
  const std::string params =
      "{\"expression\":" + JsonString(wrapped) + ",\"awaitPromise\":true,\"returnByValue\":true}";
  // The page's load may still be running: evaluate again when its context was replaced.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string reply = Call("Runtime.evaluate", params, aSession, aDeadline);
    // No reply ends the attempts at once, while a reply without a string value uses up one of the
    // five.
    if (reply.empty()) return {};
    std::smatch m;
    static const std::regex value("\"value\":\"([^\"]*)\"");
    if (std::regex_search(reply, m, value)) return PercentDecode(m[1]);
  }
  return {};
}

bool Chromium::WriteAll(const std::string& aData) {
  // A browser that died must not take the test process with it: SIGPIPE is
  // blocked on this thread while writing, and a pending one is taken back.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  bool ok = true;
  // A pipe may accept only part of the data, so writing goes on from what is done.
  for (size_t done = 0; ok && done < aData.size();) {
    const ssize_t n = write(FWrite, aData.data() + done, aData.size() - done);
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  if (!ok) {
    const timespec zero{0, 0};
    // The zero timeout makes this return at once when no signal is pending. It must run before the
    // old mask is restored, or the pending SIGPIPE would be delivered then.
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string Chromium::ErrTail() const {
  const std::string e = ReadFile(FDir + "/stderr.txt");
  return e.size() > 3000 ? e.substr(e.size() - 3000) : e;
}

}  // namespace jxo::test
