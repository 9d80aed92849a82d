#include "core/component/http/http.h"
#include "core/common/base64/base64.h"

#include "core/common/textfmt/textfmt.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/conn.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstring>
#include <mutex>

namespace veltrane::http {
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = 10s;
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kReadChunk = 32 * 1024;

std::mutex g_uaMu;
std::string& UAText() {
  static auto* ua = new std::string();
  return *ua;
}

std::mutex g_dialMu;
TunnelDial& TunnelDialSlot() {
  static auto* dial = new TunnelDial();
  return *dial;
}

TunnelDial TunnelDialer() {
  std::lock_guard lock(g_dialMu);
  return TunnelDialSlot();
}

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Header lines are written as they stand, so a name must be a token and a
// value must not end the line or the header early.
Error CheckField(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
    return Error::Format("invalid header field name {}", textfmt::Quote(name));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Error::Format("invalid header field value for {}", textfmt::Quote(name));
  }
  return {};
}


std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What one request needs from its URL.
struct Target {
  boost::urls::url url;
  bool tls = false;
  std::string dialAddress;  // "host:port", IPv6 in brackets
  std::string serverName;   // the host without brackets
  std::string hostHeader;   // the authority without user information
  std::string requestTarget;
  std::optional<std::pair<std::string, std::string>> userinfo;
};

Result<Target> ParseTarget(boost::urls::url u) {
  Target t;
  const std::string scheme = std::string(u.scheme());
  std::string lower = scheme;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "http" && lower != "https") {
    return Error::Format("unsupported protocol scheme {}", textfmt::Quote(scheme));
  }
  t.tls = lower == "https";
  if (!u.has_authority() || u.encoded_host().empty()) return Error::New("http: no Host in request URL");
  const bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  t.serverName = ipv6 ? std::string(u.encoded_host_address()) : std::string(u.host_address());
  const std::string hostText = ipv6 ? "[" + t.serverName + "]" : t.serverName;
  uint16_t port = t.tls ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view text = u.port();
    unsigned long v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || v > 65535) {
      return Error::Format("invalid port {} after host", textfmt::Quote(":" + std::string(text)));
    }
    port = static_cast<uint16_t>(v);
  }
  t.dialAddress = hostText + ":" + std::to_string(port);
  t.hostHeader = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) t.hostHeader += ":" + std::string(u.port());
  t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.requestTarget += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) t.userinfo.emplace(std::string(u.user()), std::string(u.password()));
  t.url = std::move(u);
  return t;
}

Result<Target> ParseURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return Error::Format("parse {}: {}", textfmt::Quote(text), r.error().message());
  if (!r->has_scheme()) return Error::Format("unsupported protocol scheme {}", textfmt::Quote(""));
  return ParseTarget(boost::urls::url(*r));
}

// The tunnel first, so the rules or the named proxy decide; a direct dial
// while there is none.
asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, const requestOptions& opt, std::string address) {
  if (opt.dial) co_return co_await opt.dial(std::move(ctx), std::move(address));
  auto ex = co_await asio::this_coro::executor;
  if (TunnelDial through = TunnelDialer()) {
    auto c = through(ex, address, opt.specialProxy);
    if (c) co_return std::move(*c);
  }
  co_return co_await dialer::DialContext(std::move(ctx), "tcp", std::move(address));
}

// The body of a response, parsed from the connection as it is read. The
// context's end closes the connection, which ends a read in progress.
class ConnBody final : public ResponseBody {
 public:
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  ConnBody(Context::Ptr ctx, net::ConnPtr conn, std::unique_ptr<Parser> p, std::vector<uint8_t> buf, size_t start,
           size_t have, std::shared_ptr<Context::AfterFuncHandle> guard)
      : ctx_(std::move(ctx)),
        conn_(std::move(conn)),
        p_(std::move(p)),
        buf_(std::move(buf)),
        start_(start),
        have_(have),
        guard_(std::move(guard)) {}
  ~ConnBody() override { Close(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> out) override {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    for (;;) {
      if (p_->is_done()) {
        Finish();
        co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      }
      if (out.empty()) co_return net::IoResult{};
      if (have_ > 0) {
        auto& body = p_->get().body();
        body.data = out.data();
        body.size = out.size();
        boost::system::error_code ec;
        const size_t used = p_->put(asio::buffer(buf_.data() + start_, have_), ec);
        start_ += used;
        have_ -= used;
        const size_t n = out.size() - body.size;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          if (n > 0) co_return net::IoResult{n, {}};
          Fail();
          co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        }
        if (n > 0) co_return net::IoResult{n, {}};
        if (p_->is_done()) continue;
        if (used > 0 && have_ > 0) continue;  // a chunk header or the like, without data
      }
      if (auto ec = co_await Fill(); ec) co_return net::IoResult{0, ec};
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (guard_) guard_->Stop();
    conn_->Close();
  }

 private:
  // Reads more of the response behind what is buffered.
  asio::awaitable<std::error_code> Fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, have_);
      start_ = 0;
    }
    if (buf_.size() < have_ + kReadChunk) buf_.resize(have_ + kReadChunk);
    auto r = co_await conn_->Read(std::span<uint8_t>(buf_.data() + have_, buf_.size() - have_));
    if (r.ec == NetErrc::eof) {
      boost::system::error_code ec;
      p_->put_eof(ec);
      if (ec || !p_->is_done()) {
        Fail();
        co_return make_error_code(NetErrc::unexpected_eof);
      }
      co_return std::error_code{};
    }
    if (r.ec) {
      Fail();
      if (ctx_->Done()) co_return ctx_->Err().Code() ? ctx_->Err().Code() : r.ec;
      co_return r.ec;
    }
    have_ += r.n;
    co_return std::error_code{};
  }
  void Finish() { Close(); }
  void Fail() { Close(); }

  Context::Ptr ctx_;
  net::ConnPtr conn_;
  std::unique_ptr<Parser> p_;
  std::vector<uint8_t> buf_;
  size_t start_;
  size_t have_;
  std::shared_ptr<Context::AfterFuncHandle> guard_;
  bool closed_ = false;
};

struct Prepared {
  std::string method;
  Header header;  // canonical names
  std::optional<std::string> body;
};

std::string RequestHead(const Prepared& req, const Target& t) {
  std::string head = req.method + " " + t.requestTarget + " HTTP/1.1\r\nHost: " + t.hostHeader + "\r\n";
  bool hasUA = false;
  for (const auto& [name, values] : req.header) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Authorization" && t.userinfo) continue;
    if (name == "User-Agent") hasUA = true;
    for (const auto& v : values) head += name + ": " + v + "\r\n";
  }
  if (!hasUA) {
    const std::string ua = UA();
    if (!ua.empty()) head += "User-Agent: " + ua + "\r\n";
  }
  if (t.userinfo) head += "Authorization: Basic " + base64::Encode(t.userinfo->first + ":" + t.userinfo->second) + "\r\n";
  if (req.body) {
    head += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    head += "Content-Length: 0\r\n";
  }
  head += "\r\n";
  return head;
}

Error ContextError(const Context::Ptr& ctx, Error fallback) { return ctx->Done() ? ctx->Err() : std::move(fallback); }

// One exchange on a fresh connection: the response once its header is in.
asio::awaitable<Result<Response>> RoundTrip(Context::Ptr ctx, const requestOptions& opt, const Target& t,
                                            const Prepared& req) {
  auto ex = co_await asio::this_coro::executor;
  auto raw = co_await Dial(ctx, opt, t.dialAddress);
  if (!raw) co_return ContextError(ctx, raw.error());
  net::ConnPtr conn = std::move(*raw);
  auto guard = ctx->AfterFunc(ex, [conn] { conn->Close(); });
  auto fail = [&](Error e) {
    guard->Stop();
    conn->Close();
    return ContextError(ctx, std::move(e));
  };

  if (t.tls) {
    ca::Option caOpt = opt.caOption;
    if (caOpt.TLSConfig) caOpt.TLSConfig = std::make_shared<tls::Config>(*caOpt.TLSConfig);
    auto cfg = ca::GetTLSConfig(std::move(caOpt));
    if (!cfg) co_return fail(cfg.error());
    if ((*cfg)->ServerName.empty()) (*cfg)->ServerName = t.serverName;
    if ((*cfg)->NextProtos.empty()) (*cfg)->NextProtos = {"http/1.1"};
    auto [hctx, cancel] = Context::WithTimeout(ctx, kTLSHandshakeTimeout);
    auto tc = co_await tls::DialContext(hctx, conn, *cfg);
    cancel();
    if (!tc) co_return fail(tc.error());
    conn = std::move(*tc);
    guard->Stop();
    guard = ctx->AfterFunc(ex, [conn] { conn->Close(); });
  }

  std::string out = RequestHead(req, t);
  if (req.body) out += *req.body;
  auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  if (w.ec) co_return fail(Error(w.ec));

  auto p = std::make_unique<ConnBody::Parser>();
  p->header_limit(kHeaderLimit);
  p->body_limit(boost::none);
  if (req.method == "HEAD") p->skip(true);
  std::vector<uint8_t> buf(kReadChunk);
  size_t start = 0, have = 0;
  for (;;) {
    if (have > 0) {
      boost::system::error_code ec;
      const size_t used = p->put(asio::buffer(buf.data() + start, have), ec);
      start += used;
      have -= used;
      if (ec && ec != bhttp::error::need_more) co_return fail(Error::New("malformed HTTP response: " + ec.message()));
      if (p->is_header_done()) {
        const int code = p->get().result_int();
        // Interim answers come before the real one.
        if (code >= 100 && code < 200 && code != 101) {
          p = std::make_unique<ConnBody::Parser>();
          p->header_limit(kHeaderLimit);
          p->body_limit(boost::none);
          if (req.method == "HEAD") p->skip(true);
          continue;
        }
        break;
      }
      if (used > 0 && have > 0) continue;
    }
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, have);
      start = 0;
    }
    if (buf.size() < have + kReadChunk) buf.resize(have + kReadChunk);
    auto r = co_await conn->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (r.ec == NetErrc::eof) co_return fail(Error::New("unexpected EOF"));
    if (r.ec) co_return fail(Error(r.ec));
    have += r.n;
  }

  Response res;
  const auto& msg = p->get();
  res.StatusCode = msg.result_int();
  res.Status = std::to_string(res.StatusCode);
  if (!msg.reason().empty()) res.Status += " " + std::string(msg.reason());
  for (const auto& f : msg) res.Headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  if (auto len = p->content_length(); len && !p->chunked()) res.ContentLength = static_cast<int64_t>(*len);
  if (req.method == "HEAD" || res.StatusCode == 204 || res.StatusCode == 304) res.ContentLength = 0;
  res.Body = std::make_shared<ConnBody>(ctx, conn, std::move(p), std::move(buf), start, have, guard);
  co_return res;
}

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](requestOptions& o) { o.specialProxy = name; };
}
Option WithDial(DialFunc dial) {
  return [dial = std::move(dial)](requestOptions& o) { o.dial = dial; };
}
Option WithCAOption(ca::Option caOption) {
  return [caOption = std::move(caOption)](requestOptions& o) { o.caOption = caOption; };
}

void SetTunnelDial(TunnelDial dial) {
  std::lock_guard lock(g_dialMu);
  TunnelDialSlot() = std::move(dial);
}

void SetUA(std::string ua) {
  std::lock_guard lock(g_uaMu);
  UAText() = std::move(ua);
}
std::string UA() {
  std::lock_guard lock(g_uaMu);
  return UAText();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<ResponseBody> body, size_t limit) {
  std::string out;
  std::vector<uint8_t> b(kReadChunk);
  for (;;) {
    auto r = co_await body->Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), r.n);
    if (out.size() > limit) {
      body->Close();
      co_return Error::Format("response body exceeds {} bytes", limit);
    }
    if (r.ec == NetErrc::eof) break;
    if (r.ec) {
      body->Close();
      co_return Error(r.ec);
    }
  }
  body->Close();
  co_return out;
}

asio::awaitable<Result<Response>> HttpRequest(Context::Ptr ctx, std::string url, std::string method, Header header,
                                              std::optional<std::string> body, std::vector<Option> options) {
  if (!ctx) ctx = Context::Background();
  requestOptions opt;
  for (const auto& o : options) o(opt);

  Prepared req;
  req.method = Upper(std::move(method));
  if (req.method.empty()) req.method = "GET";
  if (!std::all_of(req.method.begin(), req.method.end(), [](char c) { return IsTokenChar(c); })) {
    co_return Error::Format("invalid method {}", textfmt::Quote(req.method));
  }
  auto target = ParseURL(url);
  if (!target) co_return target.error();
  for (const auto& [name, values] : header) {
    const std::string key = CanonicalHeaderKey(name);
    for (const auto& v : values) {
      if (auto err = CheckField(name, v)) co_return err;
      req.header[key].push_back(v);
    }
  }
  if (auto err = CheckField("User-Agent", UA())) co_return err;
  req.body = std::move(body);

  Target t = std::move(*target);
  for (int redirects = 0;; ++redirects) {
    auto res = co_await RoundTrip(ctx, opt, t, req);
    if (!res || !IsRedirect(res->StatusCode)) co_return res;
    auto loc = res->Headers.find("Location");
    if (loc == res->Headers.end() || loc->second.empty()) co_return res;
    if (redirects + 1 >= kMaxRedirects) {
      res->Body->Close();
      co_return Error::Format("stopped after {} redirects", kMaxRedirects);
    }
    auto ref = boost::urls::parse_uri_reference(loc->second.front());
    if (!ref) {
      res->Body->Close();
      co_return Error::Format("failed to parse Location header {}: {}", textfmt::Quote(loc->second.front()),
                              ref.error().message());
    }
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(t.url, *ref, next); !rr) {
      res->Body->Close();
      co_return Error::Format("failed to resolve Location header {}", textfmt::Quote(loc->second.front()));
    }
    res->Body->Close();
    const int code = res->StatusCode;
    if ((code == 301 || code == 302 || code == 303) && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.body.reset();
    }
    auto nt = ParseTarget(std::move(next));
    if (!nt) co_return nt.error();
    // Credentials meant for one host do not follow to another; on the same
    // host those of the URL go on as a header.
    if (nt->serverName != t.serverName) {
      req.header.erase("Authorization");
      req.header.erase("Cookie");
    } else if (t.userinfo && !nt->userinfo) {
      req.header["Authorization"] = {"Basic " + base64::Encode(t.userinfo->first + ":" + t.userinfo->second)};
    }
    t = std::move(*nt);
  }
}

}  // namespace veltrane::http
