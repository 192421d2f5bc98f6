// beast_echo_server: a WebSocket echo server on Debian's Boost.Beast, one
// thread and one event loop, for comparing our server with it side by side
// under the same load tool. Echoes every message (text or binary) to its
// sender. Prints "beast_echo_server: listening on IP:PORT pid=N" once it
// listens; SIGINT or SIGTERM stops it.
//
//   beast_echo_server [--address IP] [--port P]
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "peer_args.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void Start() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 << 20);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Read();
    });
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->ws_.text(self->ws_.got_text());
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec, size_t) {
        if (ec) return;
        self->buffer_.consume(self->buffer_.size());
        self->Read();
      });
    });
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::endpoint at) : ioc_(ioc), acceptor_(ioc) {
    acceptor_.open(at.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(4096);
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  void Accept() {
    acceptor_.async_accept(ioc_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(socket))->Start();
      }
      self->Accept();
    });
  }
  void Close() { acceptor_.close(); }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  const PeerArgs args = ParsePeerArgs(argc, argv, "beast_echo_server");
  const std::string& address = args.address;
  const int port = args.port;
  try {
    asio::io_context ioc(1);
    auto listener = std::make_shared<Listener>(ioc, tcp::endpoint(asio::ip::make_address(address), (unsigned short)port));
    listener->Accept();
    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
    printf("beast_echo_server: listening on %s:%u pid=%d\n", address.c_str(), listener->Port(), int(getpid()));
    fflush(stdout);
    ioc.run();
  } catch (const std::exception& e) {
    fprintf(stderr, "beast_echo_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
