#include "core/transport/restls/restls.h"

#include "core/transport/restls/internal.h"

#include "core/component/ca/ca.h"
#include "core/component/ca/clock.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace veltrane::transport::restls {
namespace {
std::mutex mu;
ClientFn client_fn;
ServerFn server_fn;
}  // namespace

Result<std::shared_ptr<ClientConfig>> NewRestlsConfig(std::string server_name, std::string password,
                                                      std::string version_hint, std::string script,
                                                      std::string client_fingerprint) {
  std::string hint = version_hint;
  std::transform(hint.begin(), hint.end(), hint.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (hint != "tls12" && hint != "tls13")
    return Error::New("invalid version hint: should be either tls12 or tls13");
  auto lines = ParseScript(script);
  if (!lines) return lines.error();
  auto c = std::make_shared<ClientConfig>();
  c->Lines = std::make_shared<const Script>(std::move(*lines));
  c->Identity = tls::GetFingerprint(client_fingerprint).first;
  c->ServerName = std::move(server_name);
  c->Password = std::move(password);
  c->VersionHint = std::move(hint);
  c->Script = std::move(script);
  c->ClientFingerprint = std::move(client_fingerprint);
  c->RootCAs = ca::GetCertPool();
  c->Time = [] { return ca::Now(); };
  return c;
}

Error SetFingerprint(ClientConfig& c, std::string_view fingerprint, std::string name_cert_verify) {
  auto v = ca::NewFingerprintVerifier(fingerprint, c.Time);
  if (!v) return v.error();
  c.InsecureSkipVerify = true;
  // Without a name of its own, the name the connection negotiated.
  c.VerifyConnection = [v = *v, name = std::move(name_cert_verify), fallback = c.ServerName](
                           const tls::ConnectionState& st) -> Error {
    if (!name.empty()) return v.Verify(st.PeerCertificates, name);
    return v.Verify(st.PeerCertificates, st.ServerName.empty() ? fallback : st.ServerName);
  };
  return {};
}

void SetNameCertVerify(ClientConfig& c, std::string name) {
  c.InsecureSkipVerify = true;
  c.VerifyConnection = ca::NewNameCertVerifier(std::move(name), c.RootCAs, c.Time);
}

void SetClient(ClientFn fn) {
  std::lock_guard lock(mu);
  client_fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> NewRestls(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg) {
  ClientFn fn;
  {
    std::lock_guard lock(mu);
    fn = client_fn;
  }
  if (!fn) co_return co_await RunClient(std::move(ctx), std::move(conn), cfg);
  co_return co_await fn(std::move(ctx), std::move(conn), cfg);
}

void SetServer(ServerFn fn) {
  std::lock_guard lock(mu);
  server_fn = std::move(fn);
}

asio::awaitable<Result<net::ConnPtr>> Server(Context::Ptr ctx, net::ConnPtr conn,
                                             std::shared_ptr<const ServerConfig> cfg) {
  ServerFn fn;
  {
    std::lock_guard lock(mu);
    fn = server_fn;
  }
  if (!fn) co_return co_await RunServer(std::move(ctx), std::move(conn), std::move(cfg));
  co_return co_await fn(std::move(ctx), std::move(conn), std::move(cfg));
}

}  // namespace veltrane::transport::restls
