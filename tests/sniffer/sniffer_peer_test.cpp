// Host names sniffed from the first bytes of real clients.
#include "core/component/sniffer/proto/sniff.h"
#include "core/testing/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::sniffer {
namespace {

using testing::Process;

void RequireProgram(const std::string& prog, const std::string& package) {
  ASSERT_TRUE(testing::HaveProgram(prog)) << prog << " is missing: install the Debian package " << package;
}

// A loopback listener that reads one client's first bytes until the sniffer decides.
class Capture {
 public:
  Capture() {
    port_ = testing::FreePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0) {
      ADD_FAILURE() << "listen on " << port_;
    }
  }
  ~Capture() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Sniffs the first accepted connection; `data` keeps what it read.
  SniffResult Sniff(SniffResult (*fn)(std::span<const uint8_t>)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return SniffResult::Fail(Error::New("no client connected"));
    int c = ::accept(fd_, nullptr, nullptr);
    SniffResult r = SniffResult::Fail(Error::New("client closed"));
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20000) != 1) break;
      uint8_t b[4096];
      ssize_t n = ::read(c, b, sizeof b);
      if (n <= 0) break;
      data.insert(data.end(), b, b + n);
      r = fn(data);
      if (r.need == 0) break;
    }
    ::close(c);
    return r;
  }
  std::vector<uint8_t> data;

 private:
  uint16_t port_ = 0;
  int fd_ = -1;
};

// The number of TLS records that the first handshake message spans.
int RecordCount(const std::vector<uint8_t>& d) {
  int n = 0;
  for (size_t at = 0; at + 5 <= d.size() && d[at] == 22; at += 5 + ((d[at + 3] << 8) | d[at + 4])) n++;
  return n;
}

TEST(SnifferPeer, OpensslClientHello) {
  RequireProgram("openssl", "openssl");
  std::string alpn = std::string(200, 'a') + "," + std::string(200, 'b') + "," + std::string(200, 'c');
  struct Case {
    std::vector<std::string> extra;
    bool split;
  };
  std::vector<Case> cases = {{{}, false}, {{"-max_send_frag", "512", "-alpn", alpn}, true}};
  for (auto& c : cases) {
    Capture cap;
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + cap.PortText(),
                                     "-servername", "openssl.example"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    Process client(argv);
    auto r = cap.Sniff(SniffTLS);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.host, "openssl.example");
    if (c.split) {
      EXPECT_GE(RecordCount(cap.data), 2) << "the ClientHello was not split across records";
    }
  }
}

TEST(SnifferPeer, GnutlsClientHello) {
  RequireProgram("gnutls-cli", "gnutls-bin");
  Capture cap;
  Process client({"gnutls-cli", "--insecure", "--sni-hostname=gnutls.example", "-p", cap.PortText(), "127.0.0.1"});
  auto r = cap.Sniff(SniffTLS);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.host, "gnutls.example");
}

TEST(SnifferPeer, CurlHttp1AndHttp2) {
  RequireProgram("curl", "curl");
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2);
    Capture cap;
    std::string host = h2 ? "h2.example" : "h1.example";
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20", "--resolve",
                                     host + ":" + cap.PortText() + ":127.0.0.1", "http://" + host + ":" + cap.PortText() + "/x",
                                     h2 ? "--http2-prior-knowledge" : "--http1.1"};
    Process client(argv);
    auto r = cap.Sniff(SniffHTTP);
    ASSERT_TRUE(r.ok()) << r.err.Message();
    EXPECT_EQ(r.host, host);
  }
}

}  // namespace
}  // namespace veltrane::sniffer
