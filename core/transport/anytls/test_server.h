// A test-side AnyTLS server for the tests of the client and the outbound:
// TLS on a loopback port, the authentication record, then a server-role
// session per connection whose streams are dialled over TCP (IP targets
// only) and relayed, or, for the UDP-over-TCP name, carried to their UDP
// destinations. It counts the connections it authenticated.
#pragma once

#include "core/common/net/packet.h"
#include "core/common/net/relay.h"
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/component/tls/x509.h"
#include "core/transport/anytls/client.h"
#include "core/transport/uot/uot.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace veltrane::transport::anytls::testutil {

class TestServer {
 public:
  TestServer(asio::io_context& io, std::vector<std::string> passwords, uint16_t port = 0) : ex_(io.get_executor()) {
    for (const auto& p : passwords) users_.push_back(PasswordSha256(p));
    auto leaf = tls::testcerts::MakeLeaf("anytls.example", {"anytls.example"}, nullptr);
    auto cert = tls::X509KeyPair(leaf.CertPEM, leaf.KeyPEM);
    cfg_ = std::make_shared<tls::Config>();
    if (cert) cfg_->Certificates.push_back(*cert);
    auto lis = net::TcpListener::Listen(ex_, {netip::IPAddr::V4(127, 0, 0, 1), port});
    if (!lis) return;
    lis_ = *lis;
    asio::co_spawn(ex_, accept(), asio::detached);
  }
  ~TestServer() { Close(); }

  uint16_t Port() const { return lis_ ? lis_->Addr().Port() : 0; }
  void Close() {
    if (lis_) lis_->Close();
    for (auto& s : sessions) s->Close();
  }

  PaddingHolderPtr padding = NewDefaultPaddingHolder();
  std::atomic<int> handshakes{0};
  // Called after each authenticated connection and each session's end,
  // with the connection's number (1, 2, ... in the order of accept).
  std::function<void(int)> onHandshake, onSessionEnd;
  std::vector<session::SessionPtr> sessions;
  std::vector<std::string> dests;

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto raw = co_await lis_->Accept();
      if (!raw) co_return;
      asio::co_spawn(ex_, serve(*raw, ++accepted_), asio::detached);
    }
  }

  asio::awaitable<void> serve(net::ConnPtr raw, int n) {
    auto t = co_await tls::AcceptContext(Context::Background(), raw, cfg_);
    if (!t) {
      raw->Close();
      co_return;
    }
    net::ConnPtr c = *t;
    auto user = co_await ReadAuthRecord(*c, users_);
    if (!user) {
      c->Close();
      co_return;
    }
    handshakes++;
    if (onHandshake) onHandshake(n);
    auto s = session::Session::NewServer(c, padding, [this](session::StreamPtr st) { return stream(st); });
    sessions.push_back(s);
    co_await s->Run();
    s->Close();
    if (onSessionEnd) onSessionEnd(n);
  }

  asio::awaitable<void> stream(session::StreamPtr st) {
    auto addr = co_await socks5::ReadAddr0(*st);
    if (!addr) {
      st->Close();
      co_return;
    }
    const std::string dest = socks5::String(*addr);
    dests.push_back(dest);
    auto host = dest.substr(0, dest.rfind(':'));
    if (uot::MagicVersion(host) == uot::kVersion) {
      co_await st->HandshakeSuccess();
      co_await datagrams(uot::NewServerConn(st, uot::kVersion));
      co_return;
    }
    auto to = socks5::UDPAddr(*addr);
    if (!to.IsValid()) {
      co_await st->HandshakeFailure(Error::New("only IP targets here"));
      st->Close();
      co_return;
    }
    auto up = co_await net::DialTCP(ex_, to.AddrPort());
    if (!up) {
      co_await st->HandshakeFailure(up.error());
      st->Close();
      co_return;
    }
    co_await st->HandshakeSuccess();
    co_await net::Relay(st, *up);
  }

  // Each datagram goes to its destination from one socket; what comes back
  // returns with its sender's address.
  asio::awaitable<void> datagrams(net::PacketConnPtr pc) {
    auto udp = net::UdpConn::Listen(ex_, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) {
      pc->Close();
      co_return;
    }
    auto sock = *udp;
    asio::co_spawn(ex_, [sock, pc]() -> asio::awaitable<void> {
      std::vector<uint8_t> b(65536);
      for (;;) {
        auto r = co_await sock->ReadFrom(b);
        if (r.ec) co_return;
        if (auto awaited = co_await pc->WriteTo({b.data(), r.n}, r.from)) co_return;
      }
    }, asio::detached);
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (r.ec) break;
      co_await sock->WriteTo({b.data(), r.n}, r.from);
    }
    sock->Close();
    pc->Close();
  }

  asio::any_io_executor ex_;
  std::vector<Sha256> users_;
  std::shared_ptr<tls::Config> cfg_;
  std::shared_ptr<net::TcpListener> lis_;
  int accepted_ = 0;
};

}  // namespace veltrane::transport::anytls::testutil
