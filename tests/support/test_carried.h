#pragma once
// A sub-protocol object carried by a broker (server or client side) that logs
// each message, binary and broker event reaching it as "<name> <what>".
// Single-threaded use: the log is the caller's and is not locked.
#include <string>
#include <utility>
#include <vector>

#include "jxoWebSocket_Components.h"

namespace jxo::test {

template <class Base>
class LoggingCarried : public Base {
 public:
  LoggingCarried(std::string aName, std::vector<std::string>& aLog) : FLog(aLog) {
    this->Protocol = aName;
    FName = std::move(aName);
  }
  ~LoggingCarried() override { this->BeginDestroy(); }
  void DoNotifyMessage(const TjxoWSConnectionPtr&, const std::string& aText) override {
    FLog.push_back(FName + " text " + aText);
  }
  void DoNotifyBinary(const TjxoWSConnectionPtr&, jxo::plat::MemoryStream& aData) override {
    FLog.push_back(FName + " binary " + aData.ToBytes());
  }
  void DoBrokerConnect(const TjxoWSConnectionPtr&) override { FLog.push_back(FName + " connect"); }
  void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr&) override { FLog.push_back(FName + " before"); }
  void DoBrokerAfterDisconnect(const TjxoWSConnectionPtr&) override { FLog.push_back(FName + " after"); }

 private:
  std::vector<std::string>& FLog;
  std::string FName;
};

}  // namespace jxo::test
