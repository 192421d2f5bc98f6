#pragma once
// Runs a short Python script with Debian's interpreter (which sees the
// distribution's aioice) and returns what it printed.
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "test_process.h"

namespace ice_test {

inline std::string RunPython(const std::string& aScript) {
  char path[] = "/tmp/jxo_ice_py_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, aScript.data(), aScript.size()) != static_cast<ssize_t>(aScript.size())) {
    close(fd);
    unlink(path);
    return {};
  }
  close(fd);
  std::string out;
  jxo::test::RunProgram({"/usr/bin/python3", path}, &out);
  unlink(path);
  return out;
}

inline std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> out;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace ice_test
