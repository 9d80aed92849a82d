// http_simple and http_post: the first write becomes the URL (and body) of
// an HTTP request; the response head in front of the server's bytes is
// skipped unread.
#include "core/transport/ssr/obfs/internal.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrane::transport::ssr::obfs {
namespace {

constexpr std::string_view kBoundaryChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void Append(std::vector<uint8_t>& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

class HTTPObfs final : public Obfs {
 public:
  HTTPObfs(BasePtr base, bool post) : base_(std::move(base)), post_(post) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;

 private:
  BasePtr base_;
  bool post_;
};

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr c, BasePtr base, bool post) : net::WrapperConn(std::move(c)), base_(std::move(base)), post_(post) {}

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (hasSentHeader_) co_return co_await conn_->Write(b);
    PooledBuffer out;
    *out.b = BuildHTTPRequest(*base_, post_, b);
    auto r = co_await conn_->Write(*out.b);
    if (r.ec) co_return net::IoResult{0, r.ec};
    hasSentHeader_ = true;
    co_return net::IoResult{b.size(), {}};
  }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> p) override {
    if (!pending_.empty()) co_return net::IoResult{TakePending(pending_, offset_, p), {}};
    if (hasRecvHeader_) co_return co_await conn_->Read(p);
    // The head may come in several reads; what follows it is the stream.
    while (!hasRecvHeader_) {
      ReadBlock block(kMaxResponseHead);
      size_t room = kMaxResponseHead - head_.size();
      auto r = co_await conn_->Read(block.Span().first(room));
      if (r.ec) co_return net::IoResult{0, r.ec};
      size_t from = head_.size() >= 3 ? head_.size() - 3 : 0;
      head_.insert(head_.end(), block.s.data, block.s.data + r.n);
      static constexpr std::string_view kEnd = "\r\n\r\n";
      auto it = std::search(head_.begin() + from, head_.end(), kEnd.begin(), kEnd.end());
      if (it == head_.end()) {
        if (head_.size() >= kMaxResponseHead) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
        continue;
      }
      hasRecvHeader_ = true;
      pending_.assign(it + 4, head_.end());
      offset_ = 0;
      std::vector<uint8_t>().swap(head_);
    }
    if (pending_.empty()) co_return co_await conn_->Read(p);
    co_return net::IoResult{TakePending(pending_, offset_, p), {}};
  }

  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  BasePtr base_;
  bool post_;
  bool hasSentHeader_ = false, hasRecvHeader_ = false;
  std::vector<uint8_t> head_;     // the response head as far as it came
  std::vector<uint8_t> pending_;  // stream bytes that came with the head
  size_t offset_ = 0;
};

net::ConnPtr HTTPObfs::StreamConn(net::ConnPtr c) const { return std::make_shared<HTTPConn>(std::move(c), base_, post_); }

}  // namespace

std::vector<uint8_t> BuildHTTPRequest(const Base& base, bool post, std::span<const uint8_t> data) {
  const tools::Sources& src = *base.Sources;
  size_t headLen = data.size();
  if (int64_t(data.size()) - int64_t(base.IVSize) - 30 > 64) headLen = std::min(data.size(), base.IVSize + 30 + src.Intn(65));
  std::string_view hosts = base.Host;
  std::string custom;
  if (!base.Param.empty()) {
    size_t hash = base.Param.find('#');
    hosts = std::string_view(base.Param).substr(0, hash);
    if (hash != std::string::npos) {
      custom = ReplaceAll(base.Param.substr(hash + 1), "\n", "\r\n");
      custom = ReplaceAll(std::move(custom), "\\n", "\r\n");
    }
  }
  const bool hasCustom = base.Param.find('#') != std::string::npos;
  std::string host = ChooseHost(src, hosts);

  std::vector<uint8_t> out;
  out.reserve(headLen * 3 + 512 + data.size() - headLen);
  Append(out, post ? "POST /" : "GET /");
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < headLen; i++) {
    out.push_back('%');
    out.push_back(uint8_t(kHex[data[i] >> 4]));
    out.push_back(uint8_t(kHex[data[i] & 15]));
  }
  Append(out, " HTTP/1.1\r\nHost: ");
  Append(out, host);
  if (base.Port != 80) Append(out, fmt::format(":{}", base.Port));
  Append(out, "\r\n");
  if (hasCustom) {
    Append(out, custom);
    Append(out, "\r\n\r\n");
  } else {
    Append(out, "User-Agent: ");
    auto agents = UserAgents();
    Append(out, agents[src.Intn(agents.size())]);
    Append(out,
           "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n");
    if (post) {
      Append(out, "Content-Type: multipart/form-data; boundary=");
      for (int i = 0; i < 32; i++) out.push_back(uint8_t(kBoundaryChars[src.Intn(kBoundaryChars.size())]));
      Append(out, "\r\n");
    }
    Append(out, "DNT: 1\r\nConnection: keep-alive\r\n\r\n");
  }
  out.insert(out.end(), data.begin() + ptrdiff_t(headLen), data.end());
  return out;
}

ObfsPtr NewHTTPSimple(BasePtr base) { return std::make_shared<HTTPObfs>(std::move(base), false); }
ObfsPtr NewHTTPPost(BasePtr base) { return std::make_shared<HTTPObfs>(std::move(base), true); }

}  // namespace veltrane::transport::ssr::obfs
