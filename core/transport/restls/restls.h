// Restls: a genuine TLS handshake with a real site, relayed by the Restls
// server, whose ClientHello carries the client's authentication; after it
// the proxy stream travels in tagged application-data records whose first
// lengths follow a record script. The wire format is ours (see
// docs/architecture.md, "The Restls wire format"); the client runs the handshake on the own
// TLS engine, the server needs only records.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/asio.h"
#include "core/component/tls/config.h"
#include "core/component/tls/fingerprint.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::transport::restls {

// One line of a record script: the record's length (its payload: tag,
// header, data and padding) is Len, moved by a random amount ("L~R": within
// Len-R to Len+R; "L?R": within Len to Len+R), and the peer answers it with
// Answers records ("<N").
struct ScriptLine {
  int Len = 0;
  int Spread = 0;
  bool Symmetric = false;
  int Answers = 0;
};
using Script = std::vector<ScriptLine>;
// "300?100<1,400~100,350~100,600~100,300~200,300~100"
const std::string& DefaultScript();
// Items joined by ","; blanks around items are ignored; an empty text is
// the default script. Errors name the item: "restls: invalid script item
// \"x\": <why>".
Result<Script> ParseScript(std::string_view text);

struct ClientConfig {
  std::string ServerName;
  std::string Password;
  std::string VersionHint;  // "tls12" or "tls13", lower case
  std::string Script;       // empty: the default record script
  std::string ClientFingerprint;
  // The hello the fingerprint name gives; none: the default Chrome 106.
  tls::ClientHelloID Identity;
  std::shared_ptr<const restls::Script> Lines;  // the parsed Script
  std::vector<std::string> NextProtos;
  bool InsecureSkipVerify = false;
  bool TLS12Only = false;  // force-tls12: the hello offers TLS 1.2 alone
  std::shared_ptr<tls::CertPool> RootCAs;
  tls::TimeSource Time;
  // Runs on every completed handshake; an error fails it.
  std::function<Error(const tls::ConnectionState&)> VerifyConnection;
};

// The hint is compared ignoring case; other hints are "invalid version
// hint: should be either tls12 or tls13".
Result<std::shared_ptr<ClientConfig>> NewRestlsConfig(std::string server_name, std::string password,
                                                      std::string version_hint, std::string script,
                                                      std::string client_fingerprint);
// Pins the server certificate (the pin format of the certificate store);
// the chain check is the pin's, for name_cert_verify or else the server name.
Error SetFingerprint(ClientConfig& c, std::string_view fingerprint, std::string name_cert_verify);
// Verifies the chain for name instead of the server name: "tls: no peer
// certificates" when the server sent none.
void SetNameCertVerify(ClientConfig& c, std::string name);

// The identity a config without one sends.
tls::ClientHelloID DefaultIdentity();

// Tests may put their own client in place (null restores ours).
using ClientFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr, const ClientConfig&)>;
void SetClient(ClientFn fn);
// The handshake on a copy of cfg, then the Restls connection over conn
// (the caller's to close on failure).
asio::awaitable<Result<net::ConnPtr>> NewRestls(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);

using DialFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, std::string address)>;
struct ServerConfig {
  std::string ServerName;  // the dest of the real site
  std::string Password;
  std::string Script;
  int MinRecordLen = 0;
  uint64_t RateLimit = 0;
  DialFn Dial;
};
using ServerFn = std::function<asio::awaitable<Result<net::ConnPtr>>(Context::Ptr, net::ConnPtr,
                                                                     std::shared_ptr<const ServerConfig>)>;
// Tests may put their own server in place (null restores ours).
void SetServer(ServerFn fn);
// The connection for the inner protocol once the client authenticated; a
// stranger is relayed to ServerName (paced by RateLimit when set), and the
// result is then an error.
asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg);

// The keys of one connection's records, one per direction.
struct Keys {
  std::array<uint8_t, 32> c2s{};
  std::array<uint8_t, 32> s2c{};
};

// The Restls connection over the raw stream once the handshake is done:
// data in tagged records; the first records follow the script; a record
// that asks for answers is answered with that many padding records. The
// client drops what the real site sent late until the first tagged record.
class Restls final : public net::WrapperConn {
 public:
  struct Role {
    bool client = true;
    Keys keys;
    Script script;
    int minRecordLen = 0;
  };
  Restls(net::ConnPtr raw, Role role);
  ~Restls() override;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return Conn::WriteBuffer(std::move(b)); }
  bool CanCloseWrite() const override { return conn_->CanCloseWrite(); }
  std::error_code CloseWrite() override { return conn_->CloseWrite(); }
  // The handshake ran before this connection was made.
  asio::awaitable<Error> HandshakeContext(Context::Ptr) { co_return Error(); }
  net::ConnPtr NetConn() const override { return conn_; }
  // The server's first tagged record, already checked and unmasked: its
  // data at [offset, offset + length), and the answers it asked for.
  asio::awaitable<std::error_code> Accept(std::vector<uint8_t> record, size_t offset, size_t length, int answers);

 private:
  struct State;
  std::unique_ptr<State> s_;
  asio::awaitable<std::error_code> SendAnswers(int n);
};

}  // namespace veltrane::transport::restls
