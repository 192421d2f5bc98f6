#pragma once
// A test peer from tests/data run with Debian's python3 (or node): it prints
// "PORT <n>" once it listens on 127.0.0.1; the destructor stops it.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_process.h"

namespace jxo::test {

class PyScript {
 public:
  // aScript is relative to the test data folder.
  PyScript(const std::string& aScript, const std::vector<std::string>& aArgs)
      : PyScript({"/usr/bin/python3"}, aScript, aArgs) {}
  int Port() const { return FPort; }
  std::string Output() { return FProc.Output(); }

 protected:
  PyScript(std::vector<std::string> aInterpreter, const std::string& aScript, const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv = std::move(aInterpreter);
    argv.push_back(std::string(JXO_TEST_DATA_DIR) + "/" + aScript);
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    FProc.Start(argv);
    if (!FProc.WaitForOutput("PORT ", 15000)) throw std::runtime_error(aScript + " did not start: " + FProc.Output());
    FProc.WaitForOutput("\n", 2000);
    const std::string out = FProc.Output();
    FPort = std::stoi(out.substr(out.find("PORT ") + 5));
  }

 private:
  ChildProcess FProc;
  int FPort = 0;
};

// The same for a script of Debian's node, with its packaged modules (node-ws).
class NodeScript : public PyScript {
 public:
  NodeScript(const std::string& aScript, const std::vector<std::string>& aArgs)
      : PyScript({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node"}, aScript, aArgs) {}
};

// Whether /usr/bin/python3 can import the module.
inline bool HavePythonModule(const std::string& aModule) {
  ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import " + aModule + "; print('have')"});
  return p.WaitForOutput("have", 10000);
}

// Whether node can load the packaged module.
inline bool HaveNodeModule(const std::string& aModule) {
  ChildProcess p;
  p.Start({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", "require('" + aModule + "'); console.log('have')"});
  return p.WaitForOutput("have", 10000);
}

}  // namespace jxo::test
