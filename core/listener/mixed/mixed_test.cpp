// The handshake deadline of the SOCKS, HTTP and mixed ports: a client that
// stays silent or stops half-way through its handshake is closed, while a
// relay that has started keeps going however long it idles.
#include "core/listener/mixed/mixed.h"

#include "core/adapter/inbound/settings.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/http/server.h"
#include "core/listener/socks/socks.h"
#include "core/listener/testutil/direct_tunnel.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace veltrane::listener {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 300ms;

// A blocking client socket whose reads give up after 10 s, far past the
// deadline, so a read that returns shows the server's doing.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Exactly n bytes, or what came before the end.
  std::string Read(size_t n) {
    std::string out;
    char b[512];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, b, std::min(sizeof b, n - out.size()), 0);
      if (r <= 0) break;
      out.append(b, size_t(r));
    }
    return out;
  }
  // Reads until the server ends the connection: "closed", or "still open"
  // when the 10 s ran out first.
  std::string UntilEnd() {
    char b[512];
    for (;;) {
      ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r > 0) continue;
      if (r == 0 || errno == ECONNRESET) return "closed";
      return "still open";
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A destination that accepts one connection and keeps it.
class Target {
 public:
  Target() : lis_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lis_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lis_, 8);
    socklen_t len = sizeof a;
    ::getsockname(lis_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Target() {
    if (conn_ >= 0) ::close(conn_);
    ::close(lis_);
  }
  uint16_t Port() const { return port_; }
  int Accept() {
    conn_ = ::accept(lis_, nullptr, nullptr);
    timeval tv{10, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return conn_;
  }

 private:
  int lis_;
  int conn_ = -1;
  uint16_t port_ = 0;
};

std::string Socks5Connect(uint16_t target) {
  std::string s("\x05\x01\x00", 3);
  s += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  s += char(target >> 8);
  s += char(target & 0xff);
  return s;
}

enum class Port { kSocks, kHTTP, kMixed };

class HandshakeDeadline : public ::testing::Test {
 protected:
  HandshakeDeadline() : workers_(2) {
    workers_.Start();
    adapter::inbound::SetHandshakeTimeout(std::chrono::milliseconds(kDeadline));
  }
  ~HandshakeDeadline() override {
    adapter::inbound::SetHandshakeTimeout(adapter::inbound::kDefaultHandshakeTimeout);
    for (auto& l : open_) l->Close();
    workers_.Stop();
    workers_.Join();
  }
  uint16_t Start(Port kind) {
    Result<std::shared_ptr<StreamListener>> l = Error::New("unknown");
    auto asStream = [](auto made) -> Result<std::shared_ptr<StreamListener>> {
      if (!made) return made.error();
      return std::shared_ptr<StreamListener>(*made);
    };
    const std::string at = "127.0.0.1:0";
    if (kind == Port::kSocks) l = asStream(socks::Listener::New(workers_.At(0), at, tunnel_));
    if (kind == Port::kHTTP) l = asStream(http::Listener::New(workers_.At(0), at, tunnel_));
    if (kind == Port::kMixed) l = asStream(mixed::Listener::New(workers_.At(0), at, tunnel_));
    if (!l) throw std::runtime_error(l.error().Message());
    open_.push_back(*l);
    return net::Address::ParseSocks((*l)->Address()).Port();
  }
  runtime::Workers workers_;
  std::shared_ptr<testutil::DirectTunnel> tunnel_ = std::make_shared<testutil::DirectTunnel>();
  std::vector<std::shared_ptr<StreamListener>> open_;
};

TEST_F(HandshakeDeadline, UnfinishedHandshakesAreClosed) {
  struct Case {
    const char* name;
    Port port;
    std::string sent;
  };
  const std::string partialHTTP = "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  const Case cases[] = {
      {"silent socks", Port::kSocks, ""},
      {"silent http", Port::kHTTP, ""},
      {"silent mixed", Port::kMixed, ""},
      {"socks5 greeting only", Port::kSocks, std::string("\x05\x01\x00", 3)},
      {"socks5 greeting only, mixed", Port::kMixed, std::string("\x05\x01\x00", 3)},
      {"socks4 request cut short", Port::kSocks, std::string("\x04\x01\x00\x50\x7f\x00", 6)},
      {"partial http request", Port::kHTTP, partialHTTP},
      {"partial http request, mixed", Port::kMixed, partialHTTP},
  };
  for (const auto& c : cases) {
    Client client(Start(c.port));
    ASSERT_TRUE(client.Connected()) << c.name;
    ASSERT_TRUE(client.Send(c.sent)) << c.name;
    EXPECT_EQ(client.UntilEnd(), "closed") << c.name;
  }
}

TEST_F(HandshakeDeadline, AnIdleRelayOutlivesIt) {
  Target target;
  Client client(Start(Port::kMixed));
  ASSERT_TRUE(client.Send(Socks5Connect(target.Port())));
  ASSERT_EQ(client.Read(12).size(), 12u);  // method choice and reply
  int conn = target.Accept();
  ASSERT_GE(conn, 0);
  std::this_thread::sleep_for(kDeadline * 3);
  ASSERT_TRUE(client.Send("ping"));
  char b[4] = {};
  ASSERT_EQ(::recv(conn, b, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(b, 4), "ping");
  ASSERT_EQ(::send(conn, "pong", 4, MSG_NOSIGNAL), 4);
  EXPECT_EQ(client.Read(4), "pong");
}

// The next request of a kept-alive HTTP connection has the same time.
TEST_F(HandshakeDeadline, AnIdleKeptAliveHTTPConnectionIsClosed) {
  Target origin;
  Client client(Start(Port::kHTTP));
  const std::string host = "127.0.0.1:" + std::to_string(origin.Port());
  ASSERT_TRUE(client.Send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                          "\r\nProxy-Connection: keep-alive\r\n\r\n"));
  int conn = origin.Accept();
  ASSERT_GE(conn, 0);
  char req[512];
  ASSERT_GT(::recv(conn, req, sizeof req, 0), 0);
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  ASSERT_EQ(::send(conn, resp.data(), resp.size(), MSG_NOSIGNAL), ssize_t(resp.size()));
  const std::string got = client.Read(resp.size());
  ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_EQ(client.UntilEnd(), "closed");
}

}  // namespace
}  // namespace veltrane::listener
