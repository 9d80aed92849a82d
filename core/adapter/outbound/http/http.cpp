#include "core/adapter/outbound/http/http.h"

#include "core/adapter/outbound/httphead.h"
#include "core/adapter/outbound/registry.h"
#include "core/common/base64/base64.h"
#include "core/common/net/bufconn.h"

#include <boost/beast/version.hpp>
#include <fmt/format.h>

namespace veltrane::adapter::outbound::http {

void HTTPOutboundOption::Describe(structure::Record<HTTPOutboundOption>& r) {
  DescribeServer(r);
  DescribeLogin(r);
  r.Field("TLS", &HTTPOutboundOption::TLS, R"(proxy:"tls,omitempty")");
  r.Field("SNI", &HTTPOutboundOption::SNI, R"(proxy:"sni,omitempty")");
  r.Embed("TLSOptions", &HTTPOutboundOption::TLSOpts);
  r.Field("Headers", &HTTPOutboundOption::Headers, R"(proxy:"headers,omitempty")");
}

HTTPOutbound::HTTPOutbound(const BaseOption& base, HTTPOutboundOption option, std::shared_ptr<const tls::Config> tlsConfig)
    : StreamBase(base, option.Basic, StreamSettings{.tls = std::move(tlsConfig)}), option_(std::move(option)) {}

Result<std::shared_ptr<HTTPOutbound>> NewHTTPOutbound(HTTPOutboundOption option) {
  std::shared_ptr<const tls::Config> tlsConfig;
  if (option.TLS) {
    auto cfg = NewClientTLSConfig(option.SNI.empty() ? option.Server : option.SNI, option.TLSOpts);
    if (!cfg) return cfg.error();
    tlsConfig = *cfg;
  }
  BaseOption b = NewBaseOption(option, constant::AdapterType::kHttp, false);
  return std::make_shared<HTTPOutbound>(b, std::move(option), std::move(tlsConfig));
}

asio::awaitable<Result<net::ConnPtr>> HTTPOutbound::protocolHandshake(Context::Ptr, net::ConnPtr c,
                                                             const constant::Metadata& metadata) {
  const std::string target = metadata.RemoteAddress();
  std::map<std::string, std::string> headers{
      {"Host", target}, {"User-Agent", BOOST_BEAST_VERSION_STRING}, {"Proxy-Connection", "Keep-Alive"}};
  for (const auto& [k, v] : option_.Headers) headers[k] = v;
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    headers["Proxy-Authorization"] = "Basic " + base64::Encode(option_.UserName + ":" + option_.Password);
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (w.ec) co_return Error(w.ec);
  buf::Buffer readahead;
  auto head = co_await ReadResponseHead(*c, readahead);
  if (!head) co_return head.error();
  const unsigned code = head->Status;
  if (code == 200) {
    // Bytes the proxy sent right behind its answer belong to the stream.
    if (readahead.IsEmpty()) co_return c;
    co_return net::ConnPtr(net::NewCachedConn(c, std::move(readahead)));
  }
  if (code == 407) co_return Error::New("HTTP need auth");
  if (code == 405) co_return Error::New("CONNECT method not allowed by proxy");
  if (code >= 500) co_return Error::New(fmt::format("{} {}", code, head->Reason));
  co_return Error::Format("can not connect remote err code: {}", code);
}

VELTRANE_REGISTER(ProxyKind, "http", MakeConstructor<HTTPOutboundOption>(NewHTTPOutbound));

}  // namespace veltrane::adapter::outbound::http
