#include "core/transport/sudoku/obfs/httpmask/wsconn.h"

#include "core/common/base64/base64.h"
#include "core/common/net/bufio.h"
#include "core/common/net/websocket.h"
#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/utils/random.h"
#include "core/common/utils/utils.h"
#include "core/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/transport/sudoku/obfs/httpmask/server.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include <cstring>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <vector>

namespace veltrane::sudoku::httpmask {

namespace {

constexpr uint8_t kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

std::error_code ProtocolError() { return make_error_code(std::errc::protocol_error); }

// The masking key as MaskWebSocket takes it: its first byte lowest.
uint32_t MaskKey(const std::array<uint8_t, 4>& k) {
  return uint32_t{k[0]} | uint32_t{k[1]} << 8 | uint32_t{k[2]} << 16 | uint32_t{k[3]} << 24;
}

}  // namespace

std::string WSStreamConn::FrameHeader(uint8_t opcode, size_t len, bool masked, const std::array<uint8_t, 4>& key) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  uint8_t m = masked ? 0x80 : 0;
  if (len < 126) {
    h.push_back(static_cast<char>(m | len));
  } else if (len <= 0xFFFF) {
    h.push_back(static_cast<char>(m | 126));
    h.push_back(static_cast<char>(len >> 8));
    h.push_back(static_cast<char>(len));
  } else {
    h.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(static_cast<uint64_t>(len) >> (8 * i)));
  }
  if (masked) h.append(reinterpret_cast<const char*>(key.data()), 4);
  return h;
}

asio::awaitable<std::error_code> WSStreamConn::writeFrame(uint8_t op, std::span<const uint8_t> payload) {
  std::array<uint8_t, 4> key{};
  if (client_) utils::RandomBytes(key);
  std::string f = FrameHeader(op, payload.size(), client_, key);
  const size_t at = f.size();
  // A server's payload goes out from the caller's buffer; a client's is
  // masked in a copy behind its head, a word at a time.
  if (client_ && !payload.empty()) {
    f.resize(at + payload.size());
    auto* out = reinterpret_cast<uint8_t*>(f.data()) + at;
    std::memcpy(out, payload.data(), payload.size());
    net::MaskWebSocket(MaskKey(key), std::span<uint8_t>(out, payload.size()));
  }
  const std::array<std::span<const uint8_t>, 2> parts{
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.data()), f.size()),
      client_ ? std::span<const uint8_t>() : payload};
  // Control replies come from the reading task: a frame goes out whole.
  if (auto ec = co_await wmu_.Lock(); ec) co_return ec;
  net::AsyncLockGuard unlock(wmu_);
  if (parts[1].empty()) co_return (co_await conn_->Write(parts[0])).ec;
  co_return (co_await conn_->WriteV(parts)).ec;
}

asio::awaitable<net::IoResult> WSStreamConn::Write(std::span<const uint8_t> b) {
  auto ec = co_await writeFrame(kOpBinary, b);
  if (ec) co_return net::IoResult{0, ec};
  co_return net::IoResult{b.size(), {}};
}

// How many bytes the frame head in h needs, control payload included; 0
// while h cannot tell yet.
size_t WSStreamConn::headNeed(std::span<const uint8_t> h) {
  if (h.size() < 2) return 2;
  size_t need = 2;
  uint8_t l7 = h[1] & 0x7F;
  if (l7 == 126) need += 2;
  if (l7 == 127) need += 8;
  if (h[1] & 0x80) need += 4;
  // Control frames carry at most 125 bytes: their payload is read with the head.
  if ((h[0] & 0x08) && l7 <= 125) need += l7;
  return need;
}

// The head is gathered in head_ across reads, so a read that ends at its
// deadline inside a head loses nothing.
asio::awaitable<std::error_code> WSStreamConn::readHeader() {
  for (;;) {
    size_t need = headNeed(head_);
    if (head_.size() >= need) break;
    std::array<uint8_t, 2 + 8 + 4 + 125> tmp{};
    size_t want = need - head_.size();
    auto r = co_await conn_->Read(std::span<uint8_t>(tmp.data(), want));
    head_.insert(head_.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.ec && head_.size() < headNeed(head_)) {
      if (IsEOFCode(r.ec) && !head_.empty()) co_return make_error_code(NetErrc::unexpected_eof);
      co_return r.ec;
    }
  }
  std::vector<uint8_t> h = std::move(head_);
  head_.clear();
  bool fin = h[0] & 0x80;
  uint8_t op = h[0] & 0x0F;
  if (h[0] & 0x70) co_return ProtocolError();
  bool masked = h[1] & 0x80;
  // A server takes only masked frames, a client only unmasked ones.
  if (masked == client_) co_return ProtocolError();
  size_t at = 2;
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    len = (uint64_t{h[2]} << 8) | h[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    at = 10;
    if (len >> 63) co_return ProtocolError();
  }
  std::array<uint8_t, 4> key{};
  if (masked) {
    std::copy_n(h.begin() + static_cast<ptrdiff_t>(at), 4, key.begin());
    at += 4;
  }
  if (op & 0x08) {
    if (!fin || len > 125) co_return ProtocolError();
    std::vector<uint8_t> p(h.begin() + static_cast<ptrdiff_t>(at), h.end());
    if (masked) {
      for (size_t i = 0; i < p.size(); ++i) p[i] ^= key[i & 3];
    }
    co_return co_await control(op, std::move(p));
  }
  if (op == kOpCont) {
    if (!inMessage_) co_return ProtocolError();
  } else if (op == kOpText || op == kOpBinary) {
    if (inMessage_) co_return ProtocolError();
  } else {
    co_return ProtocolError();
  }
  inMessage_ = !fin;
  left_ = len;
  masked_ = masked;
  mask_ = MaskKey(key);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> WSStreamConn::control(uint8_t op, std::vector<uint8_t> p) {
  if (op == kOpPing) {
    auto ec = co_await writeFrame(kOpPong, p);
    co_return ec;
  }
  if (op == kOpPong) co_return std::error_code{};
  if (op == kOpClose) {
    closedByPeer_ = true;
    std::vector<uint8_t> reply;
    if (p.size() == 1) {
      reply = {0x03, 0xEA};  // 1002: protocol error
    } else if (p.size() >= 2) {
      unsigned code = (unsigned{p[0]} << 8) | p[1];
      bool valid = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
      if (valid) {
        reply = {p[0], p[1]};
      } else {
        reply = {0x03, 0xEA};
      }
    }
    (void)co_await writeFrame(kOpClose, reply);
    co_return make_error_code(NetErrc::eof);
  }
  // Reserved control opcodes.
  co_return ProtocolError();
}

asio::awaitable<net::IoResult> WSStreamConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{0, {}};
  for (;;) {
    if (closedByPeer_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (left_ == 0) {
      if (auto ec = co_await readHeader(); ec) co_return net::IoResult{0, ec};
      continue;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(left_, b.size()));
    auto r = co_await conn_->Read(b.first(want));
    if (masked_) mask_ = net::MaskWebSocket(mask_, b.first(r.n));
    left_ -= r.n;
    if (r.n > 0) co_return net::IoResult{r.n, {}};
    if (IsEOFCode(r.ec)) r.ec = make_error_code(NetErrc::unexpected_eof);
    co_return r;
  }
}

asio::awaitable<void> WSStreamConn::closeTask(std::shared_ptr<WSStreamConn> self) {
  self->conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(2));
  static constexpr std::array<uint8_t, 2> kNormal = {0x03, 0xE8};
  (void)co_await self->writeFrame(kOpClose, kNormal);
  self->conn_->Close();
}

std::error_code WSStreamConn::Close() {
  if (closing_) return conn_->Close();
  closing_ = true;
  auto self = std::static_pointer_cast<WSStreamConn>(shared_from_this());
  asio::co_spawn(conn_->GetExecutor(), closeTask(self), asio::detached);
  return {};
}

namespace {

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

Result<WSTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  std::string_view addr = utils::TrimSpace(serverAddress);
  std::string_view host, port;
  std::string h, p;
  if (netip::SplitHostPort(addr, host, port)) {
    h = std::string(host);
    p = std::string(port);
  } else if (addr.find(':') != std::string_view::npos) {
    return Error::Format("invalid server address {}: missing port", textfmt::Quote(serverAddress));
  } else {
    h = std::string(addr);
    p = tls ? "443" : "80";
  }
  WSTarget t;
  std::string urlName = h;
  std::string_view ov = utils::TrimSpace(hostOverride);
  if (!ov.empty()) {
    std::string_view oh, op;
    if (netip::SplitHostPort(ov, oh, op)) {
      if (!op.empty()) p = std::string(op);
      if (!oh.empty()) urlName = std::string(oh);
    } else {
      urlName = std::string(ov);
    }
  }
  t.urlHost = JoinHostPort(urlName, p);
  t.serverName = urlName;
  if ((!tls && p == "80") || (tls && p == "443")) {
    t.headerHost = urlName.find(':') != std::string::npos ? "[" + urlName + "]" : urlName;
  } else {
    t.headerHost = t.urlHost;
  }
  return t;
}

asio::awaitable<Result<net::ConnPtr>> OpenWebSocketTunnel(net::ConnPtr conn, WSTarget target, bool tls,
                                                          std::string pathRoot, std::string authKey,
                                                          std::chrono::system_clock::time_point now,
                                                          const ClientEarlyHandshake* early) {
  std::array<uint8_t, 16> keyBytes{};
  utils::RandomBytes(keyBytes);
  std::string key = base64::Encode(std::span<const uint8_t>(keyBytes));
  httputils::HeaderMap hm;
  ApplyTunnelHeaders(&hm, target.headerHost, "ws");
  // The ws request carries its own set: no Connection or Host from the
  // shared one, plus an Accept-Encoding and the version.
  hm.Del("Connection");
  hm.Del("Host");
  hm.Set("Accept-Encoding", std::string(RandomAcceptEncoding()));
  hm.Set("X-Sudoku-Version", "1");
  std::string path = JoinPathRoot(pathRoot, "/ws");
  auto auth = TunnelAuth::New(authKey, std::chrono::seconds(0));
  std::string token = TunnelToken(auth.get(), "ws", "GET", "/ws", now);
  // Query keys in ascending order: auth, then ed.
  std::string query;
  if (!token.empty()) {
    hm.Set("Authorization", "Bearer " + token);
    query = "auth=" + token;
  }
  if (early && !early->RequestPayload.empty()) {
    if (!query.empty()) query += "&";
    query += "ed=" + base64::Encode(std::span<const uint8_t>(early->RequestPayload), base64::Alphabet::kURL,
                                    base64::Padding::kUnpadded);
  }
  if (!query.empty()) path += "?" + query;
  std::map<std::string, std::string> sorted;
  for (const auto& f : hm.Fields()) sorted[f.name] = f.value;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + target.headerHost +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                    key + "\r\n";
  for (const auto& [n, v] : sorted) req += n + ": " + v + "\r\n";
  req += "\r\n";
  (void)tls;
  if (auto w = co_await conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
      w.ec) {
    co_return Error(w.ec);
  }
  net::BufReader br(conn, 4096);
  auto hr = co_await ReadHTTPHeader(br);
  if (!hr.header) co_return Error::Wrap("websocket: bad handshake", hr.err ? hr.err : Error::New("no reply"));
  // The status line reads as "HTTP/1.1", "101" and the reason.
  if (hr.header->target != "101") {
    co_return Error::Format("websocket: bad handshake: status {} {}", hr.header->target, hr.header->proto);
  }
  const auto& rh = hr.header->headers;
  auto accept = rh.find("sec-websocket-accept");
  if (!LooksLikeWebSocketUpgrade(rh) || accept == rh.end() || accept->second != net::GetWebSocketSecAccept(key)) {
    co_return Error::New("websocket: bad handshake");
  }
  if (auto ed = rh.find("x-sudoku-early"); ed != rh.end() && early && early->HandleResponse) {
    auto reply = base64::Decode(utils::TrimSpace(ed->second), base64::Alphabet::kURL, base64::Padding::kUnpadded);
    if (!reply) co_return reply.error();
    std::vector<uint8_t> bytes(reply->begin(), reply->end());
    if (auto e = co_await early->HandleResponse(std::move(bytes)); e) co_return e;
  }
  net::ConnPtr under = conn;
  if (!hr.readAhead.empty()) under = std::make_shared<TunnelPreBufferedConn>(conn, std::move(hr.readAhead), false);
  auto ws = std::make_shared<WSStreamConn>(under, true);
  if (early && early->WrapConn && (!early->Ready || early->Ready())) {
    auto w = early->WrapConn(ws);
    if (!w) {
      ws->Close();
      co_return w.error();
    }
    if (*w) co_return *w;
  }
  co_return net::ConnPtr(ws);
}

}  // namespace veltrane::sudoku::httpmask
