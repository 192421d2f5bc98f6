/*
 * Checks a URL, then passes it to the installed handler or, with none set, to a spawned xdg-open.
 * OpenURL checks before either path, so a handler gets only URLs that passed. Threads share the
 * handler, which is read and replaced under gHandlerLock.
 */
#include "jxoPlatform_Shell.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace jxo::plat {

namespace {

std::mutex gHandlerLock;
OpenURLHandler gHandler;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool SpawnXdgOpen(const std::string& aURL) {
  std::string program = "xdg-open";
  std::vector<char*> argv = {program.data(), const_cast<char*>(aURL.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The launcher returns at once, but it is still our child: reap it so that
  // no zombie stays behind.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

bool IsOpenableURL(const std::string& aURL) {
  size_t rest = 0;
  if (StartsWithNoCase(aURL, "https://"))
    rest = 8;
  else if (StartsWithNoCase(aURL, "http://"))
    rest = 7;
  else
    return false;
  if (aURL.size() <= rest || aURL[rest] == '/') return false;
  for (unsigned char c : aURL)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

bool OpenURL(const std::string& aURL) {
  if (!IsOpenableURL(aURL)) return false;
  OpenURLHandler handler;
  {
    // The copy is called after the lock is released, so a handler may itself call
    // SetOpenURLHandler without deadlock.
    std::lock_guard g(gHandlerLock);
    handler = gHandler;
  }
  return handler ? handler(aURL) : SpawnXdgOpen(aURL);
}

OpenURLHandler SetOpenURLHandler(OpenURLHandler aHandler) {
  std::lock_guard g(gHandlerLock);
  // The swap leaves the previous handler in the parameter.
  std::swap(gHandler, aHandler);
  return aHandler;
}

}  // namespace jxo::plat
