#include "core/transport/sudoku/obfs/httpmask/server.h"

#include "core/common/base64/base64.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/utils/random.h"
#include "core/common/utils/utils.h"
#include "core/common/net/deadline/pipe.h"
#include "core/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/transport/sudoku/obfs/httpmask/wsconn.h"
#include "core/common/net/websocket.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace veltrane::sudoku::httpmask {

namespace {

constexpr size_t kMaxHeaderBytes = 32768;
constexpr size_t kIntakeBuffer = 4096;
constexpr size_t kBodyBuffer = 32768;
constexpr size_t kDownlinkBlock = 32768;
constexpr size_t kStreamUploadLimit = 1048576;
constexpr size_t kPollUploadLimit = 1048576;
constexpr auto kIntakeTimeout = std::chrono::seconds(15);
constexpr auto kUploadWriteTimeout = std::chrono::seconds(30);
constexpr auto kReaperMinWait = std::chrono::milliseconds(50);

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view TrimCRLF(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::vector<uint8_t> Concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The parts of a request target the routers read.
struct Target {
  std::string path;
  boost::urls::url_view url;
  std::string Query(std::string_view key) const {
    auto ps = url.params();
    auto it = ps.find(key);
    if (it == ps.end()) return {};
    return std::string((*it).value);
  }
  bool Flag(std::string_view key) const { return Query(key) == "1"; }
};

std::optional<Target> ParseTarget(std::string_view target) {
  auto r = boost::urls::parse_origin_form(target);
  if (!r) r = boost::urls::parse_absolute_uri(target);
  if (!r) return std::nullopt;
  Target t;
  t.url = *r;
  t.path = std::string(r->path());
  return t;
}

bool KnownPath(std::string_view p) {
  for (size_t i = 0; i < RequestPathCount(); ++i) {
    if (RequestPath(i) == p) return true;
  }
  return false;
}

}  // namespace

bool LooksLikeWebSocketUpgrade(const std::unordered_map<std::string, std::string>& h) {
  auto up = h.find("upgrade");
  auto conn = h.find("connection");
  if (up == h.end() || conn == h.end()) return false;
  if (Lower(utils::TrimSpace(up->second)) != "websocket") return false;
  std::string_view rest = conn->second;
  while (true) {
    auto comma = rest.find(',');
    if (Lower(utils::TrimSpace(rest.substr(0, comma))) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

namespace {

// One chunk of the chunked coding; nothing for no bytes.
std::string Chunk(std::span<const uint8_t> b) {
  if (b.empty()) return {};
  std::string out = fmt::format("{:x}\r\n", b.size());
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
  out += "\r\n";
  return out;
}

asio::awaitable<std::error_code> WriteAll(net::Conn& c, std::string_view s) {
  if (s.empty()) co_return std::error_code{};
  auto r = co_await c.Write(Bytes(s));
  co_return r.ec;
}

// A half-close of the sending side where the connection has one, else a close.
std::error_code TryCloseWrite(net::Conn& c) {
  if (c.CanCloseWrite()) return c.CloseWrite();
  return c.Close();
}

const Error& ErrSequenceGap() {
  static const Error e = Error::New("upload sequence gap");
  return e;
}

// The tunnel of one request: the request body in, a chunked response out.
class BodyConn : public net::WrapperConn {
 public:
  BodyConn(net::ConnPtr raw, std::shared_ptr<RequestBody> body) : WrapperConnT(std::move(raw)), body_(std::move(body)) {}
  ~BodyConn() override = default;

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override { return body_->Read(b); }
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (finished_) co_return net::IoResult{0, make_error_code(NetErrc::closed_pipe)};
    if (b.empty()) co_return net::IoResult{0, {}};
    std::string c = Chunk(b);
    auto r = co_await conn_->Write(Bytes(c));
    if (r.ec) co_return net::IoResult{0, r.ec};
    co_return net::IoResult{b.size(), {}};
  }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  bool CanCloseWrite() const override { return true; }
  // Ends the response (last chunk and empty trailer), then the sending side.
  std::error_code CloseWrite() override {
    if (finished_) return {};
    finished_ = true;
    asio::co_spawn(conn_->GetExecutor(), finish(conn_, false), asio::detached);
    return {};
  }
  std::error_code Close() override {
    if (finished_) return conn_->Close();
    finished_ = true;
    asio::co_spawn(conn_->GetExecutor(), finish(conn_, true), asio::detached);
    return {};
  }

 private:
  static asio::awaitable<void> finish(net::ConnPtr raw, bool close) {
    raw->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
    auto ec = co_await WriteAll(*raw, "0\r\n\r\n");
    if (close || ec) {
      raw->Close();
      co_return;
    }
    raw->SetWriteDeadline(net::kNoDeadline);
    if (raw->CanCloseWrite()) raw->CloseWrite();
  }

  std::shared_ptr<RequestBody> body_;
  bool finished_ = false;
};

}  // namespace

// --- responses ---

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

std::string SimpleHTTPResponse(int status, std::string_view text) {
  std::string_view body = text.empty() ? ReasonPhrase(status) : text;
  body = TrimCRLF(body);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      ReasonPhrase(status), body.size(), body);
}

std::string TokenHTTPResponse(std::string_view token, std::span<const uint8_t> earlyPayload) {
  std::string body = "token=";
  body += TrimCRLF(token);
  if (!earlyPayload.empty()) {
    body += "\ned=";
    body += base64::Encode(earlyPayload, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  }
  body += "\ncap=upload-seq";
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\nPragma: "
      "no-cache\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

const std::string_view kStreamResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nCache-Control: "
    "no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\nX-Accel-Buffering: no\r\n\r\n";
const std::string_view kPullResponseHeader =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\nTrailer: "
    "X-Sudoku-Stream-EOF\r\nCache-Control: no-store\r\nPragma: no-cache\r\nConnection: keep-alive\r\n"
    "X-Accel-Buffering: no\r\n\r\n";

// --- the pre-buffered connection ---

asio::awaitable<net::IoResult> TunnelPreBufferedConn::Read(std::span<uint8_t> b) {
  if (off_ < buf_.size()) {
    size_t n = std::min(b.size(), buf_.size() - off_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(off_), n, b.begin());
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      off_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  co_return co_await conn_->Read(b);
}

asio::awaitable<std::error_code> TunnelPreBufferedConn::ReadBuffer(buf::Buffer& b) { return net::Conn::ReadBuffer(b); }

std::error_code TunnelPreBufferedConn::CloseWrite() { return TryCloseWrite(*conn_); }

std::optional<std::vector<uint8_t>> TunnelPreBufferedConn::GetBufferedAndRecorded() const {
  if (recorded_.empty()) return std::nullopt;
  return recorded_;
}

// --- the header reader ---


asio::awaitable<HeaderReadResult> ReadHTTPHeader(net::BufReader& r) {
  HeaderReadResult out;
  HTTPRequestHeader h;
  bool first = true;
  for (;;) {
    // One line through its line feed, within the reader's storage; each
    // peek searches all that is held, so a long line costs linear time.
    size_t want = std::max<size_t>(1, r.Buffered());
    std::string line;
    Error lineErr;
    for (;;) {
      auto p = co_await r.Peek(static_cast<int64_t>(std::min(want, r.Size())));
      auto lf = std::find(p.bytes.begin(), p.bytes.end(), '\n');
      if (lf != p.bytes.end()) {
        line.assign(p.bytes.begin(), lf + 1);
        break;
      }
      if (p.ec || p.bytes.size() >= r.Size()) {
        out.consumed.insert(out.consumed.end(), p.bytes.begin(), p.bytes.end());
        size_t n = p.bytes.size();
        std::error_code ec = p.ec ? p.ec : make_error_code(NetErrc::buffer_full);
        (void)co_await r.Discard(static_cast<int64_t>(n));
        lineErr = Error(ec);
        break;
      }
      want = std::max(p.bytes.size() + 1, r.Buffered());
    }
    if (lineErr) {
      out.err = lineErr;
      break;
    }
    (void)co_await r.Discard(static_cast<int64_t>(line.size()));
    out.consumed.insert(out.consumed.end(), line.begin(), line.end());
    if (out.consumed.size() > kMaxHeaderBytes) {
      out.err = Error::New("http header too large");
      break;
    }
    std::string_view text = TrimCRLF(line);
    if (first) {
      first = false;
      std::array<std::string_view, 3> parts;
      size_t count = 0;
      std::string_view rest = text;
      bool bad = false;
      while (true) {
        if (count == 2) {
          parts[count++] = rest;
          break;
        }
        auto sp = rest.find(' ');
        if (sp == std::string_view::npos) {
          parts[count++] = rest;
          break;
        }
        parts[count++] = rest.substr(0, sp);
        rest = rest.substr(sp + 1);
      }
      if (count != 3) bad = true;
      if (bad) {
        out.err = Error::New("invalid request line");
        break;
      }
      h.method = std::string(parts[0]);
      h.target = std::string(parts[1]);
      h.proto = std::string(parts[2]);
      continue;
    }
    if (text.empty()) {
      out.header = std::move(h);
      break;
    }
    auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(utils::TrimSpace(text.substr(0, colon)));
    if (name.empty()) continue;
    h.headers.emplace(std::move(name), std::string(utils::TrimSpace(text.substr(colon + 1))));
  }
  // What the reader holds beyond the consumed bytes.
  size_t n = r.Buffered();
  if (n > 0) {
    auto p = co_await r.Peek(static_cast<int64_t>(n));
    out.readAhead.assign(p.bytes.begin(), p.bytes.end());
  }
  co_return out;
}

// --- request bodies ---

RequestBody::RequestBody(net::ConnPtr c, Kind k, uint64_t length) : r_(std::move(c), kBodyBuffer), kind_(k), left_(length) {}

Result<std::shared_ptr<RequestBody>> RequestBody::New(net::ConnPtr raw, std::vector<uint8_t> readAhead,
                                                      const std::unordered_map<std::string, std::string>& headers) {
  auto pb = std::make_shared<TunnelPreBufferedConn>(std::move(raw), std::move(readAhead), false);
  if (auto te = headers.find("transfer-encoding");
      te != headers.end() && Lower(te->second).find("chunked") != std::string::npos) {
    return std::shared_ptr<RequestBody>(new RequestBody(pb, Kind::kChunked, 0));
  }
  auto cl = headers.find("content-length");
  if (cl == headers.end() || cl->second.empty()) return std::shared_ptr<RequestBody>(new RequestBody(pb, Kind::kToEnd, 0));
  std::string_view v = utils::TrimSpace(cl->second);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Error::New("invalid content-length");
  return std::shared_ptr<RequestBody>(new RequestBody(pb, Kind::kLength, n));
}

asio::awaitable<std::error_code> RequestBody::NextChunk() {
  // After a chunk's data its CR LF; then the size line.
  if (started_) {
    auto p = co_await r_.Peek(2);
    if (p.ec) co_return IsEOFCode(p.ec) ? make_error_code(NetErrc::unexpected_eof) : p.ec;
    if (p.bytes[0] != '\r' || p.bytes[1] != '\n') co_return make_error_code(std::errc::bad_message);
    (void)co_await r_.Discard(2);
  }
  started_ = true;
  for (int lines = 0;; ++lines) {
    size_t want = std::max<size_t>(1, r_.Buffered());
    std::string line;
    for (;;) {
      auto p = co_await r_.Peek(static_cast<int64_t>(std::min<size_t>(want, 4096)));
      auto lf = std::find(p.bytes.begin(), p.bytes.end(), '\n');
      if (lf != p.bytes.end()) {
        line.assign(p.bytes.begin(), lf + 1);
        break;
      }
      if (p.ec) co_return IsEOFCode(p.ec) ? make_error_code(NetErrc::unexpected_eof) : p.ec;
      if (p.bytes.size() >= 4096) co_return make_error_code(std::errc::bad_message);
      want = std::max(p.bytes.size() + 1, r_.Buffered());
    }
    (void)co_await r_.Discard(static_cast<int64_t>(line.size()));
    std::string_view t = TrimCRLF(line);
    if (left_ == 0 && done_) {
      // Trailer lines, up to the empty one.
      if (t.empty()) co_return make_error_code(NetErrc::eof);
      if (lines > 100) co_return make_error_code(std::errc::bad_message);
      continue;
    }
    auto semi = t.find(';');
    std::string_view hex = utils::TrimSpace(t.substr(0, semi));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
    if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size() || n > (uint64_t{1} << 62)) {
      co_return make_error_code(std::errc::bad_message);
    }
    if (n == 0) {
      done_ = true;
      continue;
    }
    left_ = n;
    co_return std::error_code{};
  }
}

asio::awaitable<net::IoResult> RequestBody::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{0, {}};
  switch (kind_) {
    case Kind::kToEnd:
      co_return co_await r_.Read(b);
    case Kind::kLength: {
      if (left_ == 0) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      auto want = static_cast<size_t>(std::min<uint64_t>(left_, b.size()));
      auto r = co_await r_.Read(b.first(want));
      left_ -= r.n;
      if (r.ec && IsEOFCode(r.ec) && left_ > 0) r.ec = make_error_code(NetErrc::unexpected_eof);
      if (r.n > 0) r.ec.clear();
      co_return r;
    }
    case Kind::kChunked: {
      if (done_ && left_ == 0) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (left_ == 0) {
        if (auto ec = co_await NextChunk(); ec) {
          co_return net::IoResult{0, ec};
        }
      }
      auto want = static_cast<size_t>(std::min<uint64_t>(left_, b.size()));
      auto r = co_await r_.Read(b.first(want));
      left_ -= r.n;
      if (r.n > 0) r.ec.clear();
      if (r.ec && IsEOFCode(r.ec)) r.ec = make_error_code(NetErrc::unexpected_eof);
      co_return r;
    }
  }
  co_return net::IoResult{0, make_error_code(NetErrc::eof)};
}

asio::awaitable<Result<std::vector<uint8_t>>> ReadBodyLimited(RequestBody& b, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> tmp(16384);
  while (out.size() < limit) {
    size_t want = std::min(tmp.size(), limit - out.size());
    auto r = co_await b.Read(std::span<uint8_t>(tmp.data(), want));
    out.insert(out.end(), tmp.begin(), tmp.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.ec) {
      if (IsEOFCode(r.ec) && r.ec != make_error_code(NetErrc::unexpected_eof)) break;
      co_return Error(r.ec);
    }
  }
  co_return out;
}

// --- query values ---

Result<uint64_t> ParseUploadSequence(std::string_view target) {
  auto t = ParseTarget(target);
  if (!t) return Error::New("missing upload sequence");
  std::string q = t->Query("seq");
  std::string_view v = utils::TrimSpace(q);
  if (v.empty()) return Error::New("missing upload sequence");
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0) return Error::New("invalid upload sequence");
  return n;
}

Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view target) {
  auto t = ParseTarget(target);
  if (!t) return std::vector<uint8_t>{};
  std::string q = t->Query("ed");
  std::string_view v = utils::TrimSpace(q);
  if (v.empty()) return std::vector<uint8_t>{};
  if (v.find_first_of("\r\n") != std::string_view::npos) return Error::New("invalid early data");
  auto d = base64::Decode(v, base64::Alphabet::kURL, base64::Padding::kUnpadded);
  if (!d) return d.error();
  return std::vector<uint8_t>(d->begin(), d->end());
}

// --- the server ---

struct TunnelServer::Lease {
  std::shared_ptr<net::deadline::Signal> cancel = std::make_shared<net::deadline::Signal>();
  std::shared_ptr<net::deadline::Signal> done = std::make_shared<net::deadline::Signal>();
  std::once_flag stopOnce;
  net::ConnPtr rawConn;
  void Stop() {
    std::call_once(stopOnce, [this] {
      cancel->Fire();
      if (rawConn) rawConn->Close();
    });
  }
};

struct TunnelServer::Session {
  std::shared_ptr<net::deadline::PipeConn> conn;
  net::TimePoint lastActive;
  bool uplinkClosed = false, downlinkClosed = false;
  std::shared_ptr<net::deadline::Signal> closed = std::make_shared<net::deadline::Signal>();
  net::AsyncMutex uploadMu;
  uint64_t nextUploadSeq = 1;
  std::mutex pullMu;
  std::shared_ptr<Lease> pull;
  std::mutex downlinkMu;
  std::vector<uint8_t> pendingDownlink;
};

std::shared_ptr<TunnelServer> TunnelServer::New(TunnelServerOptions o) { return std::make_shared<TunnelServer>(std::move(o)); }

TunnelServer::TunnelServer(TunnelServerOptions o)
    : mode_(NormalizeTunnelMode(o.mode)),
      pathRoot_(NormalizePathRoot(o.pathRoot)),
      passThroughOnReject_(o.passThroughOnReject),
      auth_(TunnelAuth::New(o.authKey, o.authSkew)),
      pullReadTimeout_(o.pullReadTimeout > std::chrono::nanoseconds::zero() ? o.pullReadTimeout
                                                                            : std::chrono::seconds(10)),
      sessionTTL_(o.sessionTTL > std::chrono::nanoseconds::zero() ? o.sessionTTL : std::chrono::seconds(120)),
      earlyHandshake_(std::move(o.earlyHandshake)),
      maxSessions_(o.maxSessions),
      bodyTimeout_(o.bodyTimeout),
      intakeTimeout_(std::move(o.intakeTimeout)),
      now_(std::move(o.now)),
      wallNow_(std::move(o.wallNow)) {}

size_t TunnelServer::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool TunnelServer::PullHeldForTest(const std::string& token) const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    s = it->second;
  }
  std::lock_guard lk(s->pullMu);
  return s->pull != nullptr;
}

asio::awaitable<IntakeResult> TunnelServer::HandleConn(net::ConnPtr c) {
  if (!c) co_return IntakeResult{IntakeOutcome::kHandled, nullptr, Error::New("nil conn")};
  const std::chrono::nanoseconds intake = intakeTimeout_ ? intakeTimeout_() : kIntakeTimeout;
  c->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(intake));
  std::vector<uint8_t> first(4);
  size_t got = 0;
  while (got < 4) {
    auto r = co_await c->Read(std::span<uint8_t>(first.data() + got, 4 - got));
    got += r.n;
    if (r.ec) {
      c->SetReadDeadline(net::kNoDeadline);
      if (got == 0) co_return IntakeResult{IntakeOutcome::kHandled, nullptr, Error(r.ec)};
      first.resize(got);
      auto pb = std::make_shared<TunnelPreBufferedConn>(c, std::move(first), false);
      co_return IntakeResult{IntakeOutcome::kPassThrough, pb, {}};
    }
  }
  auto pb = std::make_shared<TunnelPreBufferedConn>(c, first, false);
  if (!LooksLikeHTTPRequestStart(first)) {
    c->SetReadDeadline(net::kNoDeadline);
    co_return IntakeResult{IntakeOutcome::kPassThrough, pb, {}};
  }
  net::BufReader br(pb, kIntakeBuffer);
  auto hr = co_await ReadHTTPHeader(br);
  c->SetReadDeadline(net::kNoDeadline);
  if (hr.err || !hr.header) {
    std::vector<uint8_t> replay;
    if (!std::equal(first.begin(), first.end(), hr.consumed.begin(),
                    hr.consumed.begin() + static_cast<ptrdiff_t>(std::min<size_t>(4, hr.consumed.size()))) ||
        hr.consumed.size() < 4) {
      replay = first;
    }
    replay.insert(replay.end(), hr.consumed.begin(), hr.consumed.end());
    replay.insert(replay.end(), hr.readAhead.begin(), hr.readAhead.end());
    auto back = std::make_shared<TunnelPreBufferedConn>(c, std::move(replay), false);
    co_return IntakeResult{IntakeOutcome::kPassThrough, back, {}};
  }
  const HTTPRequestHeader& h = *hr.header;
  std::string requested;
  if (auto it = h.headers.find("x-sudoku-tunnel"); it != h.headers.end()) requested = Lower(utils::TrimSpace(it->second));
  if (LooksLikeWebSocketUpgrade(h.headers)) requested = "ws";
  if (requested.empty()) {
    auto back = std::make_shared<TunnelPreBufferedConn>(c, Concat(hr.consumed, hr.readAhead), false);
    co_return IntakeResult{IntakeOutcome::kPassThrough, back, {}};
  }
  if (mode_ != "legacy") {
    if (requested == "poll" && (mode_ == "poll" || mode_ == "auto")) {
      co_return co_await handlePoll(c, h, std::move(hr.consumed), std::move(hr.readAhead));
    }
    if (requested == "stream" && (mode_ == "stream" || mode_ == "auto")) {
      co_return co_await handleStream(c, h, std::move(hr.consumed), std::move(hr.readAhead));
    }
    if (requested == "ws" && (mode_ == "ws" || mode_ == "auto")) {
      co_return co_await handleWS(c, h, std::move(hr.consumed), std::move(hr.readAhead));
    }
  }
  co_return co_await rejectOrReply(c, hr.consumed, hr.readAhead, 404, "not found");
}

asio::awaitable<IntakeResult> TunnelServer::answer(net::ConnPtr raw, int status, std::string_view text) {
  std::string resp = SimpleHTTPResponse(status, text);
  (void)co_await WriteAll(*raw, resp);
  raw->Close();
  co_return IntakeResult{IntakeOutcome::kHandled, nullptr, {}};
}

asio::awaitable<IntakeResult> TunnelServer::rejectOrReply(net::ConnPtr raw, const std::vector<uint8_t>& consumed,
                                                          const std::vector<uint8_t>& readAhead, int status,
                                                          std::string_view text) {
  if (passThroughOnReject_) {
    auto back = std::make_shared<TunnelPreBufferedConn>(raw, Concat(consumed, readAhead), true);
    co_return IntakeResult{IntakeOutcome::kPassThrough, back, {}};
  }
  co_return co_await answer(raw, status, text);
}

asio::awaitable<std::optional<IntakeResult>> TunnelServer::uploadControls(net::ConnPtr raw, const std::string& token,
                                                                          bool close, bool fin,
                                                                          const std::vector<uint8_t>& consumed,
                                                                          const std::vector<uint8_t>& readAhead) {
  if (close) {
    sessionClose(token);
    auto r = co_await answer(raw, 200, "");
    co_return r;
  }
  if (fin) {
    sessionHalfClose(token, Direction::kUplink);
    auto r = co_await answer(raw, 200, "");
    co_return r;
  }
  // An upload for no session goes to the fallback as it came.
  if (passThroughOnReject_ && !sessionHas(token)) {
    auto r = co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
    co_return r;
  }
  co_return std::nullopt;
}

asio::awaitable<IntakeResult> TunnelServer::handleStream(net::ConnPtr raw, const HTTPRequestHeader& h,
                                                         std::vector<uint8_t> consumed,
                                                         std::vector<uint8_t> readAhead) {
  auto t = ParseTarget(h.target);
  if (!t) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  auto [p, under] = StripPathRoot(pathRoot_, t->path);
  if (!under) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  if (!KnownPath(p)) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  std::string token = t->Query("token");
  std::string method(h.method);
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method == "POST") {
    if (!token.empty() && p == "/api/v1/upload") {
      if (auto r = co_await uploadControls(raw, token, t->Flag("close"), t->Flag("fin"), consumed, readAhead); r) {
        co_return std::move(*r);
      }
      auto body = RequestBody::New(raw, readAhead, h.headers);
      if (!body) co_return co_await answer(raw, 400, "bad request");
      auto seq = ParseUploadSequence(h.target);
      if (!seq) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
      co_return co_await streamPush(raw, token, *seq, *body);
    }
    co_return co_await singleRequestStream(raw, h.headers, std::move(readAhead));
  }
  if (method == "GET") {
    if (token.empty() && p == "/session") {
      auto ed = ParseEarlyDataQuery(h.target);
      if (!ed) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
      co_return co_await sessionAuthorize(raw, consumed, readAhead, std::move(*ed));
    }
    if (token.empty()) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
    if (p == "/stream") {
      if (passThroughOnReject_ && !sessionHas(token)) {
        co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
      }
      co_return co_await sessionPull(raw, token, false);
    }
  }
  co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
}

asio::awaitable<IntakeResult> TunnelServer::handlePoll(net::ConnPtr raw, const HTTPRequestHeader& h,
                                                       std::vector<uint8_t> consumed, std::vector<uint8_t> readAhead) {
  auto t = ParseTarget(h.target);
  if (!t) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  auto [p, under] = StripPathRoot(pathRoot_, t->path);
  if (!under) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  if (!KnownPath(p)) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  std::string token = t->Query("token");
  std::string method(h.method);
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method == "POST") {
    if (p != "/api/v1/upload") co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
    if (token.empty()) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "missing token");
    if (auto r = co_await uploadControls(raw, token, t->Flag("close"), t->Flag("fin"), consumed, readAhead); r) {
      co_return std::move(*r);
    }
    auto body = RequestBody::New(raw, readAhead, h.headers);
    if (!body) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
    auto seq = ParseUploadSequence(h.target);
    if (!seq) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
    co_return co_await pollPush(raw, token, *seq, *body);
  }
  if (method == "GET") {
    if (token.empty() && p == "/session") {
      auto ed = ParseEarlyDataQuery(h.target);
      if (!ed) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
      co_return co_await sessionAuthorize(raw, consumed, readAhead, std::move(*ed));
    }
    if (p == "/stream") {
      if (passThroughOnReject_ && !sessionHas(token)) {
        co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
      }
      co_return co_await sessionPull(raw, token, true);
    }
  }
  co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
}

asio::awaitable<IntakeResult> TunnelServer::handleWS(net::ConnPtr raw, const HTTPRequestHeader& h,
                                                     std::vector<uint8_t> consumed, std::vector<uint8_t> readAhead) {
  auto t = ParseTarget(h.target);
  if (!t) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  auto [p, under] = StripPathRoot(pathRoot_, t->path);
  if (!under || p != "/ws") co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  std::string method(utils::TrimSpace(h.method));
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method != "GET") co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  if (!LooksLikeWebSocketUpgrade(h.headers)) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  std::string token;
  if (auto it = h.headers.find("authorization"); it != h.headers.end()) token = it->second;
  if (token.empty()) token = t->Query("auth");
  if (!VerifyTunnelValue(auth_.get(), token, "ws", h.method, "/ws", wallNow())) {
    co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  }
  auto ed = ParseEarlyDataQuery(h.target);
  if (!ed) co_return co_await rejectOrReply(raw, consumed, readAhead, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prep;
  if (!ed->empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto pr = co_await earlyHandshake_->Prepare(*ed);
    if (!pr) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
    prep = std::move(*pr);
  }
  // The opening handshake of RFC 6455; a request it cannot answer is closed.
  std::string key, version;
  if (auto it = h.headers.find("sec-websocket-key"); it != h.headers.end()) key = it->second;
  if (auto it = h.headers.find("sec-websocket-version"); it != h.headers.end()) version = it->second;
  if (key.empty() || utils::TrimSpace(version) != "13") co_return co_await answer(raw, 400, "bad request");
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " +
                     net::GetWebSocketSecAccept(key) + "\r\n";
  if (prep && !prep->ResponsePayload.empty()) {
    resp += "X-Sudoku-Early: " +
            base64::Encode(std::span<const uint8_t>(prep->ResponsePayload), base64::Alphabet::kURL,
                           base64::Padding::kUnpadded) +
            "\r\n";
  }
  resp += "\r\n";
  if (auto ec = co_await WriteAll(*raw, resp); ec) {
    raw->Close();
    co_return IntakeResult{IntakeOutcome::kHandled, nullptr, {}};
  }
  // Frames sent right behind the request are read first.
  auto pb = std::make_shared<TunnelPreBufferedConn>(raw, std::move(readAhead), false);
  auto ws = std::make_shared<WSStreamConn>(pb, false);
  if (prep && prep->WrapConn) {
    auto w = prep->WrapConn(ws);
    if (!w) {
      ws->Close();
      co_return IntakeResult{IntakeOutcome::kHandled, nullptr, {}};
    }
    if (*w) co_return IntakeResult{IntakeOutcome::kTunnel, *w, {}};
  }
  co_return IntakeResult{IntakeOutcome::kTunnel, ws, {}};
}

asio::awaitable<IntakeResult> TunnelServer::singleRequestStream(net::ConnPtr raw, const Headers& h,
                                                                std::vector<uint8_t> readAhead) {
  if (auto ec = co_await WriteAll(*raw, kStreamResponseHeader); ec) {
    raw->Close();
    co_return IntakeResult{IntakeOutcome::kHandled, nullptr, Error(ec)};
  }
  auto body = RequestBody::New(raw, std::move(readAhead), h);
  if (!body) {
    raw->Close();
    co_return IntakeResult{IntakeOutcome::kHandled, nullptr, body.error()};
  }
  auto bc = std::make_shared<BodyConn>(raw, *body);
  co_return IntakeResult{IntakeOutcome::kTunnel, bc, {}};
}

asio::awaitable<IntakeResult> TunnelServer::sessionAuthorize(net::ConnPtr raw, const std::vector<uint8_t>& consumed,
                                                             const std::vector<uint8_t>& readAhead,
                                                             std::vector<uint8_t> early) {
  // Stream and poll authorize need no token: the table is bounded.
  if (Sessions() >= maxSessions_) co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
  std::array<uint8_t, 16> rnd{};
  utils::RandomBytes(rnd);
  std::string token = base64::Encode(std::span<const uint8_t>(rnd), base64::Alphabet::kURL, base64::Padding::kUnpadded);
  auto [tunnelEnd, sessionEnd] = net::deadline::HalfPipe(raw->GetExecutor());
  // The session outlives this request's connection but is the same
  // client's: it reports that connection's addresses.
  tunnelEnd->SetAddresses(raw->LocalAddr(), raw->RemoteAddr());
  net::ConnPtr tunnelConn = tunnelEnd;
  std::vector<uint8_t> reply;
  if (!early.empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto prep = co_await earlyHandshake_->Prepare(early);
    if (!prep) {
      tunnelEnd->Close();
      sessionEnd->Close();
      co_return co_await rejectOrReply(raw, consumed, readAhead, 404, "not found");
    }
    reply = prep->ResponsePayload;
    if (prep->WrapConn) {
      auto w = prep->WrapConn(tunnelEnd);
      if (!w) {
        tunnelEnd->Close();
        sessionEnd->Close();
        co_return co_await answer(raw, 500, "internal error");
      }
      if (*w) tunnelConn = *w;
    }
  }
  auto s = std::make_shared<Session>();
  s->conn = sessionEnd;
  s->lastActive = Now();
  {
    std::lock_guard lk(mu_);
    sessions_[token] = s;
  }
  asio::co_spawn(raw->GetExecutor(), reapLater(shared_from_this(), token), asio::detached);
  std::string resp = TokenHTTPResponse(token, reply);
  if (auto ec = co_await WriteAll(*raw, resp); ec) {
    sessionClose(token);
    raw->Close();
    co_return IntakeResult{IntakeOutcome::kHandled, nullptr, Error(ec)};
  }
  raw->Close();
  co_return IntakeResult{IntakeOutcome::kTunnel, tunnelConn, {}};
}

bool TunnelServer::sessionHas(const std::string& token) {
  std::lock_guard lk(mu_);
  return sessions_.contains(token);
}

std::shared_ptr<TunnelServer::Session> TunnelServer::sessionGet(const std::string& token) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return nullptr;
  it->second->lastActive = Now();
  return it->second;
}

bool TunnelServer::sessionTouch(const std::string& token, const std::shared_ptr<Session>& s) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second != s) return false;
  s->lastActive = Now();
  return true;
}

void TunnelServer::sessionClose(const std::string& token) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->closed->Fire();
  std::shared_ptr<Lease> l;
  {
    std::lock_guard lk(s->pullMu);
    l = s->pull;
  }
  if (l) l->Stop();
  s->conn->Close();
}

void TunnelServer::CloseSessions() {
  std::vector<std::string> tokens;
  {
    std::lock_guard lk(mu_);
    for (const auto& [token, s] : sessions_) tokens.push_back(token);
  }
  for (const auto& t : tokens) sessionClose(t);
}

void TunnelServer::sessionHalfClose(const std::string& token, Direction d) {
  std::shared_ptr<Session> s;
  bool halfClose = false, removed = false;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return;
    s = it->second;
    s->lastActive = Now();
    if (d == Direction::kUplink) {
      if (!s->uplinkClosed) {
        s->uplinkClosed = true;
        halfClose = true;
      }
    } else {
      s->downlinkClosed = true;
    }
    if (s->uplinkClosed && s->downlinkClosed) {
      sessions_.erase(it);
      removed = true;
    }
  }
  if (removed) s->closed->Fire();
  if (halfClose) TryCloseWrite(*s->conn);
  if (removed) s->conn->Close();
}

asio::awaitable<void> TunnelServer::reapLater(std::shared_ptr<TunnelServer> self, std::string token) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(self->mu_);
    auto it = self->sessions_.find(token);
    if (it == self->sessions_.end()) co_return;
    s = it->second;
  }
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<net::Waker>(ex);
  auto wait = std::chrono::duration_cast<net::Clock::duration>(self->sessionTTL_);
  for (;;) {
    net::deadline::PipeDeadline timer;
    timer.Set(net::Clock::now() + wait);
    if (!s->closed->Subscribe(waker)) co_return;
    auto ec = co_await net::deadline::WaitOrSignal(waker, timer.Wait());
    s->closed->RemoveWaker(waker);
    if (ec || s->closed->Fired()) co_return;
    net::Clock::duration idle{};
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end() || it->second != s) co_return;
      idle = self->Now() - s->lastActive;
    }
    bool held = false;
    {
      std::lock_guard lk(s->pullMu);
      held = s->pull != nullptr;
    }
    std::shared_ptr<Lease> l;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->sessions_.find(token);
      if (it == self->sessions_.end() || it->second != s) co_return;
      auto ttl = std::chrono::duration_cast<net::Clock::duration>(self->sessionTTL_);
      if (idle < ttl || held) {
        auto next = ttl - idle;
        if (held && next < ttl) next = ttl;
        wait = std::max<net::Clock::duration>(next, kReaperMinWait);
        continue;
      }
      self->sessions_.erase(it);
    }
    {
      std::lock_guard lk(s->pullMu);
      l = s->pull;
    }
    if (l) l->Stop();
    s->conn->Close();
    co_return;
  }
}

asio::awaitable<Error> TunnelServer::writeSessionUpload(const std::string& token, std::shared_ptr<Session> s,
                                                        uint64_t seq, std::span<const uint8_t> bytes) {
  if (auto ec = co_await s->uploadMu.Lock(); ec) co_return Error(ec);
  net::AsyncLockGuard unlock(s->uploadMu);
  if (!sessionTouch(token, s)) co_return Error(NetErrc::closed);
  if (seq < s->nextUploadSeq) co_return Error();
  if (seq > s->nextUploadSeq) co_return ErrSequenceGap();
  if (!bytes.empty()) {
    s->conn->SetWriteDeadline(net::Clock::now() + kUploadWriteTimeout);
    auto r = co_await s->conn->Write(bytes);
    s->conn->SetWriteDeadline(net::kNoDeadline);
    if (r.ec) co_return Error(r.ec);
  }
  ++s->nextUploadSeq;
  co_return Error();
}

asio::awaitable<IntakeResult> TunnelServer::storeUpload(net::ConnPtr raw, const std::string& token,
                                                        std::shared_ptr<Session> s, uint64_t seq,
                                                        std::span<const uint8_t> bytes) {
  auto err = co_await writeSessionUpload(token, s, seq, bytes);
  if (err) {
    // A gap leaves the session for the client to resend in order.
    if (!err.Is(ErrSequenceGap())) sessionClose(token);
    co_return co_await writeUploadResult(raw, err);
  }
  co_return co_await answer(raw, 200, "");
}

asio::awaitable<IntakeResult> TunnelServer::writeUploadResult(net::ConnPtr raw, const Error& err) {
  if (err.Is(ErrSequenceGap())) co_return co_await answer(raw, 409, "sequence gap");
  co_return co_await answer(raw, 410, "gone");
}

asio::awaitable<IntakeResult> TunnelServer::streamPush(net::ConnPtr raw, std::string token, uint64_t seq,
                                                       std::shared_ptr<RequestBody> body) {
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(raw, 403, "forbidden");
  // The body must arrive in time: a trickling upload holds no task for ever.
  raw->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(bodyTimeout_));
  auto data = co_await ReadBodyLimited(*body, kStreamUploadLimit + 1);
  raw->SetReadDeadline(net::kNoDeadline);
  if (!data) co_return co_await answer(raw, 400, "bad request");
  if (data->size() > kStreamUploadLimit) co_return co_await answer(raw, 413, "too large");
  co_return co_await storeUpload(raw, token, s, seq, *data);
}

asio::awaitable<IntakeResult> TunnelServer::pollPush(net::ConnPtr raw, std::string token, uint64_t seq,
                                                     std::shared_ptr<RequestBody> body) {
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(raw, 403, "forbidden");
  raw->SetReadDeadline(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(bodyTimeout_));
  auto data = co_await ReadBodyLimited(*body, kPollUploadLimit);
  raw->SetReadDeadline(net::kNoDeadline);
  if (!data) co_return co_await answer(raw, 400, "bad request");
  std::vector<uint8_t> joined;
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  bool bad = false;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    line = utils::TrimSpace(line);
    if (line.empty()) continue;
    auto d = base64::Decode(line, base64::Alphabet::kStd, base64::Padding::kPadded);
    if (!d) {
      bad = true;
      break;
    }
    joined.insert(joined.end(), d->begin(), d->end());
  }
  if (bad) co_return co_await answer(raw, 400, "bad request");
  co_return co_await storeUpload(raw, token, s, seq, joined);
}

asio::awaitable<std::shared_ptr<TunnelServer::Lease>> TunnelServer::beginSessionPull(const std::string& token,
                                                                                      std::shared_ptr<Session> s,
                                                                                      net::ConnPtr raw) {
  while (sessionTouch(token, s)) {
    std::shared_ptr<Lease> old;
    {
      std::lock_guard lk(s->pullMu);
      if (!s->pull) {
        auto l = std::make_shared<Lease>();
        l->rawConn = raw;
        s->pull = l;
        co_return l;
      }
      old = s->pull;
      old->Stop();
    }
    // Wake the old pull's read at once, then wait for it to end.
    s->conn->SetReadDeadline(net::Clock::now());
    auto waker = std::make_shared<net::Waker>(co_await asio::this_coro::executor);
    if (auto ec = co_await net::deadline::WaitOrSignal(waker, old->done); ec) co_return nullptr;
  }
  co_return nullptr;
}

void TunnelServer::endSessionPull(const std::shared_ptr<Session>& s, const std::shared_ptr<Lease>& l) {
  {
    std::lock_guard lk(s->pullMu);
    if (s->pull == l) s->pull.reset();
  }
  l->done->Fire();
}

asio::awaitable<IntakeResult> TunnelServer::sessionPull(net::ConnPtr raw, std::string token, bool poll) {
  auto s = sessionGet(token);
  if (!s) co_return co_await answer(raw, 403, "forbidden");
  auto lease = co_await beginSessionPull(token, s, raw);
  if (!lease) co_return co_await answer(raw, 403, "forbidden");
  if (auto ec = co_await WriteAll(*raw, kPullResponseHeader); ec) {
    raw->Close();
    endSessionPull(s, lease);
    co_return IntakeResult{IntakeOutcome::kHandled, nullptr, Error(ec)};
  }
  bool eof = false;
  std::vector<uint8_t> rbuf(kDownlinkBlock);
  auto pullWait = std::chrono::duration_cast<net::Clock::duration>(pullReadTimeout_);
  std::optional<net::TimePoint> armed;
  for (;;) {
    if (lease->cancel->Fired()) break;
    std::vector<uint8_t> pending;
    {
      std::lock_guard lk(s->downlinkMu);
      pending = s->pendingDownlink;
    }
    std::error_code rerr;
    if (pending.empty()) {
      // Moving the deadline costs a timer on another thread: it moves only
      // once a tenth of the wait has gone by, so a busy pull may end up to
      // that much early (the client asks again at once).
      const auto now = net::Clock::now();
      if (!armed || now + pullWait - *armed > pullWait / 10) {
        armed = now + pullWait;
        s->conn->SetReadDeadline(*armed);
      }
      // A newer pull stops this one, then moves the deadline to now: seen
      // here or by the read, whichever comes first.
      if (lease->cancel->Fired()) break;
      auto r = co_await s->conn->Read(rbuf);
      if (r.n > 0) {
        std::lock_guard lk(s->downlinkMu);
        if (s->pendingDownlink.empty()) s->pendingDownlink.assign(rbuf.begin(), rbuf.begin() + static_cast<ptrdiff_t>(r.n));
        pending = s->pendingDownlink;
      }
      rerr = r.ec;
    }
    if (!pending.empty()) {
      if (!sessionTouch(token, s)) break;
      raw->SetWriteDeadline(net::Clock::now() + pullWait);
      std::string out;
      if (poll) {
        // The line and its line break as two chunks, encoded in place.
        const size_t len = (pending.size() + 2) / 3 * 4;
        out = fmt::format("{:x}\r\n", len);
        out.reserve(out.size() + len + 9);
        base64::EncodeAppend(out, std::string_view(reinterpret_cast<const char*>(pending.data()), pending.size()),
                             base64::Alphabet::kStd, base64::Padding::kPadded);
        out += "\r\n1\r\n\n\r\n";
      } else {
        out = Chunk(pending);
      }
      auto ec = co_await WriteAll(*raw, out);
      if (ec) break;
      raw->SetWriteDeadline(net::kNoDeadline);
      {
        std::lock_guard lk(s->downlinkMu);
        size_t n = pending.size();
        if (n >= s->pendingDownlink.size()) {
          s->pendingDownlink.clear();
          s->pendingDownlink.shrink_to_fit();
        } else {
          s->pendingDownlink.erase(s->pendingDownlink.begin(), s->pendingDownlink.begin() + static_cast<ptrdiff_t>(n));
        }
      }
    }
    if (rerr) {
      if (IsTimeoutCode(rerr)) {
        if (lease->cancel->Fired() || !poll) break;
        if (auto ec = co_await WriteAll(*raw, "1\r\n\n\r\n"); !ec) sessionTouch(token, s);
        break;
      }
      if (IsEOFCode(rerr)) {
        eof = true;
        sessionHalfClose(token, Direction::kDownlink);
        break;
      }
      sessionClose(token);
      break;
    }
  }
  std::string tail = "0\r\n";
  if (eof) tail += "X-Sudoku-Stream-EOF: 1\r\n";
  tail += "\r\n";
  raw->SetWriteDeadline(net::Clock::now() + pullWait);
  (void)co_await WriteAll(*raw, tail);
  raw->Close();
  endSessionPull(s, lease);
  co_return IntakeResult{IntakeOutcome::kHandled, nullptr, {}};
}

}  // namespace veltrane::sudoku::httpmask
