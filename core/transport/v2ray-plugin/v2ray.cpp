#include "core/transport/v2ray-plugin/v2ray.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/common/net/websocket.h"
#include "core/common/textfmt/textfmt.h"
#include "core/common/runtime/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace veltrane::transport::v2rayplugin {
namespace {

constexpr size_t kMaxHead = 16384;

class MuxCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mux.cool"; }
  std::string message(int) const override { return "invalid metalen"; }
};
const MuxCategory kMuxCategory;
std::error_code MetaLenCode() { return {1, kMuxCategory}; }

// Reads an HTTP response head; what came behind it goes to rest.
asio::awaitable<Result<std::string>> ReadHead(net::Conn& c, std::vector<uint8_t>& buf, std::vector<uint8_t>& rest) {
  for (;;) {
    std::string_view s(reinterpret_cast<const char*>(buf.data()), buf.size());
    if (size_t at = s.find("\r\n\r\n"); at != std::string_view::npos) {
      rest.assign(buf.begin() + long(at + 4), buf.end());
      co_return std::string(s.substr(0, at + 2));
    }
    if (buf.size() >= kMaxHead) co_return Error::New("http upgrade: response head too large");
    size_t old = buf.size();
    buf.resize(kMaxHead);
    auto r = co_await c.Read(std::span<uint8_t>(buf).subspan(old));
    buf.resize(old + r.n);
    if (r.ec && r.n == 0) co_return Error(r.ec);
  }
}

// The status code and the value of one header of a head.
int Status(std::string_view head) {
  if (head.size() < 12 || head.substr(0, 5) != "HTTP/") return 0;
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos || sp + 4 > head.size()) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; i++) {
    if (!std::isdigit(static_cast<unsigned char>(head[i]))) return 0;
    code = code * 10 + (head[i] - '0');
  }
  return code;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t e = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, e == std::string_view::npos ? std::string_view::npos : e - pos - 2);
    if (size_t colon = line.find(':'); colon != std::string_view::npos && textfmt::EqualFold(line.substr(0, colon), name))
      return std::string(textfmt::TrimHeaderSpace(line.substr(colon + 1)));
    pos = e;
  }
  return {};
}

Error CheckAnswer(std::string_view head) {
  int st = Status(head);
  if (st != 101) return Error::Format("websocket: bad handshake (status {})", st);
  return {};
}

}  // namespace

const Error ErrInvalidMetaLen = Error(std::error_code(1, kMuxCategory));

std::string UpgradeRequest(const Option& o, bool websocket, const std::string& key) {
  std::string path = o.Path;
  if (path.empty() || path[0] != '/') path = "/" + path;
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [k, v] : o.Headers) headers[textfmt::CanonicalHeaderKey(k)].push_back(v);
  std::string host = o.Host;
  if (!o.Port.empty()) host += ":" + o.Port;
  if (auto h = headers.find("Host"); h != headers.end()) {
    host = h->second.front();
    headers.erase(h);
  }
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", path, host);
  if (websocket) req += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, vs] : headers)
    for (const auto& v : vs) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

WebsocketConn::WebsocketConn(net::ConnPtr c, std::vector<uint8_t> readahead)
    : net::WrapperConn(std::move(c)), ahead_(std::move(readahead)) {}

asio::awaitable<net::IoResult> WebsocketConn::rawRead(std::span<uint8_t> b) {
  if (aheadOff_ < ahead_.size()) {
    size_t n = std::min(b.size(), ahead_.size() - aheadOff_);
    std::memcpy(b.data(), ahead_.data() + aheadOff_, n);
    aheadOff_ += n;
    if (aheadOff_ == ahead_.size()) {
      ahead_ = {};
      aheadOff_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> WebsocketConn::writeFrame(uint8_t opcode, std::span<const uint8_t> b) {
  std::vector<uint8_t> f;
  f.reserve(b.size() + 14);
  f.push_back(uint8_t(0x80 | opcode));
  if (b.size() < 126) {
    f.push_back(uint8_t(0x80 | b.size()));
  } else if (b.size() <= 0xffff) {
    f.insert(f.end(), {0x80 | 126, uint8_t(b.size() >> 8), uint8_t(b.size())});
  } else {
    f.push_back(0x80 | 127);
    for (int i = 7; i >= 0; i--) f.push_back(uint8_t(uint64_t(b.size()) >> (8 * i)));
  }
  uint8_t key[4];
  crypto::RandomBytes(key);
  f.insert(f.end(), key, key + 4);
  size_t at = f.size();
  f.insert(f.end(), b.begin(), b.end());
  uint32_t k = uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24;
  net::MaskWebSocket(k, std::span<uint8_t>(f).subspan(at));
  if (auto ec = co_await writeMu_.Lock()) co_return ec;
  net::AsyncLockGuard g(writeMu_);
  auto r = co_await conn_->Write(f);
  co_return r.ec;
}

asio::awaitable<net::IoResult> WebsocketConn::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  auto ec = co_await writeFrame(0x2, b);
  co_return net::IoResult{ec ? 0 : b.size(), ec};
}

asio::awaitable<net::IoResult> WebsocketConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
    if (inFrame_ && !(opcode_ & 0x8)) {
      if (remain_ == 0) {
        inFrame_ = false;
        continue;
      }
      auto r = co_await rawRead(b.first(size_t(std::min<uint64_t>(b.size(), remain_))));
      if (r.n == 0) co_return net::IoResult{0, r.ec};
      if (masked_) maskKey_ = net::MaskWebSocket(maskKey_, b.first(r.n));
      remain_ -= r.n;
      co_return net::IoResult{r.n, {}};
    }
    if (inFrame_) {
      if (remain_ > 0) {
        size_t old = control_.size();
        control_.resize(old + size_t(remain_));
        auto r = co_await rawRead(std::span<uint8_t>(control_).subspan(old));
        control_.resize(old + r.n);
        remain_ -= r.n;
        if (r.n == 0) co_return net::IoResult{0, r.ec};
        continue;
      }
      if (masked_) net::MaskWebSocket(maskKey_, control_);
      std::vector<uint8_t> payload = std::move(control_);
      control_.clear();
      inFrame_ = false;
      if (opcode_ == 0x8) {
        closed_ = true;
        co_await writeFrame(0x8, std::span<const uint8_t>(payload).first(std::min<size_t>(payload.size(), 2)));
        co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      }
      if (opcode_ == 0x9) co_await writeFrame(0xA, payload);
      continue;
    }
    // The next frame header, as far as it goes.
    size_t need = 2;
    if (hdrHave_ >= 2) {
      uint8_t l = hdr_[1] & 0x7f;
      need = 2 + (l == 126 ? 2 : l == 127 ? 8 : 0) + ((hdr_[1] & 0x80) ? 4 : 0);
    }
    if (hdrHave_ < need) {
      auto r = co_await rawRead({hdr_ + hdrHave_, need - hdrHave_});
      hdrHave_ += r.n;
      if (r.n == 0) co_return net::IoResult{0, r.ec};
      continue;
    }
    uint8_t l = hdr_[1] & 0x7f;
    uint64_t len = l;
    size_t p = 2;
    if (l == 126) {
      len = uint64_t(hdr_[2]) << 8 | hdr_[3];
      p = 4;
    } else if (l == 127) {
      len = 0;
      for (int i = 0; i < 8; i++) len = len << 8 | hdr_[2 + i];
      p = 10;
    }
    masked_ = hdr_[1] & 0x80;
    if (masked_)
      maskKey_ = uint32_t(hdr_[p]) | uint32_t(hdr_[p + 1]) << 8 | uint32_t(hdr_[p + 2]) << 16 |
                 uint32_t(hdr_[p + 3]) << 24;
    opcode_ = hdr_[0] & 0x0f;
    hdrHave_ = 0;
    // Control frames carry at most 125 bytes.
    if ((opcode_ & 0x8) && len > 125) {
      closed_ = true;
      co_return net::IoResult{0, make_error_code(NetErrc::unexpected_eof)};
    }
    remain_ = len;
    inFrame_ = true;
  }
}

HttpUpgradeConn::HttpUpgradeConn(net::ConnPtr c, std::string request, bool sent)
    : net::WrapperConn(std::move(c)), request_(std::move(request)), sent_(sent) {}

asio::awaitable<std::error_code> HttpUpgradeConn::readAnswer() {
  if (answered_) co_return std::error_code{};
  auto head = co_await ReadHead(*conn_, head_, rest_);
  if (!head) co_return head.error().Code() ? head.error().Code() : make_error_code(NetErrc::unexpected_eof);
  if (CheckAnswer(*head)) co_return make_error_code(NetErrc::unexpected_eof);
  head_ = {};
  answered_ = true;
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> HttpUpgradeConn::Write(std::span<const uint8_t> b) {
  if (!sent_) {
    co_await mu_.Lock();
    net::AsyncLockGuard g(mu_);
    if (!sent_) {
      std::vector<uint8_t> first(request_.begin(), request_.end());
      first.insert(first.end(), b.begin(), b.end());
      auto r = co_await conn_->Write(first);
      sent_ = true;
      co_return net::IoResult{r.ec ? 0 : b.size(), r.ec};
    }
  }
  co_return co_await conn_->Write(b);
}

asio::awaitable<net::IoResult> HttpUpgradeConn::Read(std::span<uint8_t> b) {
  if (!sent_) {
    co_await mu_.Lock();
    net::AsyncLockGuard g(mu_);
    if (!sent_) {
      auto r = co_await conn_->Write({reinterpret_cast<const uint8_t*>(request_.data()), request_.size()});
      if (r.ec) co_return net::IoResult{0, r.ec};
      sent_ = true;
    }
  }
  if (auto ec = co_await readAnswer()) co_return net::IoResult{0, ec};
  if (b.empty()) co_return net::IoResult{};
  if (restOff_ < rest_.size()) {
    size_t n = std::min(b.size(), rest_.size() - restOff_);
    std::memcpy(b.data(), rest_.data() + restOff_, n);
    restOff_ += n;
    co_return net::IoResult{n, {}};
  }
  co_return co_await conn_->Read(b);
}

Mux::Mux(net::ConnPtr c) : net::WrapperConn(std::move(c)) {
  // New: session 0 to 127.0.0.1:0 over TCP, no data.
  pending_ = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
}

asio::awaitable<net::IoResult> Mux::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  do {
    // The length field has two bytes: longer writes become several frames.
    size_t n = std::min<size_t>(b.size() - done, 0xffff);
    std::vector<uint8_t> f = std::move(pending_);
    pending_.clear();
    f.insert(f.end(), {0x00, 0x04, 0x00, 0x00, 0x02, 0x01, uint8_t(n >> 8), uint8_t(n)});
    f.insert(f.end(), b.begin() + long(done), b.begin() + long(done + n));
    auto r = co_await conn_->Write(f);
    if (r.ec) co_return net::IoResult{0, r.ec};
    done += n;
  } while (done < b.size());
  co_return net::IoResult{b.size(), {}};
}

asio::awaitable<net::IoResult> Mux::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  uint8_t scratch[1024];
  for (;;) {
    if (failed_) co_return net::IoResult{0, MetaLenCode()};
    if (remain_ > 0) {
      auto r = co_await conn_->Read(b.first(std::min(b.size(), remain_)));
      remain_ -= r.n;
      if (r.n > 0) co_return net::IoResult{r.n, {}};
      co_return net::IoResult{0, r.ec};
    }
    if (metaSkip_ > 0 || dataSkip_ > 0) {
      size_t& skip = metaSkip_ > 0 ? metaSkip_ : dataSkip_;
      auto r = co_await conn_->Read({scratch, std::min(sizeof scratch, skip)});
      skip -= r.n;
      if (r.n == 0) co_return net::IoResult{0, r.ec};
      continue;
    }
    if (needLen_) {
      auto r = co_await conn_->Read({hdr_ + hdrHave_, 8 - hdrHave_});
      hdrHave_ += r.n;
      if (hdrHave_ < 8) {
        if (r.n == 0) co_return net::IoResult{0, r.ec};
        continue;
      }
      size_t d = size_t(hdr_[6]) << 8 | hdr_[7];
      needLen_ = false;
      hdrHave_ = 0;
      (deliver_ ? remain_ : dataSkip_) = d;
      continue;
    }
    auto r = co_await conn_->Read({hdr_ + hdrHave_, 6 - hdrHave_});
    hdrHave_ += r.n;
    if (hdrHave_ < 6) {
      if (r.n == 0) co_return net::IoResult{0, r.ec};
      continue;
    }
    size_t meta = size_t(hdr_[0]) << 8 | hdr_[1];
    if (meta > kMaxMetaLen || meta < 4) {
      failed_ = true;
      continue;
    }
    metaSkip_ = meta - 4;
    needLen_ = hdr_[5] == 1;
    deliver_ = hdr_[4] != 4;  // KeepAlive data is not the session's
    hdrHave_ = needLen_ ? 6 : 0;
  }
}

std::error_code Mux::Close() {
  if (!pending_.empty()) return conn_->Close();  // nothing was ever sent
  // End, then close; a write that hangs is cut off after 1 s.
  auto self = std::static_pointer_cast<Mux>(shared_from_this());
  conn_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
  runtime::Spawn(
      conn_->GetExecutor(),
      [](std::shared_ptr<Mux> self) -> asio::awaitable<void> {
        static const uint8_t kEnd[] = {0x00, 0x04, 0x00, 0x00, 0x03, 0x00};
        co_await self->conn_->Write(kEnd);
        self->conn_->Close();
      }(self),
      "mux-cool-end");
  return {};
}

asio::awaitable<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, const Option& o) {
  net::ConnPtr out;
  if (o.V2rayHttpUpgrade) {
    auto up = std::make_shared<HttpUpgradeConn>(c, UpgradeRequest(o, false, ""), false);
    if (!o.V2rayHttpUpgradeFastOpen) {
      std::vector<uint8_t> none;
      auto r = co_await up->Read(std::span<uint8_t>(none));
      if (r.ec) co_return Error(r.ec);
    }
    out = up;
  } else {
    uint8_t k[16];
    crypto::RandomBytes(k);
    std::string key = base64::Encode(std::span<const uint8_t>(k, 16));
    std::string req = UpgradeRequest(o, true, key);
    auto w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (w.ec) co_return Error(w.ec);
    std::vector<uint8_t> buf, rest;
    auto head = co_await ReadHead(*c, buf, rest);
    if (!head) co_return head.error();
    if (Error e = CheckAnswer(*head)) co_return e;
    if (HeaderValue(*head, "Sec-WebSocket-Accept") != net::GetWebSocketSecAccept(key))
      co_return Error::New("websocket: bad handshake (Sec-WebSocket-Accept)");
    out = std::make_shared<WebsocketConn>(c, std::move(rest));
  }
  if (o.Mux) out = std::make_shared<Mux>(out);
  co_return out;
}

}  // namespace veltrane::transport::v2rayplugin
