#include "core/component/tls/fingerprint.h"
#include "core/component/tls/own_conn.h"
#include "core/log/log.h"
#include "core/transport/restls/internal.h"
#include "core/transport/restls/restls.h"
#include "core/transport/restls/wire.h"

#include <optional>

namespace veltrane::transport::restls {
namespace {

// What the hello hooks learn, kept apart from the coroutine's frame.
struct Randoms {
  std::optional<std::array<uint8_t, 32>> client, server;
};

// Reads pass through; the server random is taken from the first
// ServerHello (not a retry request) that goes by, in either TLS version.
class HelloSniffer final : public net::WrapperConn {
 public:
  HelloSniffer(net::ConnPtr c, std::shared_ptr<Randoms> r) : WrapperConnT(std::move(c)), randoms_(std::move(r)) {}
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto r = co_await conn_->Read(b);
    if (!randoms_->server && r.n) {
      scanner_.Feed(b.first(r.n));
      randoms_->server = scanner_.Random();
    }
    co_return r;
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }

 private:
  std::shared_ptr<Randoms> randoms_;
  wire::ServerHelloScanner scanner_;
};

const char* VersionName(uint16_t v) { return v == tls::VersionTLS13 ? "TLS 1.3" : v == tls::VersionTLS12 ? "TLS 1.2" : "an older TLS"; }

}  // namespace

tls::ClientHelloID DefaultIdentity() {
  // Chrome 106's hello: shuffled extensions, no pre-shared key offered
  // without a session.
  return tls::GetFingerprint("chrome_psk_shuffle").first;
}

asio::awaitable<Result<net::ConnPtr>> RunClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& in) {
  const ClientConfig c = in;  // the handshake works on its own copy
  // No conditional over an object with strings here: g++ 12 frees its
  // temporary wrongly in a coroutine.
  tls::ClientHelloID id = c.Identity;
  if (id.Empty()) id = DefaultIdentity();
  auto layout = tls::HelloLayout(id);
  if (!layout) co_return layout.error();
  Script script;
  if (c.Lines) {
    script = *c.Lines;
  } else {
    auto parsed = ParseScript(c.Script);
    if (!parsed) co_return parsed.error();
    script = std::move(*parsed);
  }

  auto cfg = std::make_shared<tls::Config>();
  cfg->ServerName = c.ServerName;
  cfg->NextProtos = c.NextProtos;
  cfg->InsecureSkipVerify = c.InsecureSkipVerify;
  cfg->RootCAs = c.RootCAs;
  cfg->Time = c.Time;
  cfg->VerifyConnection = c.VerifyConnection;
  cfg->MinVersion = tls::VersionTLS12;
  // A browser hello always offers TLS 1.3: TLS 1.2 alone is the engine's
  // own hello.
  if (c.TLS12Only) cfg->MaxVersion = tls::VersionTLS12;

  const wire::Key key = wire::PasswordKey(c.Password);
  auto randoms = std::make_shared<Randoms>();
  tls::own::HelloOptions opts;
  opts.ExactRecordReads = true;
  opts.SealHello = [key, randoms](tls::own::Bytes& hello, std::span<const tls::own::HelloOptions::X25519Key>) -> Error {
    if (Error err = wire::SealHello(key, hello)) return err;
    randoms->client = wire::HelloRandom(hello);
    return {};
  };
  auto sniffer = std::make_shared<HelloSniffer>(conn, randoms);
  std::shared_ptr<tls::own::Conn> tc;
  if (c.TLS12Only) {
    tc = tls::own::Conn::Client(sniffer, cfg, std::move(opts));
  } else {
    tc = tls::UClient(sniffer, cfg, std::move(*layout), std::move(opts));
  }
  if (Error err = co_await tc->HandshakeContext(std::move(ctx))) co_return err;
  const uint16_t want = c.VersionHint == "tls12" ? tls::VersionTLS12 : tls::VersionTLS13;
  const uint16_t got = tc->State().Version;
  if (got != want)
    co_return Error::Format("restls: the server negotiated {}, but the version hint is {}", VersionName(got),
                            c.VersionHint);
  if (!randoms->client || !randoms->server) co_return Error::New("restls: handshake without hello randoms");
  log::Debugln("[Restls] handshake with {} done", c.ServerName);
  Restls::Role role;
  role.client = true;
  role.keys = wire::DeriveKeys(key, *randoms->client, *randoms->server);
  role.script = std::move(script);
  co_return net::ConnPtr(std::make_shared<Restls>(conn, std::move(role)));
}

}  // namespace veltrane::transport::restls
