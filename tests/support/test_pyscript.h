#pragma once
// A Python test peer from tests/data run with Debian's python3: it prints
// "PORT <n>" once it listens on 127.0.0.1; the destructor stops it.
#include <stdexcept>
#include <string>
#include <vector>

#include "test_process.h"

namespace jxo::test {

class PyScript {
 public:
  // aScript is relative to the test data folder.
  PyScript(const std::string& aScript, const std::vector<std::string>& aArgs) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/" + aScript};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    FProc.Start(argv);
    if (!FProc.WaitForOutput("PORT ", 15000)) throw std::runtime_error(aScript + " did not start: " + FProc.Output());
    FProc.WaitForOutput("\n", 2000);
    const std::string out = FProc.Output();
    FPort = std::stoi(out.substr(out.find("PORT ") + 5));
  }
  int Port() const { return FPort; }
  std::string Output() { return FProc.Output(); }

 private:
  ChildProcess FProc;
  int FPort = 0;
};

// Whether /usr/bin/python3 can import the module.
inline bool HavePythonModule(const std::string& aModule) {
  ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import " + aModule + "; print('have')"});
  return p.WaitForOutput("have", 10000);
}

}  // namespace jxo::test
