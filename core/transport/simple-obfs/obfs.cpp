#include "core/transport/simple-obfs/obfs.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/cipher.h"
#include "core/component/ca/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

namespace veltrane::transport::simpleobfs {
namespace {

std::mt19937& Rng() {
  thread_local std::mt19937 g{std::random_device{}()};
  return g;
}

int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(Rng()); }

std::string RandomKey() {
  uint8_t k[16];
  crypto::RandomBytes(k);
  return base64::Encode(std::span<const uint8_t>(k, 16), base64::Alphabet::kURL, base64::Padding::kPadded);
}

// The Server line's version, the same for every connection of the process.
struct ServerVersion {
  int minor = Uniform(0, 10);
  int patch = Uniform(0, 11);
};
const ServerVersion& Version() {
  static const ServerVersion v;
  return v;
}

void Put16(std::vector<uint8_t>& o, size_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& o, uint32_t v) {
  Put16(o, v >> 16);
  Put16(o, v & 0xffff);
}
void PutRandom(std::vector<uint8_t>& o, size_t n) {
  size_t at = o.size();
  o.resize(at + n);
  crypto::RandomBytes(std::span<uint8_t>(o).subspan(at));
}

uint32_t UnixNow(const Clock& now) {
  // The engine clock, so a measured NTP offset counts here too.
  auto t = now ? now() : ca::Now();
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::vector<uint8_t> AppRecord(std::span<const uint8_t> chunk) {
  std::vector<uint8_t> o{0x17, 0x03, 0x03};
  o.reserve(5 + chunk.size());
  Put16(o, chunk.size());
  o.insert(o.end(), chunk.begin(), chunk.end());
  return o;
}

size_t Find(const std::vector<uint8_t>& b, size_t from, std::string_view what) {
  if (b.size() < what.size()) return std::string_view::npos;
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return s.find(what, from);
}

// A host that cannot stand in "http://<host>/".
bool BadHost(std::string_view h) {
  return std::any_of(h.begin(), h.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '\\' ||
           c == '@' || c == '%';
  });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Everything of a first request the server cares about.
struct RequestHead {
  std::string method;
  std::string connection;
  size_t contentLength = 0;
};

const std::error_category& ParseCategory() {
  class Cat final : public std::error_category {
   public:
    const char* name() const noexcept override { return "simple-obfs"; }
    std::string message(int ev) const override {
      switch (ev) {
        case 1: return "malformed HTTP request";
        case 2: return "bad Content-Length";
        case 3: return "simple-obfs: request head too large";
        case 4: return "simple-obfs: request body too large";
        default: return "invalid host name";
      }
    }
  };
  static const Cat c;
  return c;
}
std::error_code ParseError(int n) { return {n, ParseCategory()}; }

std::error_code ParseHead(std::string_view head, RequestHead& out) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t s1 = line.find(' ');
  size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos || line.substr(s2 + 1).substr(0, 5) != "HTTP/")
    return ParseError(1);
  out.method = std::string(line.substr(0, s1));
  std::string_view rest = head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return ParseError(1);
    std::string_view name = h.substr(0, colon), value = Trim(h.substr(colon + 1));
    if (EqualFold(name, "Connection")) {
      if (out.connection.empty()) out.connection = std::string(value);
    } else if (EqualFold(name, "Content-Length")) {
      if (value.empty() || value.size() > 12 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return ParseError(2);
      out.contentLength = std::stoull(std::string(value));
    }
  }
  return {};
}

}  // namespace

asio::awaitable<std::error_code> RecordReader::Length(net::Conn& c, uint16_t& out) {
  uint8_t scratch[512];
  while (skip_ > 0) {
    auto r = co_await c.Read({scratch, std::min(skip_, sizeof scratch)});
    skip_ -= r.n;
    if (r.ec && skip_ > 0) co_return r.ec;
  }
  while (lenHave_ < 2) {
    auto r = co_await c.Read({len_ + lenHave_, 2 - lenHave_});
    lenHave_ += r.n;
    if (r.ec && lenHave_ < 2) co_return r.ec;
  }
  lenHave_ = 0;
  out = uint16_t(len_[0] << 8 | len_[1]);
  co_return std::error_code{};
}

std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> d, std::string_view n, uint32_t unixTime) {
  size_t a = d.size() + n.size();
  std::vector<uint8_t> o;
  o.reserve(a + 217);
  o.insert(o.end(), {0x16, 0x03, 0x01});
  Put16(o, a + 212);
  o.insert(o.end(), {0x01, 0x00});
  Put16(o, a + 208);
  o.insert(o.end(), {0x03, 0x03});
  Put32(o, unixTime);
  PutRandom(o, 28);
  o.push_back(0x20);
  PutRandom(o, 32);
  o.insert(o.end(), {0x00, 0x38});
  for (uint16_t s : {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                     0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                     0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF})
    Put16(o, s);
  o.insert(o.end(), {0x01, 0x00});
  Put16(o, a + 79);
  o.insert(o.end(), {0x00, 0x23});
  Put16(o, d.size());
  o.insert(o.end(), d.begin(), d.end());
  o.insert(o.end(), {0x00, 0x00});
  Put16(o, n.size() + 5);
  Put16(o, n.size() + 3);
  o.push_back(0x00);
  Put16(o, n.size());
  o.insert(o.end(), n.begin(), n.end());
  o.insert(o.end(), {0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02});
  o.insert(o.end(), {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  o.insert(o.end(), {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  for (uint16_t s : {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402, 0x0403, 0x0301, 0x0302,
                     0x0303, 0x0201, 0x0202, 0x0203})
    Put16(o, s);
  o.insert(o.end(), {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return o;
}

std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> d, uint32_t unixTime) {
  std::vector<uint8_t> o{0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
  o.reserve(107 + d.size());
  Put32(o, unixTime);
  PutRandom(o, 28);
  o.push_back(0x20);
  PutRandom(o, 32);
  // The extensions length says 0 and 15 bytes of extensions follow: peers expect exactly this.
  o.insert(o.end(), {0xCC, 0xA8, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00,
                     0x0B, 0x00, 0x02, 0x01, 0x00});
  o.insert(o.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
  Put16(o, d.size());
  o.insert(o.end(), d.begin(), d.end());
  return o;
}

HTTPObfs::HTTPObfs(net::ConnPtr c, std::string host, std::string port)
    : net::WrapperConn(std::move(c)), host_(std::move(host)), port_(std::move(port)) {}

asio::awaitable<net::IoResult> HTTPObfs::Write(std::span<const uint8_t> b) {
  if (!firstRequest_) co_return co_await conn_->Write(b);
  if (BadHost(host_)) co_return net::IoResult{0, ParseError(5)};
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string hostHeader = host_;
  if (port_ != "80") hostHeader += ":" + port_;
  std::string head = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n", hostHeader,
                                 Uniform(0, 53), Uniform(0, 1));
  if (!b.empty()) head += fmt::format("Content-Length: {}\r\n", b.size());
  head += "Connection: Upgrade\r\nSec-Websocket-Key: " + RandomKey() + "\r\nUpgrade: websocket\r\n\r\n";
  std::vector<uint8_t> req(head.begin(), head.end());
  req.insert(req.end(), b.begin(), b.end());
  firstRequest_ = false;
  auto r = co_await conn_->Write(req);
  co_return net::IoResult{r.ec ? 0 : b.size(), r.ec};
}

asio::awaitable<net::IoResult> HTTPObfs::Read(std::span<uint8_t> b) {
  if (offset_ < rest_.size()) {
    size_t n = std::min(b.size(), rest_.size() - offset_);
    std::memcpy(b.data(), rest_.data() + offset_, n);
    offset_ += n;
    if (offset_ == rest_.size()) {
      rest_ = {};
      offset_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  while (firstResponse_) {
    // The head may come in pieces; it is collected up to its limit.
    size_t old = head_.size();
    head_.resize(kMaxResponseHead);
    auto r = co_await conn_->Read(std::span<uint8_t>(head_).subspan(old));
    head_.resize(old + r.n);
    size_t at = Find(head_, old > 3 ? old - 3 : 0, "\r\n\r\n");
    if (at != std::string_view::npos) {
      firstResponse_ = false;
      rest_.assign(head_.begin() + long(at + 4), head_.end());
      head_ = {};
      if (!rest_.empty()) co_return co_await Read(b);
      break;
    }
    if (r.ec) co_return net::IoResult{0, r.ec};
    if (head_.size() >= kMaxResponseHead) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
  }
  co_return co_await conn_->Read(b);
}

HTTPObfsServer::HTTPObfsServer(net::ConnPtr c) : net::WrapperConn(std::move(c)) {}

asio::awaitable<std::error_code> HTTPObfsServer::readRequest() {
  while (!headDone_) {
    size_t at = Find(in_, 0, "\r\n\r\n");
    if (at != std::string_view::npos) {
      RequestHead h;
      if (auto ec = ParseHead({reinterpret_cast<const char*>(in_.data()), at + 2}, h)) co_return ec;
      if (h.method != "GET" || h.connection != "Upgrade") co_return make_error_code(NetErrc::eof);
      // Only so much is taken on trust before the stream proper.
      if (h.contentLength > kMaxRequestBody) co_return ParseError(4);
      headDone_ = true;
      bodyStart_ = at + 4;
      bodyLen_ = h.contentLength;
      break;
    }
    if (in_.size() >= kMaxRequestHead) co_return ParseError(3);
    size_t old = in_.size();
    in_.resize(old + 4096);
    auto r = co_await conn_->Read(std::span<uint8_t>(in_).subspan(old));
    in_.resize(old + r.n);
    if (r.ec && r.n == 0) co_return r.ec == make_error_code(NetErrc::eof) && old > 0
                                        ? make_error_code(NetErrc::unexpected_eof)
                                        : r.ec;
  }
  while (in_.size() < bodyStart_ + bodyLen_) {
    size_t old = in_.size();
    in_.resize(bodyStart_ + bodyLen_);
    auto r = co_await conn_->Read(std::span<uint8_t>(in_).subspan(old));
    in_.resize(old + r.n);
    if (r.ec && in_.size() < bodyStart_ + bodyLen_)
      co_return r.ec == make_error_code(NetErrc::eof) ? make_error_code(NetErrc::unexpected_eof) : r.ec;
  }
  firstRequest_ = false;
  offset_ = bodyStart_;
  co_return std::error_code{};
}

asio::awaitable<net::IoResult> HTTPObfsServer::Read(std::span<uint8_t> b) {
  if (firstRequest_) {
    if (auto ec = co_await readRequest()) co_return net::IoResult{0, ec};
  }
  if (offset_ < in_.size()) {
    size_t n = std::min(b.size(), in_.size() - offset_);
    std::memcpy(b.data(), in_.data() + offset_, n);
    offset_ += n;
    if (offset_ == in_.size()) {
      in_ = {};
      offset_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  co_return co_await conn_->Read(b);
}

asio::awaitable<net::IoResult> HTTPObfsServer::Write(std::span<const uint8_t> b) {
  if (firstResponse_) {
    std::time_t t = std::chrono::system_clock::to_time_t(ca::Now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    std::string head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        Version().minor, Version().patch, date, RandomKey());
    auto r = co_await conn_->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()});
    if (r.ec) co_return net::IoResult{0, r.ec};
    firstResponse_ = false;
  }
  if (b.empty()) co_return net::IoResult{};
  co_return co_await conn_->Write(b);
}

TLSObfs::TLSObfs(net::ConnPtr c, std::string server, Clock now)
    : net::WrapperConn(std::move(c)), server_(std::move(server)), now_(std::move(now)) {
  rr_.Skip(105);  // ServerHello, ChangeCipherSpec, the handshake record's type and version
}

asio::awaitable<net::IoResult> TLSObfs::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    auto chunk = b.subspan(done, std::min(kMaxRecordPayload, b.size() - done));
    std::vector<uint8_t> msg;
    if (firstRequest_) {
      firstRequest_ = false;
      msg = MakeClientHello(chunk, server_, UnixNow(now_));
    } else {
      msg = AppRecord(chunk);
    }
    auto r = co_await conn_->Write(msg);
    if (r.ec) co_return net::IoResult{done, r.ec};
    done += chunk.size();
  }
  co_return net::IoResult{done, {}};
}

asio::awaitable<net::IoResult> TLSObfs::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  for (;;) {
    if (remain_ > 0) {
      auto r = co_await conn_->Read(b.first(std::min(b.size(), remain_)));
      remain_ -= r.n;
      if (remain_ == 0) rr_.Skip(3);
      if (r.n > 0) co_return net::IoResult{r.n, {}};
      co_return net::IoResult{0, r.ec};
    }
    uint16_t len = 0;
    if (auto ec = co_await rr_.Length(*conn_, len)) co_return net::IoResult{0, ec};
    remain_ = len;
    if (len == 0) rr_.Skip(3);  // an empty record: on to the next one
  }
}

TLSObfsServer::TLSObfsServer(net::ConnPtr c) : net::WrapperConn(std::move(c)) {
  rr_.Skip(140);  // up to the session ticket's length
}

asio::awaitable<net::IoResult> TLSObfsServer::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    auto chunk = b.subspan(done, std::min(kMaxRecordPayload, b.size() - done));
    std::vector<uint8_t> msg;
    if (firstResponse_) {
      firstResponse_ = false;
      msg = MakeServerHello(chunk, UnixNow({}));
    } else {
      msg = AppRecord(chunk);
    }
    auto r = co_await conn_->Write(msg);
    if (r.ec) co_return net::IoResult{done, r.ec};
    done += chunk.size();
  }
  co_return net::IoResult{done, {}};
}

asio::awaitable<net::IoResult> TLSObfsServer::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  auto recordDone = [this] {
    if (phase_ == Phase::kTicket) {
      // server_name's type, both lengths and the name type; the name's length follows.
      phase_ = Phase::kNameLength;
      rr_.Skip(7);
    } else {
      rr_.Skip(3);
    }
  };
  for (;;) {
    if (remain_ > 0) {
      auto r = co_await conn_->Read(b.first(std::min(b.size(), remain_)));
      remain_ -= r.n;
      if (remain_ == 0) recordDone();
      if (r.n > 0) co_return net::IoResult{r.n, {}};
      co_return net::IoResult{0, r.ec};
    }
    uint16_t len = 0;
    if (auto ec = co_await rr_.Length(*conn_, len)) co_return net::IoResult{0, ec};
    if (phase_ == Phase::kNameLength) {
      // The name of whatever length, the five fixed extensions, the next record's type and version.
      rr_.Skip(size_t(len) + 66 + 3);
      phase_ = Phase::kRecords;
      continue;
    }
    remain_ = len;
    if (len == 0) recordDone();
  }
}

net::ConnPtr NewHTTPObfs(net::ConnPtr c, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(c), std::move(host), std::move(port));
}
net::ConnPtr NewHTTPObfsServer(net::ConnPtr c) { return std::make_shared<HTTPObfsServer>(std::move(c)); }
net::ConnPtr NewTLSObfs(net::ConnPtr c, std::string server, Clock now) {
  return std::make_shared<TLSObfs>(std::move(c), std::move(server), std::move(now));
}
net::ConnPtr NewTLSObfsServer(net::ConnPtr c) { return std::make_shared<TLSObfsServer>(std::move(c)); }

}  // namespace veltrane::transport::simpleobfs
