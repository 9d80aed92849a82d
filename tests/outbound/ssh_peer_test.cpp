// The SSH outbound against an sshd this test starts on a loopback port:
// password and key authentication, host-key pinning, and the warning of an
// adapter that accepts any host key.
#include "core/adapter/outbound/ssh/ssh.h"
#include "core/log/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "tests/outbound/peer_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <sstream>

namespace veltrane::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using namespace peertest;
namespace vt = veltrane::testing;

// sshd on a loopback port, started by the test with its own host key and
// configuration. It runs in a private mount namespace whose /etc/shadow
// holds a known password for root, so password authentication can be
// tried without touching the machine's accounts.
class Sshd {
 public:
  Sshd() : port_(vt::FreePort()) {
    Need("sshd", "openssh-server");
    Need("ssh-keygen", "openssh-client");
    Need("unshare", "util-linux");
    if (getuid() != 0) throw std::runtime_error("the sshd peer needs root: it runs in a private mount namespace");
    auto hk = vt::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.File("host_key")});
    if (hk.status != 0) throw std::runtime_error("ssh-keygen: " + hk.err);
    auto ck = vt::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", dir_.File("client_key")});
    if (ck.status != 0) throw std::runtime_error("ssh-keygen: " + ck.err);
    dir_.Write("authorized_keys", ReadFile(dir_.File("client_key.pub")));
    auto hash = vt::Run({"openssl", "passwd", "-6", "-salt", "veltrane", kPassword});
    if (hash.status != 0) throw std::runtime_error("openssl passwd: " + hash.err);
    std::string h = hash.out.substr(0, hash.out.find('\n'));
    dir_.Write("shadow", "root:" + h + ":19000:0:99999:7:::\n");
    dir_.Write("sshd_config", "ListenAddress 127.0.0.1\n"
                              "HostKey " + dir_.File("host_key") + "\n"
                              "PidFile none\n"
                              "UsePAM no\n"
                              "StrictModes no\n"
                              "PermitRootLogin yes\n"
                              "PasswordAuthentication yes\n"
                              "KbdInteractiveAuthentication no\n"
                              "PubkeyAuthentication yes\n"
                              "AuthorizedKeysFile " + dir_.File("authorized_keys") + "\n"
                              "AllowTcpForwarding yes\n"
                              "LogLevel VERBOSE\n");
    const std::string script = "mount --bind " + dir_.File("shadow") + " /etc/shadow && " +
                               "mount -t tmpfs none /run && mkdir -p /run/sshd && " +
                               "exec /usr/sbin/sshd -D -e -f " + dir_.File("sshd_config") + " -p " +
                               std::to_string(port_);
    proc_ = std::make_unique<Peer>(
        std::vector<std::string>{"unshare", "--mount", "--propagation", "private", "sh", "-c", script}, port_);
  }
  uint16_t Port() const { return port_; }
  std::string HostKeyLine() const { return ReadFile(dir_.File("host_key.pub")); }
  std::string ClientKeyPath() const { return dir_.File("client_key"); }
  std::string Errors() const { return proc_->Errors(); }
  static constexpr const char* kPassword = "correct horse";

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Peer> proc_;
};

ssh::SshOption SshOpt(const Sshd& sshd) {
  ssh::SshOption o;
  o.Name = "ssh";
  o.Server = "127.0.0.1";
  o.Port = sshd.Port();
  o.UserName = "root";
  return o;
}

TEST(OutboundPeer, SshWithPasswordAndKey) {
  Origin origin;
  Sshd sshd;
  {
    auto o = SshOpt(sshd);
    o.Password = Sshd::kPassword;
    o.HostKey = {sshd.HostKeyLine()};
    auto s = ssh::NewSsh(o);
    ASSERT_TRUE(s) << s.error().Message();
    ExpectFetch(*s, origin);
    // Both fetches shared one SSH connection: one login.
    const std::string log = sshd.Errors();
    size_t logins = 0;
    const std::string accepted = "Accepted password";
    for (size_t at = log.find(accepted); at != std::string::npos; at = log.find(accepted, at + 1)) ++logins;
    EXPECT_EQ(logins, 1u) << log;
  }
  {
    // The key itself (it contains "PRIVATE KEY"), with a password as the
    // second method.
    auto o = SshOpt(sshd);
    o.PrivateKey = ReadFile(sshd.ClientKeyPath());
    o.Password = "not the password";
    auto s = ssh::NewSsh(o);
    ASSERT_TRUE(s) << s.error().Message();
    ExpectFetch(*s, origin);
  }
  {
    auto o = SshOpt(sshd);
    o.Password = "wrong";
    auto s = ssh::NewSsh(o);
    ASSERT_TRUE(s);
    std::string err = DialError(*s, "127.0.0.1:" + std::to_string(origin.Port()));
    EXPECT_NE(err, "") << sshd.Errors();
  }
}

TEST(OutboundPeer, SshHostKeyMismatch) {
  Origin origin;
  Sshd sshd;
  vt::TempDir other;
  ASSERT_EQ(vt::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.File("k")}).status, 0);
  auto o = SshOpt(sshd);
  o.Password = Sshd::kPassword;
  o.HostKey = {ReadFile(other.File("k.pub"))};
  auto s = ssh::NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  // The server's key in the message: its type and the Base64 of its wire form.
  std::istringstream line(sshd.HostKeyLine());
  std::string type, b64;
  line >> type >> b64;
  const std::string want = "host key mismatch, server send :" + type + " " + b64;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(DialError(*s, "127.0.0.1:" + std::to_string(origin.Port())), want);
  }
}

TEST(OutboundPeer, SshEmptyHostKeyWarnsOnce) {
  Origin origin;
  Sshd sshd;
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto o = SshOpt(sshd);
  o.Password = Sshd::kPassword;
  auto s = ssh::NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  ExpectFetch(*s, origin);
  log::SetOutput(nullptr);
  size_t warnings = 0;
  for (const auto& l : lines) {
    if (l.find("any server key is accepted") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
}

asio::awaitable<bool> DialOnce(std::shared_ptr<ssh::Ssh> s, std::string dest) {
  auto md = std::make_shared<constant::Metadata>();
  md->SetRemoteAddress(dest);
  auto c = co_await s->DialContext(Context::Background(), md);
  if (!c) co_return false;
  (*c)->Close();
  co_return true;
}

asio::awaitable<int> DialTwiceAtOnce(std::shared_ptr<ssh::Ssh> s, std::string dest) {
  using namespace asio::experimental::awaitable_operators;
  auto a = DialOnce(s, dest);
  auto b = DialOnce(s, dest);
  auto [x, y] = co_await (std::move(a) && std::move(b));
  co_return int(x) + int(y);
}

TEST(OutboundPeer, SshConcurrentDialsShareOneHandshake) {
  Origin origin;
  Sshd sshd;
  asio::io_context io;  // outlives the adapter and the connection it keeps
  auto o = SshOpt(sshd);
  o.Password = Sshd::kPassword;
  auto s = ssh::NewSsh(o);
  ASSERT_TRUE(s) << s.error().Message();
  const int ok = vt::RunCo(io, DialTwiceAtOnce(*s, "127.0.0.1:" + std::to_string(origin.Port())), 60s);
  EXPECT_EQ(ok, 2);
  const std::string log = sshd.Errors();
  size_t logins = 0;
  const std::string accepted = "Accepted password";
  for (size_t at = log.find(accepted); at != std::string::npos; at = log.find(accepted, at + 1)) ++logins;
  EXPECT_EQ(logins, 1u) << log;
  (*s)->Close();
  io.run_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace veltrane::adapter::outbound
