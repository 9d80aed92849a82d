#include "core/transport/vmess/websocket.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/net/bufconn.h"
#include "core/common/net/conn_context.h"
#include "core/common/net/websocket.h"
#include "core/common/textfmt/textfmt.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <utility>

namespace veltrane::transport::vmess {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr uint8_t kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9, kOpPong = 0xA;

uint32_t RandomMask() {
  uint8_t k[4];
  crypto::RandomBytes(k);
  return uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
}

// Reads a head ending in an empty line through c (a buffered connection),
// putting back what came after it.
asio::awaitable<Result<std::string>> ReadHead(net::BufferedConn& c) {
  std::string head;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await c.Read(b);
    if (r.n == 0) co_return Error(r.ec ? r.ec : make_error_code(NetErrc::unexpected_eof));
    size_t old = head.size();
    head.append(reinterpret_cast<const char*>(b.data()), r.n);
    size_t from = old >= 3 ? old - 3 : 0;
    if (size_t at = head.find("\r\n\r\n", from); at != std::string::npos) {
      c.PrependData(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()) + at + 4, head.size() - at - 4));
      head.resize(at + 4);
      co_return head;
    }
    if (head.size() > kMaxHead) co_return Error::New("websocket: response head too large");
  }
}

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

size_t PutFrameHeader(uint8_t* out, uint8_t opcode, uint64_t n, bool masked, uint32_t maskKey) {
  out[0] = uint8_t(0x80 | opcode);
  const uint8_t m = masked ? 0x80 : 0;
  size_t p = 2;
  if (n <= 125) {
    out[1] = uint8_t(m | n);
  } else if (n <= 0xffff) {
    out[1] = uint8_t(m | 126);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    p = 4;
  } else {
    out[1] = uint8_t(m | 127);
    for (int i = 0; i < 8; i++) out[2 + i] = uint8_t(n >> (8 * (7 - i)));
    p = 10;
  }
  if (masked) {
    for (int i = 0; i < 4; i++) out[p + size_t(i)] = uint8_t(maskKey >> (8 * i));
    p += 4;
  }
  return p;
}

Result<FrameHeader> ParseFrameHeader(std::span<const uint8_t> b) {
  FrameHeader h;
  if (b.size() < 2) return h;
  const uint8_t l = b[1] & 0x7f;
  h.masked = b[1] & 0x80;
  const size_t need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  h.opcode = b[0] & 0x0f;
  h.fin = b[0] & 0x80;
  if ((h.opcode & 0x8) && (l > 125 || !h.fin)) return Error::New("websocket: invalid control frame");
  if (b.size() < need) return h;
  size_t p = 2;
  h.length = l;
  if (l == 126) {
    h.length = uint64_t(b[2]) << 8 | b[3];
    p = 4;
  } else if (l == 127) {
    h.length = 0;
    for (int i = 0; i < 8; i++) h.length = h.length << 8 | b[2 + size_t(i)];
    if (h.length >> 63) return Error::New("websocket: invalid frame length");
    p = 10;
  }
  if (h.masked) h.maskKey = uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 | uint32_t(b[p + 3]) << 24;
  h.size = need;
  return h;
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (textfmt::EqualFold(k, name)) return v;
  return {};
}

Result<ResponseHead> ParseResponseHead(std::span<const uint8_t> b) {
  ResponseHead h;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (s.size() > kMaxHead) return Error::New("websocket: response head too large");
    return h;
  }
  if (end + 4 > kMaxHead) return Error::New("websocket: response head too large");
  std::string_view head = s.substr(0, end + 2);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.x NNN text"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ')
    return Error::Format("websocket: malformed HTTP response {:?}", std::string(line.substr(0, 64)));
  for (size_t i = 9; i < 12; i++) {
    if (!std::isdigit(static_cast<unsigned char>(line[i])))
      return Error::Format("websocket: malformed HTTP status code {:?}", std::string(line.substr(9, 3)));
    h.status = h.status * 10 + (line[i] - '0');
  }
  h.statusText = std::string(textfmt::TrimHeaderSpace(line.substr(9)));
  size_t pos = eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    std::string_view l = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error::New("websocket: malformed MIME header line");
    h.headers.emplace_back(std::string(l.substr(0, colon)), std::string(textfmt::TrimHeaderSpace(l.substr(colon + 1))));
  }
  h.size = end + 4;
  return h;
}

Error CheckUpgradeResponse(const ResponseHead& h) {
  if (h.status != 101 || !textfmt::EqualFold(h.Get("Connection"), "upgrade") || !textfmt::EqualFold(h.Get("Upgrade"), "websocket"))
    return Error::Format("unexpected status: {}", h.statusText);
  return {};
}

WebsocketConn::WebsocketConn(net::ConnPtr c, bool client) : net::WrapperConn(std::move(c)), client_(client) {}

asio::awaitable<std::error_code> WebsocketConn::writeFrame(uint8_t opcode, std::span<const uint8_t> b) {
  if (auto ec = co_await writeMu_.Lock()) co_return ec;
  net::AsyncLockGuard g(writeMu_);
  const uint32_t key = client_ ? RandomMask() : 0;
  wbuf_.resize(kMaxFrameHeader + b.size());
  size_t h = PutFrameHeader(wbuf_.data(), opcode, b.size(), client_, key);
  if (!b.empty()) std::memcpy(wbuf_.data() + h, b.data(), b.size());
  auto payload = std::span<uint8_t>(wbuf_).subspan(h, b.size());
  if (client_) net::MaskWebSocket(key, payload);
  auto r = co_await conn_->Write(std::span<const uint8_t>(wbuf_).first(h + b.size()));
  // Large writes do not pin their buffer.
  if (wbuf_.capacity() > 256 * 1024) wbuf_ = {};
  co_return r.ec;
}

asio::awaitable<net::IoResult> WebsocketConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  auto ec = co_await writeFrame(kOpBinary, b);
  co_return net::IoResult{ec ? 0 : b.size(), ec};
}

asio::awaitable<net::IoResult> WebsocketConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (ended_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (inFrame_ && !(cur_.opcode & 0x8)) {
      // Data: text, binary and continuation frames alike.
      if (remain_ == 0) {
        inFrame_ = false;
        continue;
      }
      auto r = co_await conn_->Read(b.first(size_t(std::min<uint64_t>(b.size(), remain_))));
      if (r.n == 0) co_return net::IoResult{0, r.ec == NetErrc::eof ? make_error_code(NetErrc::unexpected_eof) : r.ec};
      if (cur_.masked) cur_.maskKey = net::MaskWebSocket(cur_.maskKey, b.first(r.n));
      remain_ -= r.n;
      co_return net::IoResult{r.n, {}};
    }
    if (inFrame_) {
      if (remain_ > 0) {
        size_t old = control_.size();
        control_.resize(old + size_t(remain_));
        auto r = co_await conn_->Read(std::span<uint8_t>(control_).subspan(old));
        control_.resize(old + r.n);
        remain_ -= r.n;
        if (r.n == 0) co_return net::IoResult{0, r.ec == NetErrc::eof ? make_error_code(NetErrc::unexpected_eof) : r.ec};
        continue;
      }
      if (cur_.masked) net::MaskWebSocket(cur_.maskKey, control_);
      std::vector<uint8_t> payload = std::move(control_);
      control_.clear();
      inFrame_ = false;
      if (cur_.opcode == kOpClose) {
        ended_ = true;
        co_await writeFrame(kOpClose, std::span<const uint8_t>(payload).first(std::min<size_t>(payload.size(), 2)));
        co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      }
      if (cur_.opcode == kOpPing) co_await writeFrame(kOpPong, payload);
      continue;
    }
    auto h = ParseFrameHeader({hdr_, hdrHave_});
    if (!h) {
      ended_ = true;
      co_return net::IoResult{0, h.error().Code() ? h.error().Code() : make_error_code(std::errc::protocol_error)};
    }
    if (h->size == 0) {
      size_t need = 2;
      if (hdrHave_ >= 2) {
        uint8_t l = hdr_[1] & 0x7f;
        need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
      }
      auto r = co_await conn_->Read({hdr_ + hdrHave_, need - hdrHave_});
      hdrHave_ += r.n;
      if (r.n == 0) {
        if (r.ec == NetErrc::eof && hdrHave_ > 0) co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
        co_return net::IoResult{0, r.ec};
      }
      continue;
    }
    cur_ = *h;
    hdrHave_ = 0;
    remain_ = h->length;
    inFrame_ = true;
  }
}

std::error_code WebsocketConn::Close() {
  if (closing_->exchange(true)) return {};
  // The close frame goes out from a task of its own, bounded by a write
  // deadline; the connection underneath is closed once it has (or has not).
  conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  auto self = std::static_pointer_cast<WebsocketConn>(shared_from_this());
  asio::co_spawn(GetExecutor(), [self]() -> asio::awaitable<void> {
    const uint8_t code[2] = {0x03, 0xE8};
    co_await self->writeFrame(kOpClose, code);
    self->conn_->Close();
  }, asio::detached);
  return {};
}

void TakeEarlyDataParameter(WebsocketConfig& cfg) {
  const size_t q = cfg.Path.find('?');
  if (q == std::string::npos) return;
  std::string_view query = std::string_view(cfg.Path).substr(q + 1);
  std::vector<std::string> keep;
  std::string ed;
  bool found = false;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!found && part.substr(0, 3) == "ed=") {
      ed = std::string(part.substr(3));
      found = true;
    } else if (!part.empty()) {
      keep.emplace_back(part);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  if (!found || ed.empty() || ed.size() > 9 || !std::all_of(ed.begin(), ed.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return;
  cfg.MaxEarlyData = std::stoi(ed);
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  std::string path = cfg.Path.substr(0, q);
  for (size_t i = 0; i < keep.size(); i++) path += (i ? "&" : "?") + keep[i];
  cfg.Path = path;
}

std::string UpgradeRequest(const WebsocketConfig& cfg, const std::string& key, const std::string& earlyData) {
  std::string path = cfg.Path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, vs] : cfg.Headers) {
    auto& dst = headers[textfmt::CanonicalHeaderKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
  std::string host = cfg.Host;
  if (auto h = headers.find("Host"); h != headers.end()) {
    if (!h->second.empty()) host = h->second.front();
    headers.erase(h);
  }
  if (!earlyData.empty()) {
    if (cfg.EarlyDataHeaderName.empty()) {
      size_t q = path.find('?');
      path.insert(q == std::string::npos ? path.size() : q, earlyData);
    } else {
      headers[textfmt::CanonicalHeaderKey(cfg.EarlyDataHeaderName)] = {earlyData};
    }
  }
  headers["Connection"] = {"Upgrade"};
  headers["Upgrade"] = {"websocket"};
  if (!cfg.V2rayHttpUpgrade) {
    headers["Sec-Websocket-Version"] = {"13"};
    headers["Sec-Websocket-Key"] = {key};
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path, host);
  if (auto ua = headers.find("User-Agent"); ua != headers.end() && !ua->second.empty()) {
    req += "User-Agent: " + ua->second.front() + "\r\n";
    headers.erase(ua);
  } else {
    req += "User-Agent: Mozilla/5.0\r\n";
  }
  for (const auto& [k, vs] : headers)
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  return req + "\r\n";
}

namespace {

// Reads and checks the upgrade answer on a buffered connection.
asio::awaitable<Error> ReadAnswer(net::BufferedConn& b) {
  auto head = co_await ReadHead(b);
  if (!head) co_return head.error();
  auto h = ParseResponseHead(Bytes(*head));
  if (!h) co_return h.error();
  co_return CheckUpgradeResponse(*h);
}

// HTTP-upgrade fast open: the answer is read and checked before the first read.
class LateAnswerConn final : public net::WrapperConnT<net::Conn, net::BufferedConn> {
 public:
  using WrapperConnT::WrapperConnT;
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (!answered_) {
      if (Error e = co_await ReadAnswer(*conn_)) co_return net::IoResult{0, e.Code() ? e.Code() : make_error_code(std::errc::protocol_error)};
      answered_ = true;
    }
    co_return co_await conn_->Read(b);
  }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }

 private:
  bool answered_ = false;
};

asio::awaitable<Result<net::ConnPtr>> Dial(Context::Ptr ctx, net::ConnPtr c, const WebsocketConfig& cfg,
                                           const std::string& earlyData) {
  std::string key;
  if (!cfg.V2rayHttpUpgrade) {
    uint8_t k[16];
    crypto::RandomBytes(k);
    key = base64::Encode(std::span<const uint8_t>(k, 16));
  }
  const std::string req = UpgradeRequest(cfg, key, earlyData);
  auto finish = net::SetupContextForConn(ctx, c);
  Error err;
  net::ConnPtr out;
  if (auto r = co_await c->Write(Bytes(req)); r.ec) {
    err = Error(r.ec);
  } else {
    auto b = net::NewBufferedConn(c);
    if (cfg.V2rayHttpUpgrade && cfg.V2rayHttpUpgradeFastOpen) {
      out = std::make_shared<LateAnswerConn>(b);
    } else if (Error e = co_await ReadAnswer(*b)) {
      err = e;
    } else if (cfg.V2rayHttpUpgrade) {
      out = b;
    } else {
      out = std::make_shared<WebsocketConn>(b, true);
    }
  }
  co_await finish(&err);
  if (err) co_return err;
  co_return out;
}

// Dials at the first write, carrying its first bytes in the request.
class EarlyDataConn final : public net::Conn {
 public:
  EarlyDataConn(net::ConnPtr c, WebsocketConfig cfg)
      : under_(std::move(c)), cfg_(std::move(cfg)), ctx_(Context::WithCancel(Context::Background())),
        waker_(std::make_shared<net::Waker>(under_->GetExecutor())) {}

  asio::any_io_executor GetExecutor() const override { return under_->GetExecutor(); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (conn_) co_return co_await conn_->Write(b);
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    const size_t n = std::min(b.size(), size_t(std::max(cfg_.MaxEarlyData, 0)));
    const std::string text = base64::Encode(b.first(n), base64::Alphabet::kURL, base64::Padding::kUnpadded);
    auto c = co_await Dial(ctx_.first, under_, cfg_, text);
    if (!c) {
      Close();
      // A stream error carries a code only: the cause's, when it has one.
      co_return net::IoResult{0, c.error().Code() ? c.error().Code() : make_error_code(std::errc::protocol_error)};
    }
    conn_ = *c;
    waker_->Wake();
    if (n < b.size()) {
      auto r = co_await conn_->Write(b.subspan(n));
      co_return net::IoResult{n + r.n, r.ec};
    }
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    while (!conn_) {
      if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
      if (auto ec = co_await waker_->Wait()) co_return net::IoResult{0, ec};
    }
    co_return co_await conn_->Read(b);
  }
  std::error_code Close() override {
    closed_ = true;
    ctx_.second();
    waker_->Wake();
    return conn_ ? conn_->Close() : under_->Close();
  }
  net::Address LocalAddr() const override { return conn_ ? conn_->LocalAddr() : under_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : under_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override {
    if (conn_) conn_->SetReadDeadline(t);
  }
  void SetWriteDeadline(net::TimePoint t) override {
    if (conn_) conn_->SetWriteDeadline(t);
  }
  net::ConnPtr Upstream() const override { return under_; }
  std::optional<bool> NeedHandshake() const override { return !conn_; }

 private:
  net::ConnPtr under_;
  WebsocketConfig cfg_;
  std::pair<Context::Ptr, Context::CancelFunc> ctx_;
  std::shared_ptr<net::Waker> waker_;
  net::ConnPtr conn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<Result<net::ConnPtr>> StreamWebsocketConn(Context::Ptr ctx, net::ConnPtr c, WebsocketConfig cfg) {
  TakeEarlyDataParameter(cfg);
  if (cfg.MaxEarlyData > 0) co_return net::ConnPtr(std::make_shared<EarlyDataConn>(std::move(c), std::move(cfg)));
  co_return co_await Dial(std::move(ctx), std::move(c), cfg, "");
}

namespace {

// The refusal of a request that is not an upgrade on the served path: a
// plain HTTP error, after which the connection ends.
asio::awaitable<Error> Refuse(net::Conn& c, std::string_view status, std::string_view body, Error why) {
  std::string resp = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  co_await c.Write(Bytes(resp));
  co_return why;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (textfmt::EqualFold(textfmt::TrimHeaderSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

asio::awaitable<Result<ServerUpgrade>> StreamUpgradedWebsocketConn(net::ConnPtr c, std::string_view wantPath) {
  auto b = net::NewBufferedConn(c);
  auto head = co_await ReadHead(*b);
  if (!head) co_return head.error();
  std::string_view s(*head);
  size_t eol = s.find("\r\n");
  std::string_view line = s.substr(0, eol);
  ServerUpgrade up;
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1, 5) != "HTTP/")
    co_return co_await Refuse(*b, "400 Bad Request", "400 Bad Request", Error::New("websocket: not an HTTP request"));
  const std::string_view method = line.substr(0, sp1);
  up.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view path = up.path;
  path = path.substr(0, path.find('?'));
  if (!wantPath.empty() && path != wantPath)
    co_return co_await Refuse(*b, "404 Not Found", "404 page not found\n",
                              Error::New("websocket: request for another path"));
  std::string upgrade, connection, wsKey, protocol;
  size_t pos = eol + 2;
  while (pos < s.size()) {
    size_t e = s.find("\r\n", pos);
    std::string_view l = s.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view k = l.substr(0, colon), v = textfmt::TrimHeaderSpace(l.substr(colon + 1));
    if (textfmt::EqualFold(k, "Upgrade")) upgrade = v;
    if (textfmt::EqualFold(k, "Connection")) connection = v;
    if (textfmt::EqualFold(k, "Sec-WebSocket-Key")) wsKey = v;
    if (textfmt::EqualFold(k, "Sec-WebSocket-Protocol")) protocol = v;
  }
  // Only a real upgrade switches: the bare HTTP upgrade ("Upgrade:
  // websocket", no key) or a WebSocket handshake with its key.
  const bool bare = upgrade == "websocket" && wsKey.empty();
  if (method != "GET" || !textfmt::EqualFold(upgrade, "websocket") || !HasToken(connection, "upgrade") ||
      (!bare && wsKey.empty()))
    co_return co_await Refuse(*b, "400 Bad Request", "Bad Request\n",
                              Error::New("websocket: not a WebSocket upgrade request"));
  up.httpUpgrade = upgrade == "websocket" && wsKey.empty();
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n";
  if (!up.httpUpgrade) resp += "Sec-Websocket-Accept: " + net::GetWebSocketSecAccept(wsKey) + "\r\n";
  resp += "\r\n";
  if (auto r = co_await b->Write(Bytes(resp)); r.ec) co_return Error(r.ec);
  if (!protocol.empty()) {
    std::string t;
    for (char ch : protocol) {
      if (ch == '+') t += '-';
      else if (ch == '/') t += '_';
      else if (ch != '=') t += ch;
    }
    auto early = base64::Decode(t, base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (early && !early->empty()) {
      if (up.httpUpgrade) {
        b->PrependData(Bytes(*early));
      } else {
        // Early data comes unframed, in front of the frames.
        auto ws = std::make_shared<WebsocketConn>(b, false);
        buf::Buffer held = buf::Buffer::NewSize(early->size());
        held.Write(Bytes(*early));
        up.conn = net::NewCachedConn(ws, std::move(held));
        co_return up;
      }
    }
  }
  if (up.httpUpgrade) up.conn = b;
  else up.conn = std::make_shared<WebsocketConn>(b, false);
  co_return up;
}

}  // namespace veltrane::transport::vmess
