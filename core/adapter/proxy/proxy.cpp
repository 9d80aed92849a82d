#include "core/adapter/proxy/proxy.h"

#include "core/adapter/outbound/httphead.h"
#include "core/common/net/conn_context.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/ca/ca.h"
#include "core/component/tls/conn.h"
#include "core/log/log.h"

#include <boost/beast/version.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace veltrane::adapter::proxy {

atomic::Bool UnifiedDelay{false};

Proxy::Proxy(std::shared_ptr<constant::ProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

bool Proxy::AliveForTestUrl(std::string_view url) const {
  auto [state, ok] = extra_.Load(std::string(url));
  if (ok) return state->alive.load();
  return alive_.load();
}

uint16_t Proxy::LastDelayForTestUrl(std::string_view url) const {
  constexpr uint16_t kMax = 0xffff;
  auto [state, ok] = extra_.Load(std::string(url));
  if (!ok || !state->alive.load()) return kMax;
  uint16_t d = state->history.Last().Delay;
  return d == 0 ? kMax : d;
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&out](const std::string& url, const StatePtr& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

void Proxy::Record(const std::string& url, uint16_t delay, bool ok, bool satisfied) {
  constant::DelayHistory rec{std::chrono::system_clock::now(), ok ? delay : uint16_t(0)};
  alive_.store(ok);
  history_.Put(rec);
  if (history_.Len() > 10) history_.Pop();

  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
  if (!satisfied) {
    rec.Delay = 0;
    ok = false;
  }
  state->alive.store(ok);
  state->history.Put(rec);
  if (state->history.Len() > 10) state->history.Pop();
}

Result<constant::MetadataPtr> urlToMetadata(std::string_view rawURL) {
  auto u = boost::urls::parse_uri_reference(rawURL);
  if (!u) return Error::Format("parse {}: {}", textfmt::Quote(rawURL), u.error().message());
  std::string port(u->port());
  if (!u->has_port() || port.empty()) {
    std::string scheme(u->scheme());
    if (scheme == "http") {
      port = "80";
    } else if (scheme == "https") {
      port = "443";
    } else {
      return Error::Format("{} scheme not Support", rawURL);
    }
  }
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                                      : std::string(u->encoded_host());
  auto m = std::make_shared<constant::Metadata>();
  if (Error err = m->SetRemoteAddress(netip::JoinHostPort(host, port))) return err;
  return m;
}

namespace {

struct TestResult {
  uint16_t delay = 0;
  Error err;
  bool satisfied = false;
};

// One HEAD exchange over c under its own 30-second limit.
asio::awaitable<Result<outbound::ResponseHead>> Head(Context::Ptr ctx, net::ConnPtr c, std::string request,
                                                    buf::Buffer& readahead) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto finish = net::SetupContextForConn(rctx, c);
  Error err;
  outbound::ResponseHead head;
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  if (w.ec) {
    err = Error(w.ec);
  } else {
    auto r = co_await outbound::ReadResponseHead(*c, readahead);
    if (r) {
      head = *r;
    } else {
      err = r.error();
    }
  }
  co_await finish(&err);
  cancel();
  if (err) co_return err;
  co_return head;
}

uint16_t Millis(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A test that lasts longer than the 16-bit count saturates rather than wraps.
  if (ms >= 0xffff) return 0xffff;
  return ms <= 0 ? 1 : static_cast<uint16_t>(ms);
}

}  // namespace

asio::awaitable<Result<uint16_t>> Proxy::URLTest(Context::Ptr ctx, std::string url,
                                                 utils::IntRanges<uint16_t> expected_status) {
  const bool unified = UnifiedDelay.Load();
  TestResult res;
  net::ConnPtr conn;
  do {
    auto md = urlToMetadata(url);
    if (!md) {
      res.err = md.error();
      break;
    }
    auto u = boost::urls::parse_uri_reference(url);
    auto start = std::chrono::steady_clock::now();
    auto dialed = co_await adapter_->DialContext(ctx, *md);
    if (!dialed) {
      res.err = dialed.error();
      break;
    }
    conn = *dialed;
    if (u->scheme() == "https") {
      auto cfg = std::make_shared<tls::Config>();
      // No conditional over strings in this coroutine: g++ 12 frees its
      // temporary wrongly.
      if (u->host_type() == boost::urls::host_type::ipv6) {
        cfg->ServerName = std::string(u->host_address());
      } else {
        cfg->ServerName = std::string(u->host());
      }
      ca::Option opt;
      opt.TLSConfig = cfg;
      auto full = ca::GetTLSConfig(std::move(opt));
      if (!full) {
        res.err = full.error();
        break;
      }
      auto [hctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
      auto t = co_await tls::DialContext(hctx, conn, *full);
      cancel();
      if (!t) {
        res.err = t.error();
        break;
      }
      conn = *t;
    }
    std::string target(u->encoded_path());
    if (target.empty()) target = "/";
    if (u->has_query()) target += "?" + std::string(u->encoded_query());
    std::string hostHeader(u->encoded_host());
    if (u->has_port()) hostHeader += ":" + std::string(u->port());
    const std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n\r\n", target,
                                            hostHeader, BOOST_BEAST_VERSION_STRING);
    buf::Buffer readahead;
    auto first = co_await Head(ctx, conn, request, readahead);
    if (!first) {
      res.err = first.error();
      break;
    }
    unsigned status = first->Status;
    if (unified) {
      auto second_start = std::chrono::steady_clock::now();
      auto second = co_await Head(ctx, conn, request, readahead);
      if (second) {
        status = second->Status;
        start = second_start;
      } else if (url.starts_with("http://")) {
        log::Errorln("{} failed to get the second response from {}: {}", Name(), url, second.error());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better "
            "reliability. Due to some proxy providers hijacking test addresses and not being compatible with "
            "repeated HEAD requests, using HTTP may result in failed tests.");
      }
    }
    res.satisfied = expected_status.Check(static_cast<uint16_t>(status));
    res.delay = Millis(start);
  } while (false);
  if (conn) conn->Close();
  Record(url, res.delay, !res.err, res.satisfied);
  if (res.err) co_return res.err;
  co_return res.delay;
}

Result<std::string> Proxy::MarshalJSON() const {
  auto own = adapter_->MarshalJSON();
  if (!own) return own.error();
  std::map<std::string, std::string> fields;  // key -> JSON text, written in key order
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*own, ec);
  if (!ec && v.is_object()) {
    for (const auto& kv : v.as_object()) fields[std::string(kv.key())] = boost::json::serialize(kv.value());
  }
  auto str = [](std::string_view s) { return boost::json::serialize(boost::json::value(s)); };
  auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };

  std::string history = "[";
  for (const auto& h : DelayHistory()) {
    if (history.size() > 1) history += ",";
    history += h.MarshalJSON();
  }
  history += "]";
  std::string extra = "{";
  for (const auto& [url, state] : ExtraDelayHistories()) {
    if (extra.size() > 1) extra += ",";
    extra += str(url) + ":" + state.MarshalJSON();
  }
  extra += "}";

  const constant::ProxyInfo info = adapter_->ProxyInfo();
  fields["history"] = history;
  fields["extra"] = extra;
  fields["alive"] = boolean(alive_.load());
  fields["name"] = str(Name());
  fields["udp"] = boolean(SupportUDP());
  fields["uot"] = boolean(SupportUOT());
  fields["xudp"] = boolean(info.XUDP);
  fields["tfo"] = boolean(info.TFO);
  fields["mptcp"] = boolean(info.MPTCP);
  fields["smux"] = boolean(info.SMUX);
  fields["interface"] = str(info.Interface);
  fields["routing-mark"] = std::to_string(info.RoutingMark);
  fields["provider-name"] = str(info.ProviderName);
  fields["dialer-proxy"] = str(info.DialerProxy);

  std::string out = "{";
  for (const auto& [k, val] : fields) {
    if (out.size() > 1) out += ",";
    out += str(k) + ":" + val;
  }
  out += "}";
  return out;
}

}  // namespace veltrane::adapter::proxy
