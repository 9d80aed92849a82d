#include "core/adapter/outbound/http.h"
#include "core/common/base64/base64.h"
#include "core/adapter/outbound/registry.h"

#include "core/adapter/outbound/tlsutil.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/conn_context.h"
#include "core/component/tls/conn.h"

#include "core/adapter/outbound/httphead.h"

#include <boost/beast/version.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace veltrane::adapter::outbound {

void HttpOption::Describe(structure::Record<HttpOption>& r) {
  r.Embed("BasicOption", &HttpOption::Basic);
  r.Field("Name", &HttpOption::Name, R"(proxy:"name")");
  r.Field("Server", &HttpOption::Server, R"(proxy:"server")");
  r.Field("Port", &HttpOption::Port, R"(proxy:"port")");
  r.Field("UserName", &HttpOption::UserName, R"(proxy:"username,omitempty")");
  r.Field("Password", &HttpOption::Password, R"(proxy:"password,omitempty")");
  r.Field("TLS", &HttpOption::TLS, R"(proxy:"tls,omitempty")");
  r.Field("SNI", &HttpOption::SNI, R"(proxy:"sni,omitempty")");
  r.Field("SkipCertVerify", &HttpOption::SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")");
  r.Field("NameCertVerify", &HttpOption::NameCertVerify, R"(proxy:"name-cert-verify,omitempty")");
  r.Field("Fingerprint", &HttpOption::Fingerprint, R"(proxy:"fingerprint,omitempty")");
  r.Field("Certificate", &HttpOption::Certificate, R"(proxy:"certificate,omitempty")");
  r.Field("PrivateKey", &HttpOption::PrivateKey, R"(proxy:"private-key,omitempty")");
  r.Field("Headers", &HttpOption::Headers, R"(proxy:"headers,omitempty")");
}

Http::Http(const BaseOption& base, HttpOption option, std::shared_ptr<const tls::Config> tlsConfig)
    : Base(base), user_(option.UserName), pass_(option.Password), tlsConfig_(std::move(tlsConfig)),
      option_(std::move(option)) {}

Result<std::shared_ptr<Http>> NewHttp(HttpOption option) {
  std::shared_ptr<const tls::Config> tlsConfig;
  if (option.TLS) {
    ClientTLSOptions t;
    t.ServerName = option.SNI.empty() ? option.Server : option.SNI;
    t.SkipCertVerify = option.SkipCertVerify;
    t.Fingerprint = option.Fingerprint;
    t.NameCertVerify = option.NameCertVerify;
    t.Certificate = option.Certificate;
    t.PrivateKey = option.PrivateKey;
    auto cfg = NewClientTLSConfig(t);
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  BaseOption b;
  b.Name = option.Name;
  b.Addr = netip::JoinHostPort(option.Server, std::to_string(option.Port));
  b.Type = constant::AdapterType::kHttp;
  b.ProviderName = option.Basic.ProviderName;
  b.TFO = option.Basic.TFO;
  b.MPTCP = option.Basic.MPTCP;
  b.Interface = option.Basic.Interface;
  b.RoutingMark = option.Basic.RoutingMark;
  b.Prefer = option.Basic.IPVersion;
  const BasicOption basic = option.Basic;
  auto h = std::make_shared<Http>(b, std::move(option), std::move(tlsConfig));
  h->SetDialer(basic.NewDialer(h->DialOptions()));
  return h;
}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

asio::awaitable<Result<constant::ConnPtr>> Http::DialContext(Context::Ptr ctx, constant::MetadataPtr metadata) {
  auto c = co_await GetDialer()->DialContext(ctx, "tcp", Addr());
  if (!c) co_return Error::Wrap(fmt::format("{} connect error", Addr()), c.error());
  auto s = co_await StreamConnContext(ctx, *c, metadata);
  if (!s) {
    (*c)->Close();
    co_return s.error();
  }
  co_return NewConn(*s, *this);
}

asio::awaitable<Result<net::ConnPtr>> Http::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                              constant::MetadataPtr metadata) {
  if (tlsConfig_) {
    auto t = co_await tls::DialContext(ctx, c, tlsConfig_);
    if (!t) co_return Error::Wrap(fmt::format("{} connect error", Addr()), t.error());
    c = *t;
  }
  co_return co_await shakeHandContext(ctx, c, *metadata);
}

asio::awaitable<Result<net::ConnPtr>> Http::shakeHandContext(Context::Ptr ctx, net::ConnPtr c,
                                                             const constant::Metadata& metadata) {
  auto finish = net::SetupContextForConn(ctx, c);
  Error err;
  net::ConnPtr out;
  do {
    const std::string target = metadata.RemoteAddress();
    std::map<std::string, std::string> headers{
        {"Host", target}, {"User-Agent", BOOST_BEAST_VERSION_STRING}, {"Proxy-Connection", "Keep-Alive"}};
    for (const auto& [k, v] : option_.Headers) headers[k] = v;
    if (!user_.empty() && !pass_.empty()) headers["Proxy-Authorization"] = "Basic " + base64::Encode(user_ + ":" + pass_);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    if (w.ec) {
      err = Error(w.ec);
      break;
    }
    buf::Buffer readahead;
    auto head = co_await ReadResponseHead(*c, readahead);
    if (!head) {
      err = head.error();
      break;
    }
    const unsigned code = head->Status;
    if (code == 200) {
      // Bytes the proxy sent right behind its answer belong to the stream.
      out = readahead.IsEmpty() ? c : net::ConnPtr(net::NewCachedConn(c, std::move(readahead)));
    } else if (code == 407) {
      err = Error::New("HTTP need auth");
    } else if (code == 405) {
      err = Error::New("CONNECT method not allowed by proxy");
    } else if (code >= 500) {
      err = Error::New(fmt::format("{} {}", code, head->Reason));
    } else {
      err = Error::Format("can not connect remote err code: {}", code);
    }
  } while (false);
  co_await finish(&err);
  if (err) co_return err;
  co_return out;
}

VELTRANE_REGISTER(ProxyKind, "http", MakeConstructor<HttpOption>(NewHttp));

}  // namespace veltrane::adapter::outbound
