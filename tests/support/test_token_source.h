#pragma once
// A stand-in token source (in place of the OAuth2 and JWT clients): each
// Start hands out the next token "t1", "t2" ... or the scripted error, at
// once on the caller's thread or later from a thread of its own, or never.
#include <atomic>
#include <string>
#include <thread>

#include "jxoHTTP_Classes.h"

namespace jxo::test {

class TokenSource : public TjxoHTTPComponentClientAuthToken_Base {
 public:
  enum Mode { Now, Later, Never };
  ~TokenSource() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    ++Starts;
    if (Answer == Never) return;
    if (FThread.joinable()) FThread.join();
    if (Answer == Now) return Give();
    FThread = std::thread([this] { Give(); });
  }
  int RefreshTokenAfter() const override { return RefreshAfter; }
  // Hands out the next token now, from the caller's thread (a refresh).
  void Give() {
    if (!Error.empty()) return DoAuthTokenError(Error, "scripted failure", {});
    const int n = ++Given;
    DoAuthToken(TokenType, Empty ? std::string() : Prefix + std::to_string(n), {});
  }

  Mode Answer = Now;
  std::string TokenType = "Bearer";
  std::string Prefix = "t";
  std::string Error;
  bool Empty = false;  // hands out empty tokens
  int RefreshAfter = 0;
  std::atomic<int> Starts{0};
  std::atomic<int> Given{0};

 private:
  std::thread FThread;
};

}  // namespace jxo::test
