// The OpenVPN building blocks against Debian's openvpn server in a network
// namespace of this test: the hard-reset exchange under no protection,
// tls-auth, tls-crypt and tls-crypt-v2 (key files made by openvpn itself),
// then a whole session driven step by step: TLS over control packets, the
// key method 2 exchange, the push reply, and a UDP datagram through the
// data channel to a socket on the server's tun address, answered back.
// Needs root (a namespace and the server's TUN); skipped otherwise.
#include "core/common/net/packet.h"
#include "core/component/tls/conn.h"
#include "core/testing/async.h"
#include "core/testing/process.h"
#include "core/common/net/tcp.h"
#include "core/transport/openvpn/client.h"
#include "core/transport/openvpn/codec.h"
#include "core/transport/openvpn/config.h"
#include "core/transport/openvpn/control_channel.h"
#include "core/transport/openvpn/control_conn.h"
#include "core/transport/openvpn/mux.h"
#include "core/transport/openvpn/push.h"
#include "core/transport/openvpn/control_crypt.h"
#include "core/transport/openvpn/data_channel.h"
#include "core/transport/openvpn/keymethod2.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace veltrane::transport::openvpn {
namespace {

using veltrane::testing::Process;
using veltrane::testing::TempDir;

// Entered before main, while the process has a single thread.
const bool g_inNamespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Sh(const std::string& cmd, std::string* err) {
  auto r = veltrane::testing::Run({"sh", "-c", cmd});
  if (r.status != 0 && err) *err = cmd + ": " + r.err;
  return r.status == 0;
}

const char* const kManyRoutes = "push \"route 10.20.0.0 255.255.255.0\"\npush \"route 10.20.1.0 255.255.255.0\"\npush \"route 10.20.2.0 255.255.255.0\"\npush \"route 10.20.3.0 255.255.255.0\"\npush \"route 10.20.4.0 255.255.255.0\"\npush \"route 10.20.5.0 255.255.255.0\"\npush \"route 10.20.6.0 255.255.255.0\"\npush \"route 10.20.7.0 255.255.255.0\"\npush \"route 10.20.8.0 255.255.255.0\"\npush \"route 10.20.9.0 255.255.255.0\"\npush \"route 10.20.10.0 255.255.255.0\"\npush \"route 10.20.11.0 255.255.255.0\"\npush \"route 10.20.12.0 255.255.255.0\"\npush \"route 10.20.13.0 255.255.255.0\"\npush \"route 10.20.14.0 255.255.255.0\"\npush \"route 10.20.15.0 255.255.255.0\"\npush \"route 10.20.16.0 255.255.255.0\"\npush \"route 10.20.17.0 255.255.255.0\"\npush \"route 10.20.18.0 255.255.255.0\"\npush \"route 10.20.19.0 255.255.255.0\"\npush \"route 10.20.20.0 255.255.255.0\"\npush \"route 10.20.21.0 255.255.255.0\"\npush \"route 10.20.22.0 255.255.255.0\"\npush \"route 10.20.23.0 255.255.255.0\"\npush \"route 10.20.24.0 255.255.255.0\"\npush \"route 10.20.25.0 255.255.255.0\"\npush \"route 10.20.26.0 255.255.255.0\"\npush \"route 10.20.27.0 255.255.255.0\"\npush \"route 10.20.28.0 255.255.255.0\"\npush \"route 10.20.29.0 255.255.255.0\"\npush \"route 10.20.30.0 255.255.255.0\"\npush \"route 10.20.31.0 255.255.255.0\"\npush \"route 10.20.32.0 255.255.255.0\"\npush \"route 10.20.33.0 255.255.255.0\"\npush \"route 10.20.34.0 255.255.255.0\"\npush \"route 10.20.35.0 255.255.255.0\"\npush \"route 10.20.36.0 255.255.255.0\"\npush \"route 10.20.37.0 255.255.255.0\"\npush \"route 10.20.38.0 255.255.255.0\"\npush \"route 10.20.39.0 255.255.255.0\"\npush \"route 10.20.40.0 255.255.255.0\"\npush \"route 10.20.41.0 255.255.255.0\"\npush \"route 10.20.42.0 255.255.255.0\"\npush \"route 10.20.43.0 255.255.255.0\"\npush \"route 10.20.44.0 255.255.255.0\"\npush \"route 10.20.45.0 255.255.255.0\"\npush \"route 10.20.46.0 255.255.255.0\"\npush \"route 10.20.47.0 255.255.255.0\"\npush \"route 10.20.48.0 255.255.255.0\"\npush \"route 10.20.49.0 255.255.255.0\"\npush \"route 10.20.50.0 255.255.255.0\"\npush \"route 10.20.51.0 255.255.255.0\"\npush \"route 10.20.52.0 255.255.255.0\"\npush \"route 10.20.53.0 255.255.255.0\"\npush \"route 10.20.54.0 255.255.255.0\"\npush \"route 10.20.55.0 255.255.255.0\"\npush \"route 10.20.56.0 255.255.255.0\"\npush \"route 10.20.57.0 255.255.255.0\"\npush \"route 10.20.58.0 255.255.255.0\"\npush \"route 10.20.59.0 255.255.255.0\"\npush \"route 10.20.60.0 255.255.255.0\"\npush \"route 10.20.61.0 255.255.255.0\"\npush \"route 10.20.62.0 255.255.255.0\"\npush \"route 10.20.63.0 255.255.255.0\"\npush \"route 10.20.64.0 255.255.255.0\"\npush \"route 10.20.65.0 255.255.255.0\"\npush \"route 10.20.66.0 255.255.255.0\"\npush \"route 10.20.67.0 255.255.255.0\"\npush \"route 10.20.68.0 255.255.255.0\"\npush \"route 10.20.69.0 255.255.255.0\"\npush \"route 10.20.70.0 255.255.255.0\"\npush \"route 10.20.71.0 255.255.255.0\"\npush \"route 10.20.72.0 255.255.255.0\"\npush \"route 10.20.73.0 255.255.255.0\"\npush \"route 10.20.74.0 255.255.255.0\"\npush \"route 10.20.75.0 255.255.255.0\"\npush \"route 10.20.76.0 255.255.255.0\"\npush \"route 10.20.77.0 255.255.255.0\"\npush \"route 10.20.78.0 255.255.255.0\"\npush \"route 10.20.79.0 255.255.255.0\"\n";

// One server per protection, each on its own port, tun and subnet.
struct Variant {
  const char* name;
  const char* serverLine;  // the protection in the server's configuration
  uint16_t port;
  int subnet;  // 10.8.<subnet>.0/24
};
const Variant kVariants[] = {
    {"none", "", 11940, 0},
    {"tls-auth", "tls-auth ta.key 0", 11941, 1},
    {"tls-crypt", "tls-crypt tc.key", 11942, 2},
    {"tls-crypt-v2", "tls-crypt-v2 v2server.key", 11943, 3},
    // A server whose certificate is for client authentication only.
    {"no-serverauth", "", 11944, 4},
    // TCP, with tls-auth.
    {"tcp", "proto tcp-server\ntls-auth ta.key 0", 11945, 5},
    // A user name and password checked by a script instead of a
    // client certificate.
    {"password", "verify-client-cert none\nscript-security 2\nauth-user-pass-verify check.sh via-file", 11946, 6},
    // Renegotiates every 2 seconds.
    {"reneg", "tls-crypt tc.key\nreneg-sec 2", 11947, 7},
    // LZO framing: what the server sends compressible comes compressed.
    {"lzo", "allow-compression yes\ncomp-lzo yes\npush \"comp-lzo yes\"", 11948, 8},
    // The management interface, to end sessions from the server's side.
    {"management", "management 127.0.0.1 11960", 11949, 9},
    // 80 pushed routes: the reply comes in continued parts.
    {"routes", kManyRoutes, 11950, 10},
    // Password login with a generated auth token, renegotiating every 2 s.
    {"token", "verify-client-cert none\nscript-security 2\nauth-user-pass-verify check2.sh via-file\n"
              "auth-gen-token 0 120\nreneg-sec 2", 11951, 11},
    // Every login decided through the management interface.
    {"mgmt-auth", "management 127.0.0.1 11962\nmanagement-client-auth", 11952, 12},
};

class OpenVPNServer : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TempDir> dir;
  static inline std::vector<std::unique_ptr<Process>> servers;
  static inline std::string why;

  static void SetUpTestSuite() {
    if (!g_inNamespace) {
      why = "needs root for its own network namespace and the server's TUN";
      return;
    }
    if (!veltrane::testing::HaveProgram("openvpn") || !veltrane::testing::HaveProgram("openssl")) {
      why = "openvpn and openssl are not installed";
      return;
    }
    veltrane::testing::Run({"ip", "link", "set", "lo", "up"});
    dir = std::make_unique<TempDir>();
    const std::string d = dir->Path();
    // A test CA with P-256 keys (fast to make); the server's certificate
    // carries serverAuth, the client's clientAuth.
    const std::string pki = fmt::format(
        "cd {0} && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
        "-days 2 -subj /CN=test-ca 2>/dev/null && "
        "printf 'extendedKeyUsage=serverAuth\\nkeyUsage=digitalSignature\\n' > server.ext && "
        "printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > client.ext && "
        "printf 'extendedKeyUsage=clientAuth\\nkeyUsage=digitalSignature\\n' > plain.ext && "
        "for n in server client plain; do "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n "
        "2>/dev/null && "
        "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.crt "
        "2>/dev/null || exit 1; done && "
        "openvpn --genkey secret ta.key && openvpn --genkey secret tc.key && "
        "openvpn --genkey tls-crypt-v2-server v2server.key && "
        "openvpn --tls-crypt-v2 v2server.key --genkey tls-crypt-v2-client v2client.key && "
        "printf '#!/bin/sh\\necho call >> calls.log\\ntest $(sed -n 2p $1) = right\\n' > check.sh && "
        "printf '#!/bin/sh\\necho call >> calls2.log\\ntest $(sed -n 2p $1) = right\\n' > check2.sh && "
        "chmod 755 check.sh check2.sh",
        d);
    if (!Sh(pki, &why)) return;
    for (const auto& v : kVariants) {
      std::string conf = fmt::format(
          "dev tun{0}\ndev-type tun\ntopology subnet\nserver 10.8.{0}.0 255.255.255.0\n{5}local 127.0.0.1\n"
          "port {1}\nca {2}/ca.crt\ncert {2}/{4}.crt\nkey {2}/{4}.key\ndh none\n"
          "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-256-CBC\nauth SHA256\ndisable-dco\n"
          "keepalive 10 60\nverb 3\ncd {2}\n{3}\n",
          v.subnet, v.port, d, v.serverLine, v.subnet == 4 ? "plain" : "server",
          std::string(v.serverLine).find("proto tcp") == std::string::npos ? "proto udp\n" : "");
      dir->Write(fmt::format("server{}.conf", v.subnet), conf);
      servers.push_back(std::make_unique<Process>(
          std::vector<std::string>{"openvpn", "--config", dir->File(fmt::format("server{}.conf", v.subnet))}));
    }
    for (size_t i = 0; i < servers.size(); i++) {
      bool up = false;
      for (int t = 0; t < 500 && !up; t++) {
        up = servers[i]->Output().find("Initialization Sequence Completed") != std::string::npos;
        if (!up && !servers[i]->Running()) break;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!up) {
        why = std::string("openvpn server ") + kVariants[i].name + " did not start: " + servers[i]->Output() +
              servers[i]->Errors();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    servers.clear();
    dir.reset();
  }
  void SetUp() override {
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// A connected UDP socket to one server.
class Udp {
 public:
  explicit Udp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd_); }
  void Send(std::span<const uint8_t> b) { ASSERT_EQ(::send(fd_, b.data(), b.size(), 0), ssize_t(b.size())); }
  std::optional<std::vector<uint8_t>> Recv(int limitMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limitMs) != 1) return std::nullopt;
    std::vector<uint8_t> b(65536);
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return b;
  }

 private:
  int fd_ = -1;
};

// The client side of one session, driven one step at a time by the test:
// enough of the control channel's reliability for a loss-free loopback.
class Driver {
 public:
  Driver(const Variant& v, const std::string& dir) : udp_(v.port) {
    for (size_t i = 0; i < local_.size(); i++) local_[i] = uint8_t(0x40 + i);
    std::string name = v.name;
    if (name == "tls-auth") {
      auto k = DecodeStaticKey(ReadFile(dir + "/ta.key"));
      EXPECT_TRUE(k) << k.error().Message();
      cryptor_ = *TLSAuth::New(*k, "1", "SHA256");
    } else if (name == "tls-crypt") {
      auto k = DecodeStaticKey(ReadFile(dir + "/tc.key"));
      EXPECT_TRUE(k) << k.error().Message();
      cryptor_ = *TLSCrypt::New(*k, true);
    } else if (name == "tls-crypt-v2") {
      auto k = DecodeTLSCryptV2ClientKey(ReadFile(dir + "/v2client.key"));
      EXPECT_TRUE(k) << k.error().Message();
      auto c = *TLSCryptV2::New(k->key, k->wrapped);
      wkc_ = c->wrappedClientKey();
      cryptor_ = c;
    }
    time_ = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  }

  const SessionID& local() const { return local_; }
  const SessionID& remote() const { return remote_; }

  void SendControl(Opcode op, std::vector<uint8_t> payload) {
    ControlPacket p;
    p.opcode = op;
    p.localSession = local_;
    p.messageID = op == P_ACK_V1 ? 0 : sendMessage_++;
    p.payload = std::move(payload);
    while (!acks_.empty() && p.ackIDs.size() < 4) {
      p.ackIDs.push_back(acks_.front());
      acks_.erase(acks_.begin());
    }
    p.ackRemoteSession = remote_;
    auto w = Encode(p, cryptor_.get(), packetID_++, time_);
    ASSERT_TRUE(w) << w.error().Message();
    if (op == P_CONTROL_HARD_RESET_CLIENT_V3) w->insert(w->end(), wkc_.begin(), wkc_.end());
    udp_.Send(*w);
  }

  // The next control packet from the server; data packets are queued.
  std::optional<ControlPacket> RecvControl() {
    for (;;) {
      auto b = udp_.Recv();
      if (!b) return std::nullopt;
      Opcode op = (*b)[0] >> 3;
      if (!IsControlOpcode(op)) {
        data_.push_back(std::move(*b));
        continue;
      }
      auto d = DecodeControlPacket(cryptor_.get(), *b);
      EXPECT_TRUE(d) << d.error().Message();
      if (!d) return std::nullopt;
      if (cryptor_) {
        EXPECT_GT(d->packetID, 0u);
      }
      return std::move(d->packet);
    }
  }

  // Sends the hard reset and returns the server's answer.
  std::optional<ControlPacket> HardReset() {
    Opcode op = wkc_.empty() ? P_CONTROL_HARD_RESET_CLIENT_V2 : P_CONTROL_HARD_RESET_CLIENT_V3;
    SendControl(op, {});
    for (;;) {
      auto p = RecvControl();
      if (!p) return std::nullopt;
      if (p->opcode != P_CONTROL_HARD_RESET_SERVER_V2) continue;
      remote_ = p->localSession;
      acks_.push_back(p->messageID);
      recvMessage_ = p->messageID + 1;
      return p;
    }
  }

  // Bytes of P_CONTROL_V1 messages in order, acknowledging each.
  std::optional<std::vector<uint8_t>> RecvTLS() {
    for (;;) {
      if (auto it = pending_.find(recvMessage_); it != pending_.end()) {
        auto out = std::move(it->second);
        pending_.erase(it);
        recvMessage_++;
        return out;
      }
      auto p = RecvControl();
      if (!p) return std::nullopt;
      if (p->opcode == P_ACK_V1) continue;
      acks_.push_back(p->messageID);
      if (p->opcode == P_CONTROL_V1 && p->messageID >= recvMessage_) pending_[p->messageID] = std::move(p->payload);
      SendControl(P_ACK_V1, {});
    }
  }

  // The next data packet from the server, whatever its kind.
  std::optional<std::vector<uint8_t>> RecvData() {
    for (;;) {
      if (!data_.empty()) {
        auto b = std::move(data_.front());
        data_.erase(data_.begin());
        return b;
      }
      auto b = udp_.Recv();
      if (!b) return std::nullopt;
      if (IsControlOpcode((*b)[0] >> 3)) {
        auto d = DecodeControlPacket(cryptor_.get(), *b);
        if (d && d->packet.opcode != P_ACK_V1) {
          acks_.push_back(d->packet.messageID);
          SendControl(P_ACK_V1, {});
        }
        continue;
      }
      return b;
    }
  }

  void SendRaw(std::span<const uint8_t> b) { udp_.Send(b); }

 private:
  Udp udp_;
  std::shared_ptr<ControlCryptor> cryptor_;
  std::vector<uint8_t> wkc_;
  SessionID local_{}, remote_{};
  uint32_t packetID_ = 1, time_ = 0, sendMessage_ = 0, recvMessage_ = 0;
  std::vector<uint32_t> acks_;
  std::map<uint32_t, std::vector<uint8_t>> pending_;
  std::vector<std::vector<uint8_t>> data_;
};

TEST_F(OpenVPNServer, HardResetUnderEachProtection) {
  for (const auto& v : kVariants) {
    SCOPED_TRACE(v.name);
    if (v.subnet >= 4) continue;
    Driver d(v, dir->Path());
    auto reply = d.HardReset();
    ASSERT_TRUE(reply) << "no hard reset answer from the server";
    EXPECT_EQ(reply->messageID, 0u);
    EXPECT_EQ(reply->keyID, 0);
    EXPECT_NE(reply->localSession, SessionID{});
    ASSERT_FALSE(reply->ackIDs.empty());
    EXPECT_EQ(reply->ackIDs[0], 0u);
    EXPECT_EQ(reply->ackRemoteSession, d.local());
  }
}

uint16_t IPChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 UDP datagram (checksum 0: none) from src:sport to dst:dport.
std::vector<uint8_t> UDPPacket(in_addr src, in_addr dst, uint16_t sport, uint16_t dport, std::string_view body) {
  std::vector<uint8_t> p(28 + body.size(), 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, &src, 4);
  std::memcpy(p.data() + 16, &dst, 4);
  uint16_t c = IPChecksum(p.data(), 20);
  p[10] = uint8_t(c >> 8);
  p[11] = uint8_t(c);
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  p[24] = uint8_t((8 + body.size()) >> 8);
  p[25] = uint8_t(8 + body.size());
  std::memcpy(p.data() + 28, body.data(), body.size());
  return p;
}

// A UDP service on the server's tun address: the far end of the tunnel.
class TunService {
 public:
  TunService(int subnet, uint16_t port) : theirs_(fmt::format("10.8.{}.1", subnet)), port_(port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, theirs_.c_str(), &a.sin_addr);
    a.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TunService() { ::close(fd_); }
  bool bound() const { return bound_; }
  // An IPv4 datagram from ours to this service, as the tunnel carries it.
  std::vector<uint8_t> PacketFrom(const std::string& ours, uint16_t sport, std::string_view body) const {
    in_addr src{}, dst{};
    inet_pton(AF_INET, ours.c_str(), &src);
    inet_pton(AF_INET, theirs_.c_str(), &dst);
    return UDPPacket(src, dst, sport, port_, body);
  }
  // The next datagram's body and its sender's address; nothing after ms.
  std::optional<std::pair<std::string, std::string>> Receive(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return std::nullopt;
    char body[2048];
    socklen_t fl = sizeof last_;
    ssize_t n = ::recvfrom(fd_, body, sizeof body, 0, reinterpret_cast<sockaddr*>(&last_), &fl);
    if (n < 0) return std::nullopt;
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &last_.sin_addr, from, sizeof from);
    return std::pair{std::string(body, size_t(n)), std::string(from)};
  }
  // An answer to the last sender.
  bool Reply(std::string_view body) {
    return ::sendto(fd_, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&last_), sizeof last_) ==
           ssize_t(body.size());
  }

 private:
  std::string theirs_;
  uint16_t port_;
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in last_{};
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// TLS over the driver's control messages, on memory BIOs.
class ControlTLS {
 public:
  ControlTLS(Driver& d, const std::string& dir) : d_(d) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_use_certificate_file(ctx_.get(), (dir + "/client.crt").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_.get(), (dir + "/client.key").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_.get(), (dir + "/ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), rbio_, wbio_);
    SSL_set_connect_state(ssl_.get());
  }

  bool Handshake() {
    for (int i = 0; i < 100; i++) {
      int r = SSL_do_handshake(ssl_.get());
      Flush();
      if (r == 1) return true;
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return false;
      if (!Feed()) return false;
    }
    return false;
  }

  void Write(std::span<const uint8_t> b) {
    ASSERT_EQ(SSL_write(ssl_.get(), b.data(), int(b.size())), int(b.size()));
    Flush();
  }

  // Plaintext until pred says the collected bytes are enough.
  template <typename Pred>
  std::optional<std::vector<uint8_t>> ReadUntil(std::vector<uint8_t>& buf, Pred enough) {
    for (int i = 0; i < 200; i++) {
      if (enough(buf)) return buf;
      uint8_t tmp[4096];
      int n = SSL_read(ssl_.get(), tmp, sizeof tmp);
      if (n > 0) {
        buf.insert(buf.end(), tmp, tmp + n);
        continue;
      }
      Flush();
      if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !Feed()) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  void Flush() {
    uint8_t tmp[16384];
    int n;
    while ((n = BIO_read(wbio_, tmp, sizeof tmp)) > 0) {
      for (int off = 0; off < n; off += 1100) {
        int len = std::min(1100, n - off);
        d_.SendControl(P_CONTROL_V1, std::vector<uint8_t>(tmp + off, tmp + off + len));
      }
    }
  }
  bool Feed() {
    auto b = d_.RecvTLS();
    if (!b) return false;
    BIO_write(rbio_, b->data(), int(b->size()));
    return true;
  }

  Driver& d_;
  std::unique_ptr<SSL_CTX, SslFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

std::map<std::string, std::string> PushOptions(std::string_view reply) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < reply.size()) {
    size_t comma = reply.find(',', at);
    if (comma == std::string_view::npos) comma = reply.size();
    std::string_view opt = reply.substr(at, comma - at);
    size_t sp = opt.find(' ');
    out[std::string(opt.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(opt.substr(sp + 1));
    at = comma + 1;
  }
  return out;
}

void WholeSession(const Variant& v, const std::string& dir, const std::string& offered, const char* wantCipher) {
  Driver d(v, dir);
  ASSERT_TRUE(d.HardReset());
  ControlTLS tls(d, dir);
  ASSERT_TRUE(tls.Handshake()) << "TLS handshake over the control channel failed";

  std::string options = InstallScriptOptionsString("udp", offered, "SHA256", "no");
  std::string peerInfo = InstallScriptPeerInfo(offered, {offered}, "no", {});
  auto rec = NewClientKeyMethod2Record(options, peerInfo, "", "");
  ASSERT_TRUE(rec);
  auto bytes = MarshalClient(&*rec);
  ASSERT_TRUE(bytes);
  tls.Write(*bytes);

  std::vector<uint8_t> buf;
  auto got = tls.ReadUntil(buf, [](const std::vector<uint8_t>& b) { return RecordComplete(b).complete; });
  ASSERT_TRUE(got) << "no key method 2 record from the server";
  auto server = ParseServerKeyMethod2RecordConsumed(*got);
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_EQ(server->consumed, RecordComplete(*got).length);
  EXPECT_NE(server->record.options.find("V4,"), std::string::npos) << server->record.options;
  buf.erase(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(server->consumed));

  std::string req = std::string("PUSH_REQUEST") + '\0';
  tls.Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  got = tls.ReadUntil(buf, [](const std::vector<uint8_t>& b) {
    std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
    size_t at = s.find("PUSH_REPLY");
    return at != std::string_view::npos && s.find('\0', at) != std::string_view::npos;
  });
  ASSERT_TRUE(got) << "no push reply";
  std::string_view text(reinterpret_cast<const char*>(got->data()), got->size());
  text = text.substr(text.find("PUSH_REPLY"));
  text = text.substr(0, text.find('\0'));
  auto opts = PushOptions(text);
  ASSERT_TRUE(opts.count("ifconfig")) << text;
  ASSERT_TRUE(opts.count("peer-id")) << text;
  ASSERT_TRUE(opts.count("cipher")) << text;
  EXPECT_EQ(opts["cipher"], wantCipher);

  KeySource2 sources;
  sources.client = rec->sources.client;
  sources.server.random1 = server->record.sources.server.random1;
  sources.server.random2 = server->record.sources.server.random2;
  auto km = DeriveClientKeyMaterial(sources, d.local(), d.remote(), 32);
  ASSERT_TRUE(km);
  size_t keyLen = 16;
  std::string cipher = opts["cipher"];
  if (cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305") keyLen = 32;
  km->sendCipherKey.resize(keyLen);
  km->recvCipherKey.resize(keyLen);
  uint32_t peerID = static_cast<uint32_t>(std::stoul(opts["peer-id"]));
  auto dc = DataChannel::New(&*km, cipher, "SHA256", peerID, 0);
  ASSERT_TRUE(dc) << dc.error().Message();

  // A socket on the server's tun address answers what comes through the
  // tunnel, and sees the pushed address as the source.
  std::string ours = opts["ifconfig"].substr(0, opts["ifconfig"].find(' '));
  TunService service(v.subnet, 9999);
  ASSERT_TRUE(service.bound()) << strerror(errno);
  auto sealed = (*dc)->Encrypt(service.PacketFrom(ours, 4242, "through the tunnel"));
  ASSERT_TRUE(sealed);
  d.SendRaw(*sealed);
  auto arrived = service.Receive();
  ASSERT_TRUE(arrived) << "the datagram did not come out of the server's tun";
  ASSERT_EQ(arrived->first, "through the tunnel");
  EXPECT_EQ(arrived->second, ours);
  ASSERT_TRUE(service.Reply("answer"));

  // The answer comes back sealed; the server's keep-alive pings may come
  // first.
  bool answered = false;
  for (int i = 0; i < 20 && !answered; i++) {
    auto b = d.RecvData();
    ASSERT_TRUE(b) << "no answer through the data channel";
    auto open = (*dc)->Decrypt(*b);
    ASSERT_TRUE(open) << open.error().Message();
    if (open->size() == 28 + 6) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(open->data()) + 28, 6), "answer");
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
}

TEST_F(OpenVPNServer, WholeSessionAESGCMUnderTLSCrypt) { WholeSession(kVariants[2], dir->Path(), "AES-256-GCM", "AES-256-GCM"); }

TEST_F(OpenVPNServer, WholeSessionChaChaUnderTLSAuth) {
  WholeSession(kVariants[1], dir->Path(), "CHACHA20-POLY1305", "CHACHA20-POLY1305");
}

TEST_F(OpenVPNServer, WholeSessionCBCUnderTLSCryptV2) {
  WholeSession(kVariants[3], dir->Path(), "AES-256-CBC", "AES-256-CBC");
}

TEST_F(OpenVPNServer, WholeSessionAES128GCMWithoutProtection) {
  WholeSession(kVariants[0], dir->Path(), "AES-128-GCM", "AES-128-GCM");
}

// The same session, now through the engine's own transport, reliable
// control channel, control TLS stream and TLS client.
struct UnitsResult {
  std::string failure;  // empty on success
  std::string source;   // what the server's socket saw as the sender
};

ClientConfig RecordFor(const Variant& v, const std::string& dir, const std::string& cipher) {
  ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = v.port;
  c.CA = ReadFile(dir + "/ca.crt");
  c.Cert = ReadFile(dir + "/client.crt");
  c.Key = ReadFile(dir + "/client.key");
  c.Cipher = cipher;
  c.DataCiphers = {cipher};
  std::string name = v.name;
  if (name == "tls-auth") {
    c.TLSAuth = ReadFile(dir + "/ta.key");
    c.KeyDirection = "1";
  } else if (name == "tls-crypt") {
    c.TLSCrypt = ReadFile(dir + "/tc.key");
  } else if (name == "tls-crypt-v2") {
    c.TLSCryptV2 = ReadFile(dir + "/v2client.key");
  }
  return c;
}

asio::awaitable<void> SendAcks(std::shared_ptr<ControlChannel> ch, Context::Ptr ctx) {
  while (!ctx->Done()) {
    std::error_code ec = co_await ch->WaitAckWake();
    if (ec || ctx->Done()) co_return;
    Error err = co_await ch->SendAck(ctx);
    if (err) co_return;
  }
}

asio::awaitable<UnitsResult> UnitsSession(Variant v, std::string dir, std::string cipherName) {
  UnitsResult out;
  auto ex = co_await asio::this_coro::executor;
  ClientConfig cfg = RecordFor(v, dir, cipherName);
  if (Error e = Prepare(&cfg)) co_return UnitsResult{"prepare: " + e.Message(), ""};
  auto cryptor = NewControlCryptor(cfg);
  if (!cryptor) co_return UnitsResult{cryptor.error().Message(), ""};
  auto udp = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
  if (!udp) co_return UnitsResult{udp.error().Message(), ""};
  net::PacketConnPtr pc = *udp;
  auto pio = std::make_shared<datagramPacketIO>(pc, net::Address::UDP({netip::IPAddr::V4(127, 0, 0, 1), v.port}),
                                                IsOwnUDPSocket(pc));
  auto mux = std::make_shared<PacketMux>(ex, pio);
  asio::co_spawn(ex, mux->Run(), asio::detached);
  auto runPair = Context::WithCancel(Context::Background());
  Context::Ptr runCtx = runPair.first;
  Context::CancelFunc stop = runPair.second;
  Context::Ptr ctx = Context::WithTimeout(runCtx, std::chrono::seconds(20), ex).first;
  auto ch = std::make_shared<ControlChannel>(ex, mux, *cryptor);
  asio::cancellation_signal ackStop;
  asio::co_spawn(ex, SendAcks(ch, runCtx), asio::bind_cancellation_slot(ackStop.slot(), asio::detached));
  auto finish = [&](std::string why) {
    stop();
    ackStop.emit(asio::cancellation_type::terminal);
    (void)mux->Close();
    return UnitsResult{std::move(why), ""};
  };

  if (Error e = co_await ch->SendReset(ctx)) co_return finish("send reset: " + e.Message());
  Result<ControlPacket> reset = co_await ch->read(ctx, false);
  if (!reset) co_return finish("read hard reset response: " + reset.error().Message());
  if (reset->opcode != P_CONTROL_HARD_RESET_SERVER_V2) co_return finish("not the server's hard reset");

  auto conn = std::make_shared<ControlConn>(ex, ch);
  auto tc = tlsConfig(cfg);
  if (!tc) co_return finish(tc.error().Message());
  auto t = tls::Conn::Client(conn, *tc);
  if (Error e = co_await t->HandshakeContext(ctx)) co_return finish("tls handshake: " + e.Message());

  std::string cipher = normalizeCipher(cfg.DataCiphers.front());
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(cfg.Proto, cipher, cfg.Auth, cfg.CompLZO),
                                       InstallScriptPeerInfo(cipher, cfg.DataCiphers, cfg.CompLZO, cfg.PeerInfo),
                                       cfg.Username, cfg.Password);
  auto record = MarshalClient(&*rec);
  net::IoResult w = co_await t->Write(*record);
  if (w.ec) co_return finish("write key method 2: " + w.ec.message());
  std::vector<uint8_t> text;
  std::vector<uint8_t> tmp(4096);
  while (!RecordComplete(text).complete) {
    net::IoResult r = co_await t->Read(tmp);
    if (r.ec) co_return finish("read key method 2: " + r.ec.message());
    if (Error e = appendTLSControl(text, std::span(tmp).first(r.n))) co_return finish(e.Message());
  }
  auto server = ParseServerKeyMethod2RecordConsumed(text);
  if (!server) co_return finish(server.error().Message());
  text.erase(text.begin(), text.begin() + static_cast<ptrdiff_t>(server->consumed));
  std::string req = std::string("PUSH_REQUEST") + '\0';
  w = co_await t->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return finish("write push request: " + w.ec.message());
  std::optional<PushReply> reply;
  for (;;) {
    if (Error e = controlMessageError(text)) co_return finish(e.Message());
    auto taken = takePushReply(text);
    reply = mergePushReply(std::move(reply), std::move(taken.reply));
    text = std::move(taken.rest);
    if (taken.complete) break;
    net::IoResult r = co_await t->Read(tmp);
    if (r.ec) co_return finish("read push reply: " + r.ec.message());
    if (Error e = appendTLSControl(text, std::span(tmp).first(r.n))) co_return finish(e.Message());
  }
  if (reply->prefixes.empty()) co_return finish("no pushed address: " + reply->raw);
  auto chosen = cfg.NegotiateCipher(reply->dataCiphers, reply->cipher);
  if (!chosen) co_return finish(chosen.error().Message());
  KeySource2 sources;
  sources.client = rec->sources.client;
  sources.server.random1 = server->record.sources.server.random1;
  sources.server.random2 = server->record.sources.server.random2;
  auto km = DeriveClientKeyMaterial(sources, ch->LocalSessionID(), ch->RemoteSessionID(), 32);
  size_t keyLen = 16;
  if (*chosen == "AES-256-GCM" || *chosen == "AES-256-CBC" || *chosen == "CHACHA20-POLY1305") keyLen = 32;
  km->sendCipherKey.resize(keyLen);
  km->recvCipherKey.resize(keyLen);
  auto dc = DataChannel::New(&*km, *chosen, cfg.Auth, reply->peerID, ch->KeyID());
  if (!dc) co_return finish(dc.error().Message());

  std::string ours = reply->prefixes.front().Addr().String();
  TunService service(v.subnet, 9998);
  if (!service.bound()) co_return finish("bind on the tun address");
  auto sealed = (*dc)->Encrypt(service.PacketFrom(ours, 4343, "engine units"));
  if (Error e = co_await mux->WriteData(ctx, *sealed)) co_return finish("write data: " + e.Message());
  auto got = service.Receive();
  if (!got) co_return finish("the datagram did not come out of the server's tun");
  out.source = got->second;
  if (got->first != "engine units" || !service.Reply("back")) co_return finish("wrong datagram at the server");
  for (int i = 0; i < 20; i++) {
    Result<Packet> pkt = co_await mux->ReadData(ctx);
    if (!pkt) co_return finish("read data: " + pkt.error().Message());
    auto open = (*dc)->Decrypt(*pkt);
    if (!open) co_return finish("decrypt: " + open.error().Message());
    if (open->size() == 28 + 4 && std::string(reinterpret_cast<const char*>(open->data()) + 28, 4) == "back") {
      UnitsResult ok = finish("");
      ok.source = out.source;
      co_return ok;
    }
  }
  co_return finish("no answer through the data channel");
}

TEST_F(OpenVPNServer, EngineUnitsSessionUnderEachProtection) {
  const std::pair<size_t, const char*> cases[] = {
      {0, "AES-256-GCM"}, {1, "AES-256-CBC"}, {2, "CHACHA20-POLY1305"}, {3, "AES-128-GCM"}};
  for (auto [i, cipher] : cases) {
    SCOPED_TRACE(std::string(kVariants[i].name) + " " + cipher);
    asio::io_context io;
    UnitsResult r = veltrane::testing::RunCo(io, UnitsSession(kVariants[i], dir->Path(), cipher), std::chrono::seconds(60));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.source.rfind(fmt::format("10.8.{}.", kVariants[i].subnet), 0), 0u) << r.source;
  }
}

TEST_F(OpenVPNServer, ServerCertificateWithoutServerAuthIsRefused) {
  asio::io_context io;
  UnitsResult r = veltrane::testing::RunCo(io, UnitsSession(kVariants[4], dir->Path(), "AES-256-GCM"), std::chrono::seconds(60));
  EXPECT_EQ(r.failure.rfind("tls handshake: ", 0), 0u) << r.failure;
  EXPECT_NE(r.failure.find("x509"), std::string::npos) << r.failure;
}

// The session object itself: dial, handshake, an IP packet each way.
struct ClientRun {
  std::string failure;
  std::string pushedAddress;
  std::string source;
};

// A session dialed to the server and through its handshake.
struct Started {
  std::shared_ptr<Client> client;
  Context::Ptr ctx;
  std::optional<PushReply> reply;
  std::string failure;
};

using WrapIO = std::function<std::shared_ptr<PacketIO>(std::shared_ptr<PacketIO>)>;

asio::awaitable<Started> StartClient(uint16_t port, ClientConfig cfg, std::chrono::seconds limit, WrapIO wrap = {}) {
  Started out;
  auto ex = co_await asio::this_coro::executor;
  if (Error e = Prepare(&cfg)) {
    out.failure = "prepare: " + e.Message();
    co_return out;
  }
  std::shared_ptr<PacketIO> pio;
  netip::AddrPort server{netip::IPAddr::V4(127, 0, 0, 1), port};
  if (cfg.Proto == "tcp") {
    auto tcp = co_await net::DialTCP(ex, server);
    if (!tcp) {
      out.failure = "dial: " + tcp.error().Message();
      co_return out;
    }
    pio = std::make_shared<streamPacketIO>(*tcp);
  } else {
    auto udp = net::UdpConn::Listen(ex, {netip::IPAddr::V4(127, 0, 0, 1), 0});
    if (!udp) {
      out.failure = udp.error().Message();
      co_return out;
    }
    net::PacketConnPtr pc = *udp;
    pio = std::make_shared<datagramPacketIO>(pc, net::Address::UDP(server), IsOwnUDPSocket(pc));
  }
  if (wrap) pio = wrap(pio);
  auto client = Client::New(ex, std::make_shared<const ClientConfig>(cfg), pio);
  if (!client) {
    out.failure = client.error().Message();
    co_return out;
  }
  out.client = *client;
  out.ctx = Context::WithTimeout(Context::Background(), limit, ex).first;
  Result<PushReply> reply = co_await out.client->Handshake(out.ctx);
  if (!reply) {
    out.client->Close();
    out.failure = "make OpenVPN handshake: " + reply.error().Message();
    co_return out;
  }
  out.reply = std::move(*reply);
  co_return out;
}

asio::awaitable<ClientRun> RunClient(Variant v, ClientConfig cfg, std::chrono::seconds limit) {
  ClientRun out;
  Started st = co_await StartClient(v.port, std::move(cfg), limit);
  if (!st.failure.empty()) co_return ClientRun{st.failure, "", ""};
  auto c = st.client;
  out.pushedAddress = st.reply->prefixes.front().Addr().String();
  TunService service(v.subnet, 9997);
  Error w = co_await c->writeDataPacket(st.ctx, service.PacketFrom(out.pushedAddress, 4444, "client session"), true);
  Error ping = co_await c->writeDataPacket(st.ctx, kPingPayload, false);
  if (w || ping) {
    c->Close();
    co_return ClientRun{"write: " + w.Message() + ping.Message(), "", ""};
  }
  auto got = service.Receive();
  if (!got || got->first != "client session" || !service.Reply("reply")) {
    c->Close();
    out.failure = "the packet did not come out of the server's tun";
    co_return out;
  }
  out.source = got->second;
  Result<Packet> in = co_await c->ReadIPPacket(st.ctx);
  if (!in) {
    out.failure = "read: " + in.error().Message();
  } else if (in->size() != 28 + 5 || std::string(in->begin() + 28, in->end()) != "reply") {
    out.failure = "unexpected packet of " + std::to_string(in->size()) + " bytes";
  }
  c->Close();
  Result<Packet> after = co_await c->ReadIPPacket(st.ctx);
  if (after) out.failure = "read after Close succeeded";
  co_return out;
}

ClientConfig CertRecord(const std::string& dir, uint16_t port) {
  ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = port;
  c.CA = ReadFile(dir + "/ca.crt");
  c.Cert = ReadFile(dir + "/client.crt");
  c.Key = ReadFile(dir + "/client.key");
  return c;
}

TEST_F(OpenVPNServer, ClientSessionsOverUDPAndTCP) {
  {
    SCOPED_TRACE("udp tls-crypt");
    ClientConfig c = CertRecord(dir->Path(), kVariants[2].port);
    c.TLSCrypt = ReadFile(dir->File("tc.key"));
    c.DataCiphers = {"AES-256-GCM"};
    asio::io_context io;
    ClientRun r = veltrane::testing::RunCo(io, RunClient(kVariants[2], c, std::chrono::seconds(20)),
                                           std::chrono::seconds(60));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.source, r.pushedAddress);
    EXPECT_EQ(r.pushedAddress.rfind("10.8.2.", 0), 0u) << r.pushedAddress;
  }
  {
    SCOPED_TRACE("tcp tls-auth");
    ClientConfig c = CertRecord(dir->Path(), kVariants[5].port);
    c.Proto = "tcp";
    c.TLSAuth = ReadFile(dir->File("ta.key"));
    c.KeyDirection = "1";
    c.DataCiphers = {"AES-256-CBC"};
    c.Auth = "SHA256";
    asio::io_context io;
    ClientRun r = veltrane::testing::RunCo(io, RunClient(kVariants[5], c, std::chrono::seconds(20)),
                                           std::chrono::seconds(60));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.source, r.pushedAddress);
    EXPECT_EQ(r.pushedAddress.rfind("10.8.5.", 0), 0u) << r.pushedAddress;
  }
}

TEST_F(OpenVPNServer, PasswordLoginAndWrongPassword) {
  const Variant& v = kVariants[6];
  ClientConfig c;
  c.RemoteHost = "127.0.0.1";
  c.RemotePort = v.port;
  c.CA = ReadFile(dir->File("ca.crt"));
  c.Username = "alice";
  c.Password = "right";
  {
    asio::io_context io;
    ClientRun r = veltrane::testing::RunCo(io, RunClient(v, c, std::chrono::seconds(20)),
                                           std::chrono::seconds(60));
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.source, r.pushedAddress);
  }
  c.Password = "wrong";
  asio::io_context io;
  ClientRun r = veltrane::testing::RunCo(io, RunClient(v, c, std::chrono::seconds(20)),
                                         std::chrono::seconds(60));
  EXPECT_EQ(r.failure.rfind("make OpenVPN handshake: openvpn authentication failed: AUTH_FAILED", 0), 0u)
      << r.failure;
  EXPECT_EQ(r.failure.find("wrong"), std::string::npos) << "the password never reaches an error";
}

TEST_F(OpenVPNServer, SilentServerGetsTheHardResetAboutOnceASecond) {
  // Nothing listens on this port: the datagrams are refused, which is
  // transient, and the reset goes out again each second.
  Variant silent{"silent", "", 11990, 9};
  ClientConfig c = CertRecord(dir->Path(), silent.port);
  asio::io_context io;
  ClientRun r = veltrane::testing::RunCo(io, RunClient(silent, c, std::chrono::seconds(3)),
                                         std::chrono::seconds(60));
  EXPECT_EQ(r.failure.rfind("make OpenVPN handshake: read hard reset response after ", 0), 0u) << r.failure;
  EXPECT_NE(r.failure.find(" retransmits: context deadline exceeded"), std::string::npos) << r.failure;
  int n = std::atoi(r.failure.c_str() + std::string("make OpenVPN handshake: read hard reset response after ").size());
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 3);
}

// Round trips through the tunnel while the server renegotiates: data keeps
// flowing across key changes, and sending moves on to each new key.
asio::awaitable<std::string> RoundTripsAcrossRenegotiation(Variant v, ClientConfig cfg) {
  auto ex = co_await asio::this_coro::executor;
  Started st = co_await StartClient(v.port, cfg, std::chrono::seconds(40));
  if (!st.failure.empty()) co_return st.failure;
  auto c = st.client;
  std::string ours = st.reply->prefixes.front().Addr().String();
  TunService service(v.subnet, 9996);
  std::set<uint8_t> keys;
  std::string failure;
  asio::steady_timer pace(ex);
  for (int round = 0; round < 60 && keys.size() < 3 && failure.empty(); round++) {
    if (Error e = co_await c->writeDataPacket(st.ctx, service.PacketFrom(ours, 4545, "round"), true)) {
      failure = "write: " + e.Message();
      break;
    }
    if (!service.Receive(5000) || !service.Reply("ok")) {
      failure = "round " + std::to_string(round) + " did not arrive";
      break;
    }
    Result<Packet> in = co_await c->ReadIPPacket(st.ctx);
    if (!in) {
      failure = "read: " + in.error().Message();
      break;
    }
    keys.insert(c->SendingKeyID());
    // Pacing between rounds, so the server's timer gets to renegotiate.
    pace.expires_after(std::chrono::milliseconds(200));
    co_await pace.async_wait(asio::use_awaitable);
  }
  if (failure.empty() && keys.size() < 3) failure = "sending never moved on through two key changes";
  if (Error why = c->lastRekeyErr(); why && failure.empty()) failure = "session failed: " + why.Message();
  c->Close();
  co_return failure;
}

TEST_F(OpenVPNServer, DataFlowsAcrossRenegotiations) {
  asio::io_context io;
  ClientConfig cfg = CertRecord(dir->Path(), kVariants[7].port);
  cfg.TLSCrypt = ReadFile(dir->File("tc.key"));
  cfg.DataCiphers = {"AES-256-GCM"};
  std::string failure =
      veltrane::testing::RunCo(io, RoundTripsAcrossRenegotiation(kVariants[7], cfg), std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
}

TEST_F(OpenVPNServer, AuthTokenReplacesThePasswordInLaterExchanges) {
  const Variant& v = kVariants[11];
  ClientConfig cfg;
  cfg.RemoteHost = "127.0.0.1";
  cfg.RemotePort = v.port;
  cfg.CA = ReadFile(dir->File("ca.crt"));
  cfg.Username = "alice";
  cfg.Password = "right";
  asio::io_context io;
  std::string failure = veltrane::testing::RunCo(io, RoundTripsAcrossRenegotiation(v, cfg), std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
  // The script checked the password once; the renegotiations sent the token.
  EXPECT_EQ(ReadFile(dir->File("calls2.log")), "call\n");
}

// Forwards to a packet IO and keeps the size of the largest data packet
// read, to see what came over the wire.
class MeasuringIO : public PacketIO {
 public:
  explicit MeasuringIO(std::shared_ptr<PacketIO> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<Packet>> ReadPacket() override {
    Result<Packet> p = co_await inner_->ReadPacket();
    if (p && !p->empty() && !IsControlOpcode((*p)[0] >> 3)) largest = std::max(largest, p->size());
    co_return p;
  }
  asio::awaitable<Error> WritePacket(std::span<const uint8_t> p) override { return inner_->WritePacket(p); }
  std::error_code Close() override { return inner_->Close(); }
  net::Address LocalAddr() const override { return inner_->LocalAddr(); }
  net::Address RemoteAddr() const override { return inner_->RemoteAddr(); }
  size_t largest = 0;

 private:
  std::shared_ptr<PacketIO> inner_;
};

asio::awaitable<std::string> CompressedRoundTrip(Variant v, std::string dir) {
  ClientConfig cfg = CertRecord(dir, v.port);
  cfg.CompLZO = "yes";
  std::shared_ptr<MeasuringIO> measured;
  WrapIO wrap = [&measured](std::shared_ptr<PacketIO> inner) {
    measured = std::make_shared<MeasuringIO>(std::move(inner));
    return std::shared_ptr<PacketIO>(measured);
  };
  Started st = co_await StartClient(v.port, cfg, std::chrono::seconds(20), wrap);
  if (!st.failure.empty()) co_return st.failure;
  auto c = st.client;
  std::string ours = st.reply->prefixes.front().Addr().String();
  TunService service(v.subnet, 9995);
  std::string failure;
  if (Error e = co_await c->writeDataPacket(st.ctx, service.PacketFrom(ours, 4646, "framed"), true)) {
    failure = "write: " + e.Message();
  }
  if (failure.empty()) {
    auto got = service.Receive(5000);
    if (!got || got->first != "framed") failure = "the framed packet did not come out of the tun as it was";
  }
  if (failure.empty() && !service.Reply(std::string(1200, 'z'))) failure = "answer not sent";
  if (failure.empty()) {
    Result<Packet> in = co_await c->ReadIPPacket(st.ctx);
    if (!in) {
      failure = "read: " + in.error().Message();
    } else if (in->size() != 28 + 1200 || (*in)[28] != 'z' || in->back() != 'z') {
      failure = "the compressed answer did not open to its packet";
    } else if (measured->largest >= 1200) {
      failure = "the answer came uncompressed: " + std::to_string(measured->largest) + " bytes";
    }
  }
  c->Close();
  co_return failure;
}

TEST_F(OpenVPNServer, CompressionFraming) {
  asio::io_context io;
  std::string failure =
      veltrane::testing::RunCo(io, CompressedRoundTrip(kVariants[8], dir->Path()), std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
}

TEST_F(OpenVPNServer, ContinuedPushReplyMerges) {
  const Variant& v = kVariants[10];
  asio::io_context io;
  auto run = [](uint16_t port, ClientConfig c) -> asio::awaitable<std::pair<std::string, size_t>> {
    Started st = co_await StartClient(port, std::move(c), std::chrono::seconds(20));
    if (!st.failure.empty()) co_return std::pair{st.failure, size_t{0}};
    size_t routes = st.reply->routes.size();
    st.client->Close();
    co_return std::pair{std::string(), routes};
  };
  auto [failure, routes] = veltrane::testing::RunCo(io, run(v.port, CertRecord(dir->Path(), v.port)), std::chrono::seconds(60));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(routes, 80u);
}

// The server ends the session through its management interface: the
// session fails with the server's message, and the reader learns why.
asio::awaitable<std::string> KilledByServer(Variant v, std::string dir) {
  Started st = co_await StartClient(v.port, CertRecord(dir, v.port), std::chrono::seconds(20));
  if (!st.failure.empty()) co_return st.failure;
  int m = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(11960);
  if (::connect(m, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) co_return "management connect failed";
  // The client's id from the status listing, then client-kill with HALT.
  std::string status = "status 3\n";
  (void)::send(m, status.data(), status.size(), 0);
  std::string listing;
  while (listing.find("\nEND") == std::string::npos) {
    pollfd p{m, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 5000) != 1) break;
    ssize_t n = ::recv(m, buf, sizeof buf, 0);
    if (n <= 0) break;
    listing.append(buf, size_t(n));
  }
  size_t at = listing.find("\nCLIENT_LIST\t");
  if (at == std::string::npos) {
    ::close(m);
    co_return "no client in the status listing";
  }
  std::string line = listing.substr(at + 1, listing.find('\n', at + 1) - at - 1);
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    size_t tab = line.find('\t', from);
    fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  if (fields.size() < 12) {
    ::close(m);
    co_return "short client line: " + line;
  }
  std::string cmd = "client-kill " + fields[11] + " HALT\n";
  (void)::send(m, cmd.data(), cmd.size(), 0);
  Result<Packet> r = co_await st.client->ReadIPPacket(st.ctx);
  ::close(m);
  st.client->Close();
  if (r) co_return "a packet instead of the end of the session";
  co_return "ended: " + r.error().Message();
}

TEST_F(OpenVPNServer, ServerEndsTheSession) {
  asio::io_context io;
  std::string out = veltrane::testing::RunCo(io, KilledByServer(kVariants[9], dir->Path()), std::chrono::seconds(60));
  EXPECT_EQ(out.rfind("ended: use of closed network connection: consume parked rekey push: "
                      "openvpn server terminated the control session: HALT", 0),
            0u)
      << out;
}

// Answers the first client connection on the management interface: first
// with client-pending-auth, then with the given final command ("client-auth-nt"
// or "client-deny"). Returns what went wrong, empty when nothing did.
std::string DecideOnManagement(std::string final) {
  int m = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(11962);
  if (::connect(m, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "management connect failed";
  std::string in;
  auto readUntil = [&](const std::string& marker) {
    while (in.find(marker) == std::string::npos) {
      pollfd p{m, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 15000) != 1) return false;
      ssize_t n = ::recv(m, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
    return true;
  };
  std::string out;
  if (!readUntil(">CLIENT:ENV,END")) {
    out = "no client connection reported";
  } else {
    size_t at = in.find(">CLIENT:CONNECT,");
    std::string ids = in.substr(at + 16, in.find('\r', at) - at - 16);  // "cid,kid"
    std::string cid = ids.substr(0, ids.find(',')), kid = ids.substr(ids.find(',') + 1);
    std::string pending = fmt::format("client-pending-auth {} {} WEB_AUTH::https://example.invalid/ 30\n", cid, kid);
    (void)::send(m, pending.data(), pending.size(), 0);
    if (!readUntil("SUCCESS: client-pending-auth")) out = "client-pending-auth refused: " + in;
    std::string decide = final == "client-deny" ? fmt::format("client-deny {} {} \"not today\"\n", cid, kid)
                                                 : fmt::format("client-auth-nt {} {}\n", cid, kid);
    (void)::send(m, decide.data(), decide.size(), 0);
  }
  ::close(m);
  return out;
}

TEST_F(OpenVPNServer, AuthPendingThenDecided) {
  const Variant& v = kVariants[12];
  for (const char* final : {"client-auth-nt", "client-deny"}) {
    SCOPED_TRACE(final);
    std::string managementFailure;
    std::thread manager([&] { managementFailure = DecideOnManagement(final); });
    // The server asks for a user name and password beside the certificate.
    ClientConfig c = CertRecord(dir->Path(), v.port);
    c.Username = "alice";
    c.Password = "pw";
    asio::io_context io;
    ClientRun r = veltrane::testing::RunCo(io, RunClient(v, c, std::chrono::seconds(20)), std::chrono::seconds(60));
    manager.join();
    EXPECT_EQ(managementFailure, "");
    if (std::string(final) == "client-auth-nt") {
      EXPECT_EQ(r.failure, "");
      EXPECT_EQ(r.source, r.pushedAddress);
    } else {
      EXPECT_EQ(r.failure.rfind("make OpenVPN handshake: openvpn authentication failed: AUTH_FAILED", 0), 0u)
          << r.failure;
    }
  }
}

}  // namespace
}  // namespace veltrane::transport::openvpn
