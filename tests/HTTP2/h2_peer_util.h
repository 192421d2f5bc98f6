#pragma once
// Debian's python3-hpack and python3-hyperframe as the other side: a script of
// tests/data/http2/ run with /usr/bin/python3, fed on standard input.
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace h2test {

inline std::string PeerScript(const std::string& aName) {
  return std::string(JXO_TEST_DATA_DIR) + "/http2/" + aName;
}

inline bool HavePythonModule(const std::string& aModule) {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import " + aModule});
  return p.Wait(60000) == 0;
}

// The peer's output lines; fails the test (and returns none) when it did not
// end well within the time.
inline std::vector<std::string> RunPeer(const std::string& aScript, const std::vector<std::string>& aArgs,
                                        const std::string& aInput) {
  std::vector<std::string> argv = {"/usr/bin/python3", PeerScript(aScript)};
  argv.insert(argv.end(), aArgs.begin(), aArgs.end());
  jxo::test::ChildProcess p;
  p.Start(argv);
  p.WriteStdin(aInput);
  p.CloseStdin();
  const int rc = p.Wait(300000);
  const std::string out = p.Output();
  EXPECT_EQ(rc, 0) << out.substr(0, 4000);
  std::vector<std::string> lines;
  if (rc != 0) return lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace h2test
