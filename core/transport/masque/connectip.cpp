#include "core/transport/masque/connectip.h"

#include "core/common/net/session_parts.h"
#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"
#include "core/transport/masque/capsule.h"
#include "core/transport/masque/uritemplate.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

namespace veltrane::transport::masque {

const std::string kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

namespace {

// CRYPTO_ERROR with the TLS alert access_denied (0x100 + 49).
constexpr uint64_t kAccessDenied = 0x131;

}  // namespace

bool IsAccessDenied(const quic::CloseInfo& why) {
  return why.remote && why.kind == quic::Errc::transport_error && why.code == kAccessDenied;
}

namespace {

std::string StatusText(int status) {
  auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(unsigned(status)));
  return std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

size_t VarintLen(uint64_t v) { return v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1ull << 30) ? 4 : 8; }

// The URL of a template without variables, checked.
Result<boost::urls::url> TemplateURL(const std::string& t) {
  auto vars = TemplateVariables(t);
  if (!vars) return vars.error();
  if (!vars->empty()) return Error::New("connect-ip: IP flow forwarding not supported");
  auto u = boost::urls::parse_uri(t);
  if (!u) return Error::Format("connect-ip: failed to parse URI: {}", u.error().message());
  return boost::urls::url(*u);
}

// ---- HTTP/3 ----

class H3IpConn final : public IpConn, public std::enable_shared_from_this<H3IpConn> {
 public:
  explicit H3IpConn(http3::StreamPtr st) : st_(std::move(st)) {}

  // The capsules the service sends on the stream (address assignments,
  // routes) are read and dropped, so its flow control never stalls.
  void Start() {
    asio::co_spawn(
        st_->GetExecutor(),
        [](http3::StreamPtr st) -> asio::awaitable<void> {
          CapsuleReader r(*st);
          for (;;) {
            auto d = co_await r.ReadDatagram();
            if (!d) co_return;
          }
        }(st_),
        asio::detached);
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    st_->Close();
    return {};
  }
  const http3::StreamPtr& Stream() const { return st_; }
  size_t MaxPacket() const override {
    const size_t max = st_->GetConn()->QUIC()->MaxDatagramPayload();
    const size_t overhead = VarintLen(uint64_t(st_->ID()) / 4) + 1;
    return max > overhead ? max - overhead : 0;
  }

  asio::awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) override {
    for (;;) {
      auto d = co_await st_->ReceiveDatagram();
      if (!d) {
        if (closed_.load()) co_return Error(make_error_code(NetErrc::closed));
        co_return d.error();
      }
      auto p = PacketOfDatagram(*d);
      if (p.empty()) continue;  // another context
      if (Error e = CheckIncoming(p)) {
        log::Debugln("dropping proxied packet: {}", e.Message());
        continue;
      }
      const size_t n = std::min(p.size(), b.size());
      std::memcpy(b.data(), p.data(), n);
      co_return n;
    }
  }

  asio::awaitable<Written> WritePacket(std::span<uint8_t> packet) override {
    Written w;
    if (closed_.load()) {
      w.err = Error(make_error_code(NetErrc::closed));
      co_return w;
    }
    if (Error e = PrepareOutgoing(packet)) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
      co_return w;
    }
    // Above the datagram limit the sender hears "packet too big" with the
    // size that fits: quarter stream ID and context ID come first.
    if (const size_t max = MaxPacket(); max && packet.size() > max) {
      log::Debugln("connect-ip: packet of {} bytes above the tunnel's {}: too big", packet.size(), max);
      w.icmp = PacketTooBig(packet, max);
      co_return w;
    }
    auto payload = DatagramPayload(packet);
    w.err = co_await st_->SendDatagram(payload);
    co_return w;
  }

 private:
  http3::StreamPtr st_;
  std::atomic<bool> closed_{false};
};

// ---- HTTP/2 ----

class H2IpConn final : public IpConn {
 public:
  explicit H2IpConn(http2::StreamPtr st) : st_(std::move(st)), reader_(*st_) {}

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    st_->CloseWrite();
    st_->Close();
    return {};
  }

  asio::awaitable<Result<size_t>> ReadPacket(std::span<uint8_t> b) override {
    for (;;) {
      auto v = co_await reader_.ReadDatagram();
      if (!v) {
        Error err = closed() ? Error(make_error_code(NetErrc::closed)) : v.error();
        Close();
        co_return err;
      }
      if (Error e = CheckIncoming(*v)) {
        log::Debugln("dropping proxied packet: {}", e.Message());
        continue;
      }
      const size_t n = std::min(v->size(), b.size());
      std::memcpy(b.data(), v->data(), n);
      co_return n;
    }
  }

  asio::awaitable<Written> WritePacket(std::span<uint8_t> packet) override {
    Written w;
    if (Error e = PrepareOutgoing(packet)) {
      log::Debugln("dropping proxied packet ({} bytes) that can't be proxied: {}", packet.size(), e.Message());
      co_return w;
    }
    // Type, length and packet in one write, so capsules never interleave.
    std::vector<uint8_t> capsule;
    capsule.reserve(packet.size() + 5);
    AppendCapsule(capsule, kCapsuleDatagram, packet);
    auto r = co_await st_->Write(capsule);
    if (r.ec) {
      w.err = closed() ? Error(make_error_code(NetErrc::closed))
                       : Error::WithCause("connect-ip: failed to send datagram capsule: " + Error(r.ec).Message(),
                                          Error(r.ec));
    }
    co_return w;
  }

 private:
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  http2::StreamPtr st_;
  CapsuleReader reader_;  // one reading task
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace

std::string authorityFromURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string host(u->encoded_host());
  if (!u->has_port() && !host.empty()) {
    if (u->host_type() == boost::urls::host_type::ipv6) return host + ":443";  // already in brackets
    return host + ":443";
  }
  return std::string(u->encoded_host_and_port());
}

asio::awaitable<Result<DialResult>> dialEx(Context::Ptr ctx, http3::ConnPtr conn, std::string uriTemplate,
                                           std::string protocol, http3::Headers extra, bool ignoreExtendedConnect,
                                           http3::ResponseHead* resp) {
  auto url = TemplateURL(uriTemplate);
  if (!url) co_return url.error();
  // The peer's settings, the connection's end or the context's, whichever
  // comes first.
  std::shared_ptr<Context::AfterFuncHandle> guard =
      ctx->AfterFunc(conn->GetExecutor(), [conn] { conn->Close(); });
  auto settings = co_await conn->ReceivedSettings();
  guard->Stop();
  if (ctx->Done()) co_return ctx->Err();
  if (!settings) co_return settings.error();
  if (!ignoreExtendedConnect && !settings->ExtendedConnect())
    co_return Error::New("connect-ip: server didn't enable Extended CONNECT");
  if (!settings->Datagrams()) co_return Error::New("connect-ip: server didn't enable datagrams");

  http3::RequestHead req;
  req.method = "CONNECT";
  req.protocol = std::move(protocol);
  req.scheme = std::string(url->scheme());
  req.authority = std::string(url->encoded_host_and_port());
  req.path = std::string(url->encoded_resource());
  if (req.path.empty()) req.path = "/";
  req.headers = {{"capsule-protocol", "?1"}};
  for (auto& h : extra) {
    auto it = std::find_if(req.headers.begin(), req.headers.end(),
                           [&](const http3::Header& x) { return textfmt::EqualFold(x.name, h.name); });
    if (it != req.headers.end()) {
      *it = h;
    } else {
      req.headers.push_back(h);
    }
  }
  // An empty value means the header is not sent at all.
  std::erase_if(req.headers, [](const http3::Header& h) { return h.value.empty(); });
  auto st = co_await conn->Open(std::move(req), true);
  if (!st) co_return Error::WithCause("connect-ip: failed to open request stream: " + st.error().Message(), st.error());
  auto guard2 = ctx->AfterFunc((*st)->GetExecutor(), [s = *st] { s->Cancel(0x10c); });
  auto head = co_await (*st)->Response();
  guard2->Stop();
  if (!head) {
    (*st)->Close();
    co_return Error::WithCause("connect-ip: failed to read response: " + head.error().Message(), head.error());
  }
  if (resp) *resp = *head;
  if (head->status < 200 || head->status > 299) {
    (*st)->Close();
    co_return Error::Format("connect-ip: server responded with {}", head->status);
  }
  auto ip = std::make_shared<H3IpConn>(*st);
  ip->Start();
  co_return DialResult{ip, *head};
}

asio::awaitable<Result<H3Tunnel>> ConnectTunnel(Context::Ptr ctx, quic::ConnectionPtr qc, std::string uriTemplate) {
  http3::Settings s;
  s.enableDatagrams = true;
  s.extraSettings = {{kSettingsH3DatagramDraft, 1}};
  auto client = http3::Conn::Client(qc, s);
  http3::Headers extra{{"user-agent", ""}};
  http3::ResponseHead resp;
  auto d = co_await dialEx(ctx, client, std::move(uriTemplate), std::string(kConnectIPProtocol), std::move(extra), true,
                           &resp);
  if (!d) {
    client->Close();
    if (auto why = qc->CloseReason(); why && IsAccessDenied(*why)) co_return Error::New(kLoginFailed);
    co_return Error::WithCause("failed to dial connect-ip: " + d.error().Message(), d.error());
  }
  // Every route, so the service sends us whatever comes back: a capsule on
  // the request stream.
  auto ip = std::static_pointer_cast<H3IpConn>(d->ip);
  const auto adv = RouteAdvertisement(DefaultRoutes());
  auto w = co_await ip->Stream()->Write(adv);
  if (w.ec) {
    ip->Close();
    client->Close();
    co_return Error(w.ec);
  }
  if (resp.status != 200) {
    ip->Close();
    client->Close();
    co_return Error::Format("failed to dial connect-ip: {}", StatusText(resp.status));
  }
  co_return H3Tunnel{client, d->ip};
}

asio::awaitable<Result<H2Tunnel>> ConnectTunnelH2(Context::Ptr ctx, TLSDial dial, std::string uriTemplate) {
  auto raw = co_await dial(ctx);
  if (!raw) {
    if (raw.error().Message().find("tls: access denied") != std::string::npos) co_return Error::New(kLoginFailed);
    co_return Error::WithCause("connect-ip: failed to create client connection: " + raw.error().Message(), raw.error());
  }
  http2::Settings hs;
  hs.pingInterval = std::chrono::seconds(30);
  auto session = http2::Session::Client(*raw, hs);
  auto fail = [&](Error e) -> Error {
    session->Close();
    if (e.Message().find("tls: access denied") != std::string::npos) return Error::New(kLoginFailed);
    return Error::WithCause("failed to dial connect-ip over HTTP/2: " + e.Message(), e);
  };
  auto url = TemplateURL(uriTemplate);
  if (!url) co_return fail(url.error());
  http2::RequestHead req;
  req.method = "CONNECT";
  req.authority = authorityFromURL(uriTemplate);
  req.headers = {{"cf-connect-proto", std::string(kConnectIPProtocol)}, {"pq-enabled", "false"}};
  auto st = co_await session->Open(std::move(req), true);
  if (!st) co_return fail(Error::WithCause("connect-ip: failed to send request: " + st.error().Message(), st.error()));
  // The caller's context bounds the exchange, not the tunnel.
  auto guard = ctx->AfterFunc(session->GetExecutor(), [session] { session->Close(); });
  auto head = co_await (*st)->Response();
  guard->Stop();
  if (!head) co_return fail(Error::WithCause("connect-ip: failed to send request: " + head.error().Message(), head.error()));
  if (head->status < 200 || head->status > 299) {
    (*st)->Close();
    co_return fail(Error::Format("connect-ip: server responded with {}", head->status));
  }
  if (head->status != 200) {
    (*st)->Close();
    session->Close();
    co_return Error::Format("failed to dial connect-ip: {}", StatusText(head->status));
  }
  co_return H2Tunnel{session, std::make_shared<H2IpConn>(*st)};
}

}  // namespace veltrane::transport::masque
