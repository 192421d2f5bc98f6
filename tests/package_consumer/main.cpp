// A WebSocket server and client of the library talking on loopback: a text
// sent by the client comes back from the server's echo. Exit code 0 when it
// does within ten seconds.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Server.h"

int main() {
  std::mutex m;
  std::condition_variable cv;
  std::string echoed;

  TjxoWSServer server;
  server.SetNotifyEvents(neNoSync);
  server.AddBinding("127.0.0.1", 0);
  server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  server.SetActive(true);

  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.OnMessage = [&](TjxoWSConnection*, const std::string& t) {
    std::lock_guard g(m);
    echoed = t;
    cv.notify_all();
  };
  client.SetURL("ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/");
  if (!client.Connect(10000)) {
    std::fprintf(stderr, "consumer: no connection\n");
    return 1;
  }
  client.WriteData("hello");
  std::unique_lock g(m);
  if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return !echoed.empty(); }) || echoed != "hello") {
    std::fprintf(stderr, "consumer: no echo\n");
    return 1;
  }
  std::printf("consumer: echoed %s\n", echoed.c_str());
  return 0;
}
