#include "core/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/transport/sudoku/obfs/httpmask/tunnel.h"

#include "core/common/base64/base64.h"
#include "core/common/netip/netip.h"
#include "core/common/utils/utils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

namespace veltrane::sudoku::httpmask {

namespace {

constexpr std::array<std::string_view, 8> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36",
};
constexpr std::array<std::string_view, 4> kAccepts = {
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::array<std::string_view, 5> kLanguages = {
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::array<std::string_view, 3> kEncodings = {"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
constexpr std::array<std::string_view, 10> kPaths = {"/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report",
                                                      "/feed/update",   "/v2/events", "/v1/telemetry", "/session",
                                                      "/stream",        "/ws"};
constexpr std::array<std::string_view, 3> kContentTypes = {"application/octet-stream", "application/x-protobuf",
                                                           "application/json"};

uint64_t Draw(std::mt19937_64& rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
template <size_t N>
std::string_view Pick(std::mt19937_64& rng, const std::array<std::string_view, N>& a) {
  return a[Draw(rng, N)];
}

// Generators are pooled: each is seeded once from the clock and used by one
// caller at a time.
class RngPool {
 public:
  std::mt19937_64 Take() {
    std::lock_guard lk(mu_);
    if (free_.empty()) {
      return std::mt19937_64(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                             (++made_ * 0x9E3779B97F4A7C15ull));
    }
    auto r = std::move(free_.back());
    free_.pop_back();
    return r;
  }
  void Give(std::mt19937_64 r) {
    std::lock_guard lk(mu_);
    if (free_.size() < 64) free_.push_back(std::move(r));
  }

 private:
  std::mutex mu_;
  std::vector<std::mt19937_64> free_;
  uint64_t made_ = 0;
};
RngPool& Pool() {
  static RngPool p;
  return p;
}

void AppendCommonHeaders(std::string& b, std::string_view host, std::mt19937_64& rng) {
  std::string_view ua = Pick(rng, kUserAgents), accept = Pick(rng, kAccepts), lang = Pick(rng, kLanguages),
                   enc = Pick(rng, kEncodings);
  b += "Host: ";
  b += host;
  b += "\r\nUser-Agent: ";
  b += ua;
  b += "\r\nAccept: ";
  b += accept;
  b += "\r\nAccept-Language: ";
  b += lang;
  b += "\r\nAccept-Encoding: ";
  b += enc;
  b += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
}

bool RootByteOK(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot, std::mt19937_64& rng) {
  std::string b;
  b.reserve(1024);
  std::string path = JoinPathRoot(pathRoot, Pick(rng, kPaths));
  std::string_view ctype = Pick(rng, kContentTypes);
  if (Draw(rng, 10) >= 2) {
    uint64_t length = Draw(rng, 10481665) + 4096;
    b += "POST " + path + " HTTP/1.1\r\n";
    AppendCommonHeaders(b, host, rng);
    b += "Content-Type: ";
    b += ctype;
    b += "\r\nContent-Length: " + std::to_string(length);
    if (Draw(rng, 2) == 0) b += "\r\nX-Requested-With: XMLHttpRequest";
    if (Draw(rng, 3) == 0) b += "\r\nReferer: https://" + TrimPortForHost(host) + "/";
    b += "\r\n\r\n";
    return b;
  }
  std::string bare = TrimPortForHost(host);
  std::array<uint8_t, 16> key{};
  for (auto& k : key) k = static_cast<uint8_t>(Draw(rng, 256));
  b += "GET " + path + " HTTP/1.1\r\n";
  AppendCommonHeaders(b, host, rng);
  b += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
  b += base64::Encode(std::span<const uint8_t>(key));
  b += "\r\nOrigin: https://" + bare + "\r\n\r\n";
  return b;
}

asio::awaitable<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                            std::string_view pathRoot) {
  auto rng = Pool().Take();
  std::string h = RandomRequestHeader(host, pathRoot, rng);
  Pool().Give(std::move(rng));
  auto r = co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  co_return Error(r.ec);
}

bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first4) {
  if (first4.size() < 4) return false;
  std::string_view s(reinterpret_cast<const char*>(first4.data()), 4);
  for (std::string_view m : {"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"}) {
    if (s == m) return true;
  }
  return false;
}

asio::awaitable<ConsumeResult> ConsumeHeader(net::BufReader& r) {
  ConsumeResult out;
  bool first = true;
  for (;;) {
    // One line through its line feed, within the reader's storage.
    size_t want = 1;
    std::vector<uint8_t> line;
    for (;;) {
      auto p = co_await r.Peek(static_cast<int64_t>(std::min(want, r.Size())));
      auto lf = std::find(p.bytes.begin(), p.bytes.end(), '\n');
      if (lf != p.bytes.end()) {
        line.assign(p.bytes.begin(), lf + 1);
        break;
      }
      if (p.ec || p.bytes.size() >= r.Size()) {
        // A partial line joins the consumed bytes, so a fallback replays it.
        out.consumed.insert(out.consumed.end(), p.bytes.begin(), p.bytes.end());
        (void)co_await r.Discard(static_cast<int64_t>(p.bytes.size()));
        std::error_code ec = p.ec ? p.ec : make_error_code(NetErrc::buffer_full);
        out.err = Error(ec);
        co_return out;
      }
      want = p.bytes.size() + 1;
    }
    (void)co_await r.Discard(static_cast<int64_t>(line.size()));
    out.consumed.insert(out.consumed.end(), line.begin(), line.end());
    std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
    if (first) {
      first = false;
      bool ok = false;
      for (std::string_view m : {"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "}) {
        if (text.starts_with(m)) {
          ok = true;
          break;
        }
      }
      if (!ok) {
        out.err = Error::Format("invalid method or garbage: {}", utils::TrimSpace(text));
        co_return out;
      }
      continue;
    }
    if (text == "\r\n" || text == "\n") co_return out;
  }
}

void ApplyTunnelHeaders(httputils::HeaderMap* h, std::string_view headerHost, std::string_view mode) {
  if (!h) return;
  auto rng = Pool().Take();
  std::string_view ua = Pick(rng, kUserAgents), accept = Pick(rng, kAccepts), lang = Pick(rng, kLanguages);
  Pool().Give(std::move(rng));
  h->Set("User-Agent", std::string(ua));
  h->Set("Accept", std::string(accept));
  h->Set("Accept-Language", std::string(lang));
  h->Set("Cache-Control", "no-cache");
  h->Set("Pragma", "no-cache");
  h->Set("Connection", "keep-alive");
  h->Set("Host", std::string(headerHost));
  h->Set("X-Sudoku-Tunnel", std::string(mode));
}

std::string_view RandomAcceptEncoding() {
  auto rng = Pool().Take();
  std::string_view e = Pick(rng, kEncodings);
  Pool().Give(std::move(rng));
  return e;
}

std::string_view RequestPath(size_t i) { return i < kPaths.size() ? kPaths[i] : std::string_view(); }
size_t RequestPathCount() { return kPaths.size(); }

std::string NormalizePathRoot(std::string_view root) {
  std::string_view t = utils::TrimSpace(root);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return {};
  for (char c : t) {
    if (!RootByteOK(c)) return {};
  }
  std::string out = "/";
  out.append(t);
  return out;
}

std::string JoinPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  if (path.front() != '/') return r + "/" + std::string(path);
  return r + std::string(path);
}

std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path) {
  std::string r = NormalizePathRoot(root);
  if (r.empty()) return {std::string(path), true};
  if (!path.starts_with(r + "/")) return {std::string(), false};
  return {std::string(path.substr(r.size())), true};
}

std::string TrimPortForHost(std::string_view host) {
  if (host.empty()) return {};
  std::string_view h, p;
  if (netip::SplitHostPort(host, h, p) && !h.empty()) return std::string(h);
  return std::string(host);
}

}  // namespace veltrane::sudoku::httpmask
