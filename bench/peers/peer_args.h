#pragma once
// The command line of the comparison echo servers: [--address IP] [--port P].
#include <cstdio>
#include <cstdlib>
#include <string>

struct PeerArgs {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port, printed when listening
};

inline PeerArgs ParsePeerArgs(int argc, char** argv, const char* name) {
  PeerArgs p;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      p.address = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      p.port = std::atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--address IP] [--port P]\n", name);
      exit(2);
    }
  }
  return p;
}
