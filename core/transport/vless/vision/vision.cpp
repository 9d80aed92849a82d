#include "core/transport/vless/vision/vision.h"

#include "core/component/tls/tlsconn.h"
#include "core/log/log.h"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <typeinfo>

namespace veltrane::transport::vless::vision {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vision"; }
  std::string message(int e) const override {
    switch (Errc(e)) {
      case Errc::unknown_uuid: return "XTLS Vision server responded unknown UUID";
      case Errc::unknown_command: return "XTLS Vision read unknown command";
      case Errc::not_tls13: return "XTLS Vision based on TLS 1.3 outer connection";
      case Errc::no_layer: return R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)";
    }
    return "vision: unknown error";
  }
};

constexpr uint8_t kAppData[3] = {0x17, 0x03, 0x03};
constexpr uint8_t kServerHandshake[3] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshake[2] = {0x16, 0x03};
constexpr uint8_t kTLS13Version[6] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

ptrdiff_t Find(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::search(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}

ptrdiff_t FindLast(std::span<const uint8_t> b, std::span<const uint8_t> pat) {
  auto it = std::find_end(b.begin(), b.end(), pat.begin(), pat.end());
  return it == b.end() ? -1 : it - b.begin();
}

size_t RandBelow(size_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// What the flow reads of the layer beneath it once the peer goes direct.
struct Layer {
  net::ConnPtr holder;  // keeps the layer alive
  std::function<size_t(std::span<uint8_t>)> readBuffered;
  std::function<std::span<const uint8_t>()> rawInput;
};

class VisionConn final : public net::Conn {
 public:
  VisionConn(net::ConnPtr conn, net::ConnPtr raw, Layer layer, const utils::UUID& id)
      : conn_(std::move(conn)), raw_(std::move(raw)), layer_(std::move(layer)), id_(id) {}

  asio::any_io_executor GetExecutor() const override { return conn_->GetExecutor(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (b.empty()) co_return net::IoResult{};
    // Steps that only consume framing deliver nothing; each reads or
    // changes state, so this ends.
    for (;;) {
      auto r = co_await step(b);
      if (r.n || r.ec) co_return r;
    }
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (!writeFilter_) co_return co_await writePath()->Write(b);
    if (auto ec = co_await framedWrite(b)) co_return net::IoResult{0, ec};
    co_return net::IoResult{b.size(), {}};
  }

  std::error_code Close() override {
    if (readDirect_.load() || writeDirect_.load()) return raw_->Close();
    return conn_->Close();
  }
  net::Address LocalAddr() const override { return conn_->LocalAddr(); }
  net::Address RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { conn_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { conn_->SetWriteDeadline(t); }
  bool HonoursDeadlines() const override { return conn_->HonoursDeadlines(); }

  std::optional<bool> NeedHandshake() const override { return !idSent_.load(); }
  net::ConnPtr Upstream() const override { return readDirect_.load() || writeDirect_.load() ? raw_ : conn_; }
  bool ReaderReplaceable() const override { return readDirect_.load(); }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool ReaderPossiblyReplaceable() const override { return readProcess_.load(); }

 private:
  net::Conn* readPath() { return readDirect_.load() ? raw_.get() : conn_.get(); }
  net::Conn* writePath() { return writeDirect_.load() ? raw_.get() : conn_.get(); }

  void filter(std::span<const uint8_t> b) {
    std::lock_guard lk(mu_);
    FilterTLS(state_, b);
  }

  FilterState snapshot() {
    std::lock_guard lk(mu_);
    return state_;
  }

  std::vector<uint8_t> frame(std::span<const uint8_t> content, uint8_t cmd, bool tlsRule) {
    const bool first = !idSent_.load();
    idSent_ = true;
    auto f = Frame(content, cmd, first ? &id_ : nullptr, PaddingLength(content.size(), tlsRule));
    log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", int(cmd), content.size(),
                 f.size() - content.size() - (first ? 21 : 5));
    return f;
  }

  asio::awaitable<std::error_code> framedWrite(std::span<const uint8_t> b) {
    if (b.empty()) {
      auto f = frame({}, kCommandContinue, true);
      co_return (co_await writePath()->Write(f)).ec;
    }
    filter(b);
    for (auto piece : Reshape(b)) {
      if (!writeFilter_) {
        if (auto r = co_await writePath()->Write(piece); r.ec) co_return r.ec;
        continue;
      }
      const FilterState s = snapshot();
      uint8_t cmd = kCommandContinue;
      if (s.isTLS && piece.size() > 6 && std::equal(piece.begin(), piece.begin() + 3, kAppData)) {
        cmd = s.enableXTLS ? kCommandDirect : kCommandEnd;
        writeFilter_ = false;
      } else if (!s.isTLS12orAbove && s.packetsToFilter <= 1) {
        cmd = kCommandEnd;
        writeFilter_ = false;
      }
      auto f = frame(piece, cmd, s.isTLS);
      if (auto r = co_await writePath()->Write(f); r.ec) co_return r.ec;
      if (cmd == kCommandDirect) {
        writeDirect_ = true;
        log::Debugln("XTLS Vision direct write start");
      }
    }
    co_return std::error_code{};
  }

  // The outer layer is drained: later reads are the raw socket's.
  void goDirect() {
    layer_ = Layer{};
    readProcess_ = false;
    readDirect_ = true;
    log::Debugln("XTLS Vision direct read start");
  }

  size_t deliverRemaining(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), remBuf_.size() - remOff_);
    std::memcpy(b.data(), remBuf_.data() + remOff_, n);
    remOff_ += n;
    if (remOff_ == remBuf_.size()) {
      remBuf_.clear();
      remBuf_.shrink_to_fit();
      remOff_ = 0;
    }
    return n;
  }

  asio::awaitable<net::IoResult> step(std::span<uint8_t> b) {
    if (remOff_ < remBuf_.size()) co_return net::IoResult{deliverRemaining(b), {}};
    if (remContent_ > 0) {
      const size_t want = std::min(remContent_, std::max(b.size(), size_t(8192)));
      if (b.size() >= want) {
        auto r = co_await readPath()->Read(b.first(want));
        remContent_ -= r.n;
        if (r.n) filter(b.first(r.n));
        co_return r;
      }
      remBuf_.resize(want);
      auto r = co_await readPath()->Read(remBuf_);
      remBuf_.resize(r.n);
      remContent_ -= r.n;
      if (r.n == 0) co_return net::IoResult{0, r.ec};
      filter(remBuf_);
      // The read's own failure shows on the next read.
      co_return net::IoResult{deliverRemaining(b), {}};
    }
    if (remPadding_ > 0) {
      uint8_t junk[1400];
      auto r = co_await readPath()->Read(std::span<uint8_t>(junk, std::min(remPadding_, sizeof junk)));
      remPadding_ -= r.n;
      co_return net::IoResult{0, remPadding_ > 0 ? r.ec : std::error_code{}};
    }
    if (readProcess_) {
      switch (lastCmd_) {
        case kCommandContinue: {
          const size_t want = readFilterUUID_ ? 21 : 5;
          while (hdrGot_ < want) {
            auto r = co_await readPath()->Read(std::span<uint8_t>(hdr_, want).subspan(hdrGot_));
            hdrGot_ += r.n;
            if (r.ec && hdrGot_ < want) co_return net::IoResult{0, r.ec};
          }
          hdrGot_ = 0;
          const uint8_t* h = hdr_;
          if (readFilterUUID_) {
            readFilterUUID_ = false;
            if (!std::equal(h, h + 16, id_.bytes.begin())) {
              utils::UUID got;
              std::memcpy(got.bytes.data(), h, 16);
              log::Errorln("XTLS Vision server responded unknown UUID: {}", got.String());
              co_return net::IoResult{0, make_error_code(Errc::unknown_uuid)};
            }
            h += 16;
          }
          lastCmd_ = h[0];
          remContent_ = BE16(h + 1);
          remPadding_ = BE16(h + 3);
          log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", int(lastCmd_), remContent_,
                       remPadding_);
          co_return net::IoResult{};
        }
        case kCommandEnd:
          readProcess_ = false;
          co_return net::IoResult{};
        case kCommandDirect: {
          const bool had = layer_.holder != nullptr;
          if (had) {
            if (size_t n = layer_.readBuffered(b)) co_return net::IoResult{n, {}};
            auto raw = layer_.rawInput();
            if (rawTaken_ < raw.size()) {
              // The outer layer's bytes not yet opened: inner records, raw.
              // However many it read ahead, they go out in order, and the
              // read that takes the last of them switches to the socket, so
              // a relay may bypass the flow from then on.
              const size_t n = std::min(b.size(), raw.size() - rawTaken_);
              std::memcpy(b.data(), raw.data() + rawTaken_, n);
              rawTaken_ += n;
              if (rawTaken_ == raw.size()) goDirect();
              co_return net::IoResult{n, {}};
            }
          }
          goDirect();
          if (had) co_return net::IoResult{};
          break;
        }
        default:
          log::Debugln("XTLS Vision read unknown command: {}", int(lastCmd_));
          co_return net::IoResult{0, make_error_code(Errc::unknown_command)};
      }
    }
    co_return co_await readPath()->Read(b);
  }

  net::ConnPtr conn_, raw_;
  Layer layer_;
  utils::UUID id_;

  std::mutex mu_;
  FilterState state_;

  // Read side.
  std::atomic<bool> readProcess_{true};
  std::atomic<bool> readDirect_{false};
  bool readFilterUUID_ = true;
  uint8_t lastCmd_ = kCommandContinue;
  size_t remContent_ = 0, remPadding_ = 0;
  std::vector<uint8_t> remBuf_;
  size_t remOff_ = 0;
  uint8_t hdr_[21] = {};
  size_t hdrGot_ = 0;
  size_t rawTaken_ = 0;

  // Write side.
  bool writeFilter_ = true;
  std::atomic<bool> writeDirect_{false};
  std::atomic<bool> idSent_{false};
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) noexcept { return {int(e), ErrorCategory()}; }

std::string_view CipherSuiteName(uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
  }
  return "";
}

void FilterTLS(FilterState& s, std::span<const uint8_t> b) {
  if (s.packetsToFilter <= 0) return;
  s.packetsToFilter--;
  ptrdiff_t p = Find(b, kServerHandshake);
  if (b.size() > 5 && p == 0) {
    s.isTLS = true;
    if (b[5] == 2) {  // ServerHello
      s.remainingServerHello = uint16_t(BE16(&b[3]) + 5);
      s.isTLS12orAbove = true;
      if (b.size() >= 79 && s.remainingServerHello >= 79) {
        const size_t sid = b[43];
        if (b.size() >= sid + 46) s.cipher = BE16(&b[sid + 44]);
      }
    }
  }
  if (p < 0) {
    p = Find(b, kClientHandshake);
    if (p >= 0 && size_t(p) + 5 < b.size() && b[size_t(p) + 5] == 1) s.isTLS = true;  // ClientHello
  }
  if (s.remainingServerHello > 0) {
    const size_t start = size_t(std::max<ptrdiff_t>(p, 0));
    size_t end = start + s.remainingServerHello;
    if (end > b.size()) {
      end = b.size();
      s.remainingServerHello = uint16_t(s.remainingServerHello - (end - start));
    } else {
      s.remainingServerHello = 0;
    }
    if (Find(b.subspan(start, end - start), kTLS13Version) >= 0) {
      const std::string_view name = CipherSuiteName(s.cipher);
      s.enableXTLS = !name.empty() && s.cipher != 0x1305;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}\uff0c CipherSuite={}", b.size(), name);
      s.packetsToFilter = 0;
      return;
    }
    if (s.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", b.size());
      s.packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", b.size(),
                 s.remainingServerHello);
  }
  if (s.packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

std::vector<std::span<const uint8_t>> Reshape(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  while (b.size() >= kMaxContent) {
    const ptrdiff_t at = FindLast(b, kAppData);
    const size_t cut = at >= 21 && at <= ptrdiff_t(kMaxContent) ? size_t(at) : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

size_t PaddingLength(size_t l, bool tlsRule) {
  if (l >= 900) return 0;
  if (tlsRule) return RandBelow(500) + 900 - l;
  return RandBelow(256);
}

std::vector<uint8_t> Frame(std::span<const uint8_t> content, uint8_t command, const utils::UUID* id, size_t padding) {
  std::vector<uint8_t> f;
  // Zero-filled: padding never carries stale memory.
  f.reserve((id ? 21 : 5) + content.size() + padding);
  if (id) f.insert(f.end(), id->bytes.begin(), id->bytes.end());
  f.push_back(command);
  f.push_back(uint8_t(content.size() >> 8));
  f.push_back(uint8_t(content.size()));
  f.push_back(uint8_t(padding >> 8));
  f.push_back(uint8_t(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0);
  return f;
}

Result<net::ConnPtr> NewConn(net::ConnPtr conn, net::ConnPtr transport, const utils::UUID& id) {
  Layer layer;
  net::ConnPtr raw;
  for (net::ConnPtr cur = transport; cur;) {
    if (auto t = std::dynamic_pointer_cast<tls::TLSConn>(cur)) {
      if (!t->HandshakeComplete()) {
        log::Warnln("vision: TLS connection not handshake complete: {}", "tls connection not handshake complete");
      } else if (t->State().Version != 0x0304) {
        return Error(make_error_code(Errc::not_tls13));
      }
      raw = t->NetConn() ? t->NetConn() : t->Upstream();
      tls::TLSConn* tp = t.get();
      layer.holder = cur;
      layer.readBuffered = [tp](std::span<uint8_t> b) { return tp->ReadBuffered(b); };
      layer.rawInput = [tp] { return tp->RawInput(); };
      break;
    }
    if (auto* o = dynamic_cast<OuterLayer*>(cur.get())) {
      raw = o->RawConn();
      layer.holder = cur;
      layer.readBuffered = [o](std::span<uint8_t> b) { return o->ReadBuffered(b); };
      layer.rawInput = [o] { return o->RawInput(); };
      break;
    }
    if (!cur->ReaderReplaceable()) break;
    net::ConnPtr next = cur->Upstream();
    if (!next) next = cur->NetConn();
    cur = std::move(next);
  }
  if (!raw) {
    std::string kind = "none";
    if (transport) {
      const auto& c = *transport;
      int status = 0;
      char* name = abi::__cxa_demangle(typeid(c).name(), nullptr, nullptr, &status);
      kind = status == 0 && name ? name : typeid(c).name();
      std::free(name);
    }
    log::Warnln("vision: not a valid supported TLS connection: {}", kind);
    return Error(make_error_code(Errc::no_layer));
  }
  return net::ConnPtr(std::make_shared<VisionConn>(std::move(conn), std::move(raw), std::move(layer), id));
}

}  // namespace veltrane::transport::vless::vision
