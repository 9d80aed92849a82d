#include "core/transport/shadowsocks/method/method.h"

#include "core/common/net/packet/wrapper.h"
#include "core/common/net/sync.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace veltrane::transport::shadowsocks::method {
namespace {

enum class Kind { kClassic, k2022 };

// The table of method names, matched exactly.
const std::map<std::string, Kind, std::less<>>& Methods() {
  static const std::map<std::string, Kind, std::less<>> m = [] {
    std::map<std::string, Kind, std::less<>> t;
    for (const char* n : {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                          "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
                          "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv",
                          "deoxys-ii-256-128", "aegis-128l", "aegis-256", "ascon128", "ascon128a", "lea-128-gcm",
                          "lea-192-gcm", "lea-256-gcm", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                          "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20",
                          "rabbit128-poly1305", "aez-384"})
      t[n] = Kind::kClassic;
    for (const char* n : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
                          "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"})
      t[n] = Kind::k2022;
    return t;
  }();
  return m;
}

Result<Kind> KindOf(std::string_view name) {
  auto k = Methods().find(name);
  if (k == Methods().end()) return Error::New("unknown method: " + std::string(name));
  return k->second;
}

// AEAD methods beyond the engine's own cipher table: the same framing and
// password-to-key derivation.
struct ExtraAead {
  std::string_view name;
  size_t keySize;
  Result<shadowaead::CipherPtr> (*make)(std::span<const uint8_t>);
};
constexpr ExtraAead kExtraAeads[] = {
    {"aes-128-gcm-siv", 16, shadowaead::AESGCMSIV},
    {"aes-256-gcm-siv", 32, shadowaead::AESGCMSIV},
    {"deoxys-ii-256-128", 32, shadowaead::DeoxysII256128},
    {"aegis-128l", 16, shadowaead::AEGIS128L},
    {"aegis-256", 32, shadowaead::AEGIS256},
    {"ascon128", 16, shadowaead::Ascon128},
    {"ascon128a", 16, shadowaead::Ascon128a},
    {"lea-128-gcm", 16, shadowaead::LEAGCM},
    {"lea-192-gcm", 24, shadowaead::LEAGCM},
    {"lea-256-gcm", 32, shadowaead::LEAGCM},
    {"rabbit128-poly1305", 16, shadowaead::Rabbit128Poly1305},
    {"aez-384", 48, shadowaead::AEZ384},
};

Result<core::CipherPtr> ClassicCipher(std::string_view name, std::string_view password) {
  if (name == "none") return core::CipherPtr(std::make_shared<core::DummyCipher>());
  for (const auto& e : kExtraAeads) {
    if (e.name != name) continue;
    auto key = core::Kdf(password, e.keySize);
    auto c = e.make(key);
    if (!c) return c.error();
    return core::CipherPtr(std::make_shared<core::AeadCipher>(std::move(*c), std::move(key)));
  }
  return core::PickCipher(name, {}, password);
}


// The request header goes out with the first write, or alone before the
// first read when reading comes first.
class EarlyConn final : public net::WrapperConn {
 public:
  EarlyConn(net::ConnPtr c, socks5::Addr header) : net::WrapperConn(std::move(c)), header_(std::move(header)) {}

  // The header sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    if (!sent_.load(std::memory_order_acquire)) {
      co_await mu_.Lock();
      net::AsyncLockGuard g(mu_);
      if (!sent_.load(std::memory_order_acquire)) {
        std::vector<uint8_t> first(header_);
        first.insert(first.end(), b.begin(), b.end());
        auto r = co_await conn_->Write(first);
        if (!r.ec) sent_.store(true, std::memory_order_release);
        size_t n = r.n > header_.size() ? r.n - header_.size() : 0;
        co_return net::IoResult{r.ec ? n : b.size(), r.ec};
      }
    }
    co_return co_await conn_->Write(b);
  }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    if (!sent_.load(std::memory_order_acquire)) {
      co_await mu_.Lock();
      net::AsyncLockGuard g(mu_);
      if (!sent_.load(std::memory_order_acquire)) {
        auto r = co_await conn_->Write(header_);
        if (r.ec) co_return net::IoResult{0, r.ec};
        sent_.store(true, std::memory_order_release);
      }
    }
    co_return co_await conn_->Read(b);
  }

  std::optional<bool> NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }

 private:
  socks5::Addr header_;
  std::atomic<bool> sent_{false};
  net::AsyncMutex mu_;
};

net::Address SocksToAddress(socks5::AddrView a) {
  net::Address u = socks5::UDPAddr(a);
  if (u.IsValid()) return u;
  return net::Address::ParseSocks(socks5::String(a));
}

// The client's datagrams: the destination's SOCKS address in front of each.
class ClientPacketConn final : public net::packet::WrapperPacketConn {
 public:
  ClientPacketConn(net::PacketConnPtr c, net::Address server)
      : WrapperPacketConn(std::move(c)), server_(std::move(server)) {}

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) co_return std::make_error_code(std::errc::invalid_argument);
    auto frame = buf::Buffer::NewSize(addr.size() + b.size());
    frame.Write(addr);
    frame.Write(b);
    co_return co_await conn_->WriteTo(frame.Bytes(), server_);
  }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      auto r = co_await conn_->ReadFrom(b);
      if (r.ec) co_return r;
      // Anybody who can reach the socket could send datagrams.
      if (!FromServer(r.from)) continue;
      auto addr = socks5::SplitAddr(b.first(r.n));
      if (addr.empty()) co_return net::PacketResult{0, r.from, make_error_code(NetErrc::short_buffer)};
      net::Address from = SocksToAddress(addr);
      size_t hl = addr.size(), n = r.n - hl;
      std::memmove(b.data(), b.data() + hl, n);
      co_return net::PacketResult{n, from, {}};
    }
  }

 private:
  bool FromServer(const net::Address& from) const {
    return from.Port() == server_.Port() && from.IP().Unmap() == server_.IP().Unmap();
  }
  net::Address server_;
};

// The 2022 methods stamp their headers with the engine's clock unless told
// otherwise.
TimeFunc EngineClock(TimeFunc now) {
  if (!now) now = [] { return ca::Now(); };
  return now;
}

class Method2022 final : public Method {
 public:
  Method2022(std::string name, ss2022::CipherPtr cipher) : Method(std::move(name)), cipher_(std::move(cipher)) {}

  asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c, socks5::AddrView dest) const override {
    auto s = std::make_shared<ss2022::ClientConn>(std::move(c), cipher_, socks5::Addr(dest.begin(), dest.end()));
    if (auto ec = co_await s->WriteHeader()) co_return Error(ec);
    co_return net::ConnPtr(s);
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, socks5::Addr dest) const override {
    return std::make_shared<ss2022::ClientConn>(std::move(c), cipher_, std::move(dest));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr c, net::Address server) const override {
    return std::make_shared<ss2022::ClientPacketConn>(std::move(c), cipher_, std::move(server));
  }

 private:
  ss2022::CipherPtr cipher_;
};

class ClassicMethod final : public Method {
 public:
  ClassicMethod(std::string name, core::CipherPtr cipher) : Method(std::move(name)), cipher_(std::move(cipher)) {}

  asio::awaitable<Result<net::ConnPtr>> DialConn(net::ConnPtr c, socks5::AddrView dest) const override {
    auto s = cipher_->StreamConn(std::move(c));
    auto r = co_await s->Write(dest);
    if (r.ec) co_return Error(r.ec);
    co_return s;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, socks5::Addr dest) const override {
    return std::make_shared<EarlyConn>(cipher_->StreamConn(std::move(c)), std::move(dest));
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr c, net::Address server) const override {
    return std::make_shared<ClientPacketConn>(cipher_->PacketConn(std::move(c)), std::move(server));
  }

 private:
  core::CipherPtr cipher_;
};

// One client's datagram session on the server.
struct Session {
  net::PacketConnPtr out;
  std::atomic<int64_t> last{0};
  std::unique_ptr<asio::steady_timer> idle;
};

struct SessionTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
};

// A socket that was closed, as against one datagram that failed.
bool Ended(const std::error_code& ec) {
  return ec == make_error_code(NetErrc::closed) || ec == std::errc::operation_canceled ||
         ec == std::errc::bad_file_descriptor;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now().time_since_epoch()).count();
}

}  // namespace

const Error ErrNotAvailable = Error::New("not available in this build");
const Error ErrNotAuthenticated = Error::New("first flight not authenticated");
const Error ErrReplayed = Error::New("first flight replayed");
const Error ErrBadRequest = Error::New("bad request");

Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now) {
  auto kind = KindOf(name);
  if (!kind) return kind.error();
  if (*kind == Kind::k2022) {
    auto c = ss2022::Cipher::NewClient(name, password, EngineClock(std::move(now)));
    if (!c) return c.error();
    return MethodPtr(std::make_shared<Method2022>(std::string(name), std::move(*c)));
  }
  auto c = ClassicCipher(name, password);
  if (!c) return c.error();
  return MethodPtr(std::make_shared<ClassicMethod>(std::string(name), std::move(*c)));
}

Result<std::shared_ptr<Service>> Service::New(std::string_view name, std::string_view password,
                                              std::shared_ptr<Handler> handler, TimeFunc now) {
  auto kind = KindOf(name);
  if (!kind) return kind.error();
  if (*kind == Kind::k2022) {
    auto c = ss2022::Cipher::New(name, password, EngineClock(std::move(now)));
    if (!c) return c.error();
    return std::shared_ptr<Service>(new Service(std::move(*c), std::move(handler)));
  }
  auto c = ClassicCipher(name, password);
  if (!c) return c.error();
  return std::shared_ptr<Service>(new Service(std::move(*c), std::move(handler)));
}

Result<std::shared_ptr<Service>> Service::NewWithUsers(std::string_view name, std::string_view password,
                                                       const std::vector<std::string>& users,
                                                       std::shared_ptr<Handler> handler, TimeFunc now) {
  auto kind = KindOf(name);
  if (!kind) return kind.error();
  if (*kind != Kind::k2022) return Error::New("users by identity need a 2022 method, not " + std::string(name));
  auto c = ss2022::Cipher::NewWithUsers(name, password, users, EngineClock(std::move(now)));
  if (!c) return c.error();
  return std::shared_ptr<Service>(new Service(std::move(*c), std::move(handler)));
}

namespace {

// A name the address parser refuses ("a[b", empty) can't be dialled.
const Error ErrInvalidDestination = Error::New("invalid destination address");

// err with its text, also standing for kind.
Error Sorted(const Error& err, const Error& kind) { return Error::WithCauses(err.Message(), {err, kind}); }

// A classic header that did not read: under AEAD only a chunk that does not
// open is a wrong key; a stream cipher has nothing but the request to go by,
// so anything unreadable there counts as one.
Error SortClassic(const core::Cipher& cipher, const Error& err) {
  const bool unauthenticated = dynamic_cast<const core::StreamCipher*>(&cipher) != nullptr;
  if (err.Is(shadowaead::ErrOpen)) return Sorted(err, ErrNotAuthenticated);
  if (err.Is(make_error_code(socks5::ErrAddressNotSupported)) || err.Is(shadowaead::ErrChunkLengthZero) ||
      err.Is(ErrInvalidDestination))
    return Sorted(err, unauthenticated ? ErrNotAuthenticated : ErrBadRequest);
  return err;
}

Error Sort2022(const Error& err) {
  using ss2022::Errc;
  auto is = [&err](Errc e) { return err.Is(ss2022::make_error_code(e)); };
  if (is(Errc::salt_replayed)) return Sorted(err, ErrReplayed);
  // A header stamped out of time or of the server's type opened, but is
  // no login of a client now.
  if (is(Errc::open_failed) || is(Errc::unknown_user) || is(Errc::bad_timestamp) || is(Errc::bad_header_type))
    return Sorted(err, ErrNotAuthenticated);
  if (is(Errc::bad_header) || is(Errc::bad_padding)) return Sorted(err, ErrBadRequest);
  return err;
}

}  // namespace

asio::awaitable<Error> Service::NewConnection(net::ConnPtr c) {
  if (s2022_) co_return co_await newConnection2022(std::move(c));
  auto s = cipher_->StreamConn(c);
  auto dest = co_await socks5::ReadAddr0(*s);
  if (!dest) co_return SortClassic(*cipher_, dest.error());
  // UDP-over-TCP names go on like any other: the handler unwraps them.
  auto to = SocksToAddress(*dest);
  if (!to.IsValid()) co_return SortClassic(*cipher_, ErrInvalidDestination);
  co_await handler_->NewConnection(s, std::move(to));
  co_return Error{};
}

asio::awaitable<Error> Service::newConnection2022(net::ConnPtr c) {
  auto s = co_await ss2022::Accept(c, s2022_, *salts_);
  if (!s) co_return Sort2022(s.error());
  const auto& dest = (*s)->Destination();
  auto to = SocksToAddress(dest);
  if (!to.IsValid()) co_return Sorted(ErrInvalidDestination, ErrBadRequest);
  co_await handler_->NewConnection(*s, std::move(to));
  co_return Error{};
}

asio::awaitable<void> Service::ServePackets(net::PacketConnPtr udp) {
  if (s2022_) {
    co_await servePackets2022(std::move(udp));
    co_return;
  }
  auto pc = cipher_->PacketConn(udp);
  auto table = std::make_shared<SessionTable>();
  auto ex = pc->GetExecutor();
  const int64_t timeout = udpTimeout_.count();
  // Replies of one session back to its client, until its socket closes.
  auto replies = [](net::PacketConnPtr pc, std::shared_ptr<Session> s, net::Address client) -> asio::awaitable<void> {
    std::vector<uint8_t> b(65535);
    constexpr size_t kRoom = socks5::MaxAddrLen;
    for (;;) {
      auto r = co_await s->out->ReadFrom(std::span<uint8_t>(b).subspan(kRoom));
      if (r.ec) {
        if (Ended(r.ec)) co_return;
        continue;
      }
      s->last.store(NowMs(), std::memory_order_relaxed);
      socks5::Addr src = socks5::ParseAddrToSocksAddr(r.from);
      if (src.empty()) continue;
      uint8_t* start = b.data() + kRoom - src.size();
      std::memcpy(start, src.data(), src.size());
      co_await pc->WriteTo({start, src.size() + r.n}, client);
    }
  };
  // Closes a session once it has been idle for the timeout.
  auto reaper = [](std::shared_ptr<SessionTable> table, std::shared_ptr<Session> s, std::string key,
                   int64_t timeout) -> asio::awaitable<void> {
    for (;;) {
      int64_t left = timeout - (NowMs() - s->last.load(std::memory_order_relaxed));
      if (left <= 0) break;
      s->idle->expires_after(std::chrono::milliseconds(left));
      auto [ec] = co_await s->idle->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    {
      std::lock_guard lk(table->mu);
      auto it = table->sessions.find(key);
      if (it != table->sessions.end() && it->second == s) table->sessions.erase(it);
    }
    s->out->Close();
  };
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) {
      if (Ended(d.ec)) break;
      continue;  // a datagram that does not open is dropped
    }
    auto bytes = d.payload.Bytes();
    auto addr = socks5::SplitAddr(bytes);
    if (addr.empty()) continue;
    net::Address dest = SocksToAddress(addr);
    if (!dest.IsValid()) continue;
    std::string key = d.from.String();
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(table->mu);
      if (auto it = table->sessions.find(key); it != table->sessions.end()) s = it->second;
    }
    if (!s) {
      auto out = co_await handler_->NewPacketSession(d.from);
      if (!out) continue;
      s = std::make_shared<Session>();
      s->out = *out;
      s->idle = std::make_unique<asio::steady_timer>(ex);
      s->last.store(NowMs(), std::memory_order_relaxed);
      {
        std::lock_guard lk(table->mu);
        table->sessions[key] = s;
      }
      runtime::Spawn(ex, replies(pc, s, d.from), "ss-udp-replies");
      runtime::Spawn(ex, reaper(table, s, key, timeout), "ss-udp-reaper");
    }
    s->last.store(NowMs(), std::memory_order_relaxed);
    co_await s->out->WriteTo(bytes.subspan(addr.size()), dest);
  }
  std::map<std::string, std::shared_ptr<Session>> left;
  {
    std::lock_guard lk(table->mu);
    left.swap(table->sessions);
  }
  for (auto& [k, s] : left) {
    s->idle->cancel();
    s->out->Close();
  }
}

namespace {

// One client's 2022 datagram session, known by the client's session id.
struct Session2022 {
  ss2022::CipherPtr cipher;  // the service's, or the client's user's
  uint64_t clientID = 0;
  std::unique_ptr<crypto::SessionAead> openKey;  // the client's bodies (AES forms); the reading loop's
  ss2022::ReplayWindow window;                    // the reading loop's
  uint64_t serverID = 0;
  std::unique_ptr<crypto::SessionAead> sealKey;  // our replies (AES forms); the replies task's
  uint64_t nextPacket = 0;                        // the replies task's
  net::PacketConnPtr out;
  std::atomic<int64_t> last{0};
  std::unique_ptr<asio::steady_timer> idle;
  std::mutex addrMu;
  net::Address client;  // where the last packet came from: replies follow a client that moved
  net::Address Client() {
    std::lock_guard lk(addrMu);
    return client;
  }
};

struct SessionTable2022 {
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<Session2022>> sessions;
  std::shared_ptr<Session2022> Find(uint64_t id) {
    std::lock_guard lk(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }
};

}  // namespace

asio::awaitable<void> Service::servePackets2022(net::PacketConnPtr udp) {
  auto table = std::make_shared<SessionTable2022>();
  auto ex = udp->GetExecutor();
  const int64_t timeout = udpTimeout_.count();
  auto cipher = s2022_;
  // Replies of one session back to its client, until its socket closes.
  auto replies = [](net::PacketConnPtr udp, std::shared_ptr<Session2022> s) -> asio::awaitable<void> {
    std::vector<uint8_t> in(65535), out(65535 + 128 + socks5::MaxAddrLen);
    for (;;) {
      auto r = co_await s->out->ReadFrom(in);
      if (r.ec) {
        if (Ended(r.ec)) co_return;
        continue;
      }
      s->last.store(NowMs(), std::memory_order_relaxed);
      socks5::Addr src = socks5::ParseAddrToSocksAddr(r.from);
      if (src.empty()) continue;
      auto n = s->cipher->PackPacket(out, s->serverID, s->nextPacket++, s->clientID, src,
                                  std::span<const uint8_t>(in).first(r.n), 0, s->sealKey.get());
      if (!n) continue;
      co_await udp->WriteTo(std::span<const uint8_t>(out).first(*n), s->Client());
    }
  };
  auto reaper = [](std::shared_ptr<SessionTable2022> table, std::shared_ptr<Session2022> s,
                   int64_t timeout) -> asio::awaitable<void> {
    for (;;) {
      int64_t left = timeout - (NowMs() - s->last.load(std::memory_order_relaxed));
      if (left <= 0) break;
      s->idle->expires_after(std::chrono::milliseconds(left));
      auto [ec] = co_await s->idle->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    {
      std::lock_guard lk(table->mu);
      auto it = table->sessions.find(s->clientID);
      if (it != table->sessions.end() && it->second == s) table->sessions.erase(it);
    }
    s->out->Close();
  };
  for (;;) {
    auto d = co_await udp->WaitReadFrom();
    if (d.ec) {
      if (Ended(d.ec)) break;
      continue;
    }
    std::shared_ptr<Session2022> s;
    auto pk = cipher->OpenPacket(d.payload.Bytes(), false, [&](uint64_t id) -> crypto::SessionAead* {
      s = table->Find(id);
      return s ? s->openKey.get() : nullptr;
    });
    if (!pk) continue;  // a datagram that does not open is dropped
    if (!s) s = table->Find(pk->session);
    // A session id is one user's.
    if (s && pk->user && s->cipher != pk->user) continue;
    net::Address dest = SocksToAddress(pk->addr);
    if (!dest.IsValid()) continue;
    if (!s) {
      auto out = co_await handler_->NewPacketSession(d.from);
      if (!out) continue;
      s = std::make_shared<Session2022>();
      s->cipher = pk->user ? pk->user : cipher;
      s->clientID = pk->session;
      s->openKey = std::move(pk->key);
      uint8_t id[8];
      cipher->Rand(id);
      s->serverID = ss2022::LoadBE64(id);
      s->sealKey = s->cipher->SessionAead(id);
      s->out = *out;
      s->client = d.from;
      s->idle = std::make_unique<asio::steady_timer>(ex);
      s->last.store(NowMs(), std::memory_order_relaxed);
      {
        std::lock_guard lk(table->mu);
        table->sessions[s->clientID] = s;
      }
      runtime::Spawn(ex, replies(udp, s), "ss2022-udp-replies");
      runtime::Spawn(ex, reaper(table, s, timeout), "ss2022-udp-reaper");
    }
    if (!s->window.Accept(pk->packet)) continue;
    {
      std::lock_guard lk(s->addrMu);
      s->client = d.from;
    }
    s->last.store(NowMs(), std::memory_order_relaxed);
    co_await s->out->WriteTo(pk->payload, dest);
  }
  std::map<uint64_t, std::shared_ptr<Session2022>> left;
  {
    std::lock_guard lk(table->mu);
    left.swap(table->sessions);
  }
  for (auto& [k, s] : left) {
    s->idle->cancel();
    s->out->Close();
  }
}

}  // namespace veltrane::transport::shadowsocks::method
