// lws_echo_server: a WebSocket echo server on Debian's libwebsockets, one
// thread and one event loop, for comparing our server with it side by side
// under the same load tool. Echoes every message (text or binary) to its
// sender. Prints "lws_echo_server: listening on IP:PORT pid=N" once it
// listens; SIGINT or SIGTERM stops it.
//
//   lws_echo_server [--address IP] [--port P]
#include <libwebsockets.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peer_args.h"
#include <vector>

namespace {

std::atomic<bool> gStop{false};
lws_context* gContext = nullptr;
void OnSignal(int) {
  gStop.store(true);
  if (gContext) lws_cancel_service(gContext);  // ends the wait in lws_service
}

// Per connection: the message being received, then sent back.
struct Session {
  std::vector<unsigned char>* message;  // LWS_PRE bytes of room, then the payload
  bool binary;
  bool ready;  // a whole message waits to be sent
};

int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* s = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      s->message = new std::vector<unsigned char>(LWS_PRE);
      s->binary = false;
      s->ready = false;
      break;
    case LWS_CALLBACK_CLOSED:
      delete s->message;
      s->message = nullptr;
      break;
    case LWS_CALLBACK_RECEIVE: {
      if (s->ready) return -1;  // one message in flight per client, as the load tool keeps it
      if (lws_is_first_fragment(wsi)) {
        s->message->resize(LWS_PRE);
        s->binary = lws_frame_is_binary(wsi);
      }
      auto* p = static_cast<unsigned char*>(in);
      s->message->insert(s->message->end(), p, p + len);
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        s->ready = true;
        lws_callback_on_writable(wsi);
      }
      break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      if (!s->ready) break;
      const size_t n = s->message->size() - LWS_PRE;
      if (lws_write(wsi, s->message->data() + LWS_PRE, n, s->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT) < int(n))
        return -1;
      s->ready = false;
      break;
    }
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
  return 0;
}

const lws_protocols kProtocols[] = {
    {"echo", Callback, sizeof(Session), 65536, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  const PeerArgs args = ParsePeerArgs(argc, argv, "lws_echo_server");
  const std::string& address = args.address;
  const int port = args.port;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = port;
  info.iface = address.c_str();
  info.protocols = kProtocols;
  info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
  info.count_threads = 1;
  info.fd_limit_per_thread = 0;  // the process limit
  info.max_http_header_pool = 1024;
  info.ka_time = 0;
  info.timeout_secs = 30;
  lws_context* ctx = lws_create_context(&info);
  if (!ctx) {
    fprintf(stderr, "lws_echo_server: cannot start\n");
    return 1;
  }
  gContext = ctx;
  lws_vhost* vh = lws_get_vhost_by_name(ctx, "default");
  printf("lws_echo_server: listening on %s:%d pid=%d\n", address.c_str(), vh ? lws_get_vhost_listen_port(vh) : port,
         int(getpid()));
  fflush(stdout);
  while (!gStop.load() && lws_service(ctx, 0) >= 0) {
  }
  lws_context_destroy(ctx);
  return 0;
}
