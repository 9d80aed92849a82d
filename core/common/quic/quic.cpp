#include "core/common/quic/quic.h"

#include "core/common/net/session_parts.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/try_write.h"
#include "core/common/quic/tls_engine.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

namespace veltrane::quic {

// --- error codes -------------------------------------------------------------

namespace {
class QuicCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quic"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::application_error: return "Application error";
      case Errc::application_no_error: return "Application error 0x0";
      case Errc::transport_error: return "transport error";
      case Errc::transport_no_error: return "NO_ERROR";
      case Errc::idle_timeout: return "timeout: no recent network activity";
      case Errc::handshake_timeout: return "timeout: handshake did not complete in time";
      case Errc::stateless_reset: return "received a stateless reset";
      case Errc::zero_rtt_rejected: return "0-RTT rejected";
      case Errc::version_negotiation: return "no compatible QUIC version found";
      case Errc::stream_reset: return "stream reset by the peer";
      case Errc::stream_stopped: return "stream stopped by the peer";
      case Errc::stream_canceled: return "stream canceled";
      case Errc::datagram_too_large: return "DATAGRAM frame too large";
      case Errc::datagrams_disabled: return "datagram support disabled";
      case Errc::local_close: return "connection closed";
      case Errc::handshake_failed: return "handshake failed";
    }
    return "quic error";
  }
};
}  // namespace

const std::error_category& Category() noexcept {
  static QuicCategory c;
  return c;
}
std::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), Category()}; }

bool VersionSupported(uint32_t v) { return ngtcp2_is_supported_version(v) != 0; }

bool IsRetryError(const Error& err) {
  return err.Is(Errc::application_no_error) || err.Is(Errc::idle_timeout) || err.Is(Errc::stateless_reset) ||
         err.Is(Errc::transport_no_error) || err.Is(Errc::zero_rtt_rejected);
}

std::chrono::milliseconds ReuseCheckWait(const Connection& c, std::optional<net::TimePoint> deadline) {
  using std::chrono::milliseconds;
  const auto rtt = std::chrono::duration_cast<milliseconds>(4 * c.Stats().smoothedRTT);
  auto wait = std::max(milliseconds(1000), rtt);
  if (!deadline) return wait;
  const auto half = std::chrono::duration_cast<milliseconds>(*deadline - net::Clock::now()) / 2;
  if (half < wait) wait = half;
  return wait.count() > 0 && wait >= rtt ? wait : milliseconds(0);
}

// --- caches ------------------------------------------------------------------

std::optional<SessionCache::Entry> SessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first != key) continue;
    auto e = it->second;
    auto item = std::move(*it);
    items_.erase(it);
    items_.push_back(std::move(item));
    return e;
  }
  return std::nullopt;
}

void SessionCache::Put(const std::string& key, Entry e) {
  std::lock_guard lk(mu_);
  std::erase_if(items_, [&](const auto& p) { return p.first == key; });
  items_.emplace_back(key, std::move(e));
  while (items_.size() > cap_) items_.erase(items_.begin());
}

void SessionCache::ForgetEarly(const std::string& key) {
  std::lock_guard lk(mu_);
  for (auto& [k, e] : items_)
    if (k == key) e.transportParams.clear();
}

std::optional<std::vector<uint8_t>> TokenStore::Pop(const std::string& server) {
  std::lock_guard lk(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->first != server || it->second.empty()) continue;
    auto t = std::move(it->second.back());
    it->second.pop_back();
    return t;
  }
  return std::nullopt;
}

void TokenStore::Put(const std::string& server, std::vector<uint8_t> token) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.first == server; });
  if (it == items_.end()) {
    items_.emplace_back(server, std::vector<std::vector<uint8_t>>{});
    it = std::prev(items_.end());
  } else {
    auto item = std::move(*it);
    items_.erase(it);
    items_.push_back(std::move(item));
    it = std::prev(items_.end());
  }
  it->second.push_back(std::move(token));
  if (it->second.size() > per_) it->second.erase(it->second.begin());
  while (items_.size() > servers_) items_.erase(items_.begin());
}

namespace {

using net::session_parts::ByteQueue;
using net::session_parts::ChunkPool;
using net::session_parts::Notifier;
using net::session_parts::On;

constexpr size_t kMaxPacket = 1452;
constexpr size_t kWriteBatch = 64;         // packets per write round
constexpr size_t kReadRoom = 512 * 1024;   // bytes one batched read may fill
constexpr size_t kSendLimit = 4 << 20;   // unacknowledged bytes a stream's writer may queue (a lost packet holds its credit for about two round trips)
constexpr size_t kDatagramQueue = 128;   // received datagrams kept for a slow reader
constexpr size_t kDatagramSendQueue = 512;  // datagrams waiting for congestion window
constexpr size_t kServerCIDLen = 16;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void Rand(uint8_t* p, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// Storage for the one operation a callback loop has pending at a time (a
// timer wait, a readiness wait, a post): each round's operation takes the
// block the last one gave back, so a busy connection allocates nothing per
// round. A larger or second operation goes to the heap.
class OpMemory {
 public:
  OpMemory() = default;
  OpMemory(const OpMemory&) = delete;
  OpMemory& operator=(const OpMemory&) = delete;
  void* Allocate(size_t n) {
    if (!used_ && n <= sizeof block_) {
      used_ = true;
      return block_;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    if (p == block_) {
      used_ = false;
    } else {
      ::operator delete(p);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char block_[256];
  bool used_ = false;
};

template <typename T>
struct OpAllocator {
  using value_type = T;
  explicit OpAllocator(OpMemory* m) : m(m) {}
  template <typename U>
  OpAllocator(const OpAllocator<U>& o) : m(o.m) {}  // NOLINT: rebinding, as allocators do
  T* allocate(size_t n) { return static_cast<T*>(m->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, size_t) { m->Deallocate(p); }
  template <typename U>
  bool operator==(const OpAllocator<U>& o) const {
    return m == o.m;
  }
  OpMemory* m;
};

// f bound to m's storage.
template <typename F>
auto WithMemory(OpMemory& m, F&& f) {
  return asio::bind_allocator(OpAllocator<void>(&m), std::forward<F>(f));
}

// Posts f to ex, straight to an io_context's executor when that is what ex
// holds: the type-erased executor would wrap f in one more allocation.
template <typename F>
void PostTo(const asio::any_io_executor& ex, F&& f) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    asio::post(*io, std::forward<F>(f));
  } else {
    asio::post(ex, std::forward<F>(f));
  }
}

// A batch reader over a plain UDP socket driven by callbacks: each batch
// read at once, an empty socket waited for with storage kept across
// waits. Owner supplies ReadStopped(), OnBatch(batch) and ReadFallback(),
// which hands the socket back to the coroutine that reads through
// UdpConn::ReadBatch (errors, a closed socket, its deadlines).
struct UdpReader {
  net::UdpConn* udp = nullptr;
  bool gro = false;
  net::PacketBatch batch{kReadRoom};
  OpMemory mem;

  // After a first ReadBatch, which set the socket up: whether the kernel
  // joins datagrams (UDP_GRO), so the reads split them as UdpConn would.
  void Adopt(net::UdpConn* u) {
    udp = u;
    int v = 0;
    socklen_t len = sizeof v;
    gro = ::getsockopt(u->NativeHandle(), SOL_UDP, UDP_GRO, &v, &len) != 0 || v != 0;
  }
};

template <typename Owner>
void PumpReads(std::shared_ptr<Owner> self) {
  UdpReader& r = self->reader_;
  for (;;) {
    if (self->ReadStopped()) return;
    r.batch.Clear();
    errno = 0;
    if (net::RecvSome(r.udp->NativeHandle(), r.batch, r.gro) > 0) {
      self->OnBatch(r.batch);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) break;
    auto& sock = r.udp->Socket();
    sock.async_wait(asio::socket_base::wait_read,
                    WithMemory(r.mem, [self = std::move(self)](const boost::system::error_code& ec) mutable {
                      if (ec) {
                        self->ReadFallback();
                      } else {
                        PumpReads(std::move(self));
                      }
                    }));
    return;
  }
  self->ReadFallback();
}
void RandCB(uint8_t* p, size_t n, const ngtcp2_rand_ctx*) { Rand(p, n); }

// Stateless-reset tokens are a keyed hash of the connection ID, so a
// server that lost a connection can still answer for it.
const std::array<uint8_t, 32>& ResetKey() {
  static const std::array<uint8_t, 32> k = [] {
    std::array<uint8_t, 32> a{};
    Rand(a.data(), a.size());
    return a;
  }();
  return k;
}
void ResetToken(const uint8_t* cid, size_t len, uint8_t* out) {
  uint8_t mac[32];
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, ResetKey().data(), ResetKey().size(), cid, len, mac);
  std::memcpy(out, mac, NGTCP2_STATELESS_RESET_TOKENLEN);
}

socklen_t ToSockaddr(const net::Address& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  const auto& ip = a.RawAddr().IP();
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.RawAddr().Port());
    auto b = ip.As4();
    std::memcpy(&s->sin_addr, b.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.RawAddr().Port());
  auto b = ip.As16();
  std::memcpy(&s->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

std::string CIDKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
std::string_view CIDView(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Looks connection IDs up by view: a server's are longer than a short
// string keeps inline, so a string per packet would cost an allocation.
struct CIDHash {
  using is_transparent = void;
  size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

// Bytes of a stream from the first unacknowledged one on, in chunks that
// never move: ngtcp2 keeps pointers into them until the peer acknowledges
// the bytes, and sends lost ones again from there. A chunk is either one of
// the connection's pool that written bytes are copied into, or a buffer a
// relay handed over whole (WriteBuffer), kept as it is with no copy.
class SendBuf {
 public:
  // Handed-over buffers below this are copied: a chunk each would cost more
  // than their bytes.
  static constexpr size_t kKeepBuffer = 4096;

  uint64_t Base() const { return base_; }
  uint64_t End() const { return end_; }
  void Append(ChunkPool& pool, std::span<const uint8_t> b) {
    end_ += b.size();
    while (!b.empty()) {
      if (chunks_.empty() || chunks_.back().Full()) chunks_.push_back(Chunk{pool.Take(), {}});
      auto& c = chunks_.back().v;
      size_t n = std::min(b.size(), c.capacity() - c.size());
      c.insert(c.end(), b.begin(), b.begin() + static_cast<long>(n));
      b = b.subspan(n);
    }
  }
  // Takes b's content as a chunk of its own.
  void Append(buf::Buffer b) {
    if (b.IsEmpty()) return;
    end_ += b.Len();
    chunks_.push_back(Chunk{{}, std::move(b)});
  }
  // Drops what the peer acknowledged up to offset upto.
  void Ack(ChunkPool& pool, uint64_t upto) {
    acked_ = std::max(acked_, upto);
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
      base_ += chunks_.front().size();
      if (chunks_.front().v.capacity()) pool.Give(std::move(chunks_.front().v));
      chunks_.pop_front();
      popped_++;
    }
  }
  uint64_t Unacked() const { return end_ - std::max(acked_, base_); }
  // Vectors over the bytes from offset from on. The walk starts at the
  // chunk the last call ended in, so a long queue costs nothing per packet.
  size_t Vecs(uint64_t from, ngtcp2_vec* v, size_t max) {
    if (cur_ < popped_ || from < cur_at_) {
      cur_ = popped_;
      cur_at_ = base_;
    }
    size_t i = static_cast<size_t>(cur_ - popped_);
    uint64_t at = cur_at_;
    // Never past the last chunk: it may still grow.
    while (i + 1 < chunks_.size() && at + chunks_[i].size() <= from) at += chunks_[i++].size();
    cur_ = popped_ + i;
    cur_at_ = at;
    size_t n = 0;
    for (; i < chunks_.size() && n < max; i++) {
      const auto& c = chunks_[i];
      size_t skip = from > at ? static_cast<size_t>(from - at) : 0;
      if (skip < c.size()) {
        v[n].base = const_cast<uint8_t*>(c.data() + skip);
        v[n].len = c.size() - skip;
        n++;
      }
      at += c.size();
    }
    return n;
  }

 private:
  struct Chunk {
    std::vector<uint8_t> v;  // a pool chunk, or empty for a handed-over buffer
    buf::Buffer b;
    const uint8_t* data() const { return v.capacity() ? v.data() : b.Bytes().data(); }
    size_t size() const { return v.capacity() ? v.size() : b.Len(); }
    // Whether no more bytes may be copied in.
    bool Full() const { return !v.capacity() || v.size() == v.capacity(); }
  };
  std::deque<Chunk> chunks_;
  uint64_t base_ = 0, acked_ = 0, end_ = 0;
  uint64_t popped_ = 0;            // chunks dropped from the front so far
  uint64_t cur_ = 0, cur_at_ = 0;  // the chunk (counted from the first ever) and offset the last walk ended at
};

// Datagrams waiting, in a ring whose slots keep their storage: a slot is
// filled by copying into it or by exchanging vectors with it, so a steady
// flow of datagrams allocates nothing.
class DatagramRing {
 public:
  size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }
  std::vector<uint8_t>& Front() { return slots_[head_]; }
  // The slot behind the last, grown into when all are taken.
  std::vector<uint8_t>& PushSlot() {
    if (count_ == slots_.size()) Grow();
    auto& s = slots_[(head_ + count_) & (slots_.size() - 1)];
    count_++;
    return s;
  }
  void Pop() {
    head_ = (head_ + 1) & (slots_.size() - 1);
    count_--;
  }

 private:
  void Grow() {
    std::vector<std::vector<uint8_t>> n(std::max<size_t>(8, slots_.size() * 2));
    for (size_t i = 0; i < count_; i++) n[i].swap(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(n);
    head_ = 0;
  }
  std::vector<std::vector<uint8_t>> slots_;  // a power of two of them
  size_t head_ = 0, count_ = 0;
};

struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex)
      : readable(ex), writable(ex), rd_timer(ex), wr_timer(ex) {}
  int64_t id = -1;
  bool bidi = true;
  bool local = true;
  Notifier readable, writable;
  ByteQueue recv;
  // The buffer of a reader waiting on an empty queue: data arriving then
  // goes straight into it (handed bytes so far), not through the queue.
  std::span<uint8_t> waiting;
  size_t handed = 0;
  bool remote_fin = false;
  bool read_cancelled = false;
  std::optional<uint64_t> reset_code, stop_code;
  SendBuf send;
  uint64_t sent = 0;  // absolute offset of the next byte to put in a packet
  bool fin_queued = false, fin_sent = false, write_cancelled = false, peer_stopped = false;
  bool in_sendable = false;
  bool blocked = false;
  bool closed = false;  // ngtcp2 forgot the stream
  net::TimePoint rd_deadline{}, wr_deadline{};
  asio::steady_timer rd_timer, wr_timer;

  bool HasPending() const {
    return !write_cancelled && !peer_stopped && !closed && (sent < send.End() || (fin_queued && !fin_sent));
  }
};
using StatePtr = std::shared_ptr<StreamState>;

class ListenerImpl;

class ConnImpl final : public Connection {
 public:
  ConnImpl(asio::any_io_executor ex, net::PacketConnPtr pc, bool client)
      : ex_(std::move(ex)),
        pc_(std::move(pc)),
        client_(client),
        handshake_(ex_),
        done_(ex_),
        accept_(ex_),
        accept_uni_(ex_),
        streams_avail_(ex_),
        dgram_ready_(ex_),
        rx_(ex_),
        timer_(ex_) {
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<ConnImpl*>(r->user_data)->conn_; };
    ref_.user_data = this;
  }
  ~ConnImpl() override {
    tls_.reset();
    if (conn_) ngtcp2_conn_del(conn_);
  }

  // --- set-up ----------------------------------------------------------------

  static ngtcp2_callbacks Callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = [](ngtcp2_conn* c, void* u) { return Of(u)->tls_->ClientInitial(c); };
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = [](ngtcp2_conn* c, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t len,
                             void* u) { return Of(u)->tls_->RecvCryptoData(c, level, data, len); };
    cb.handshake_completed = OnHandshakeCompleted;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = OnRecvStreamData;
    cb.acked_stream_data_offset = OnAckedStreamData;
    cb.stream_open = OnStreamOpen;
    cb.stream_close = OnStreamClose;
    cb.recv_stateless_reset = OnStatelessReset;
    cb.extend_max_local_streams_bidi = OnExtendStreams;
    cb.extend_max_local_streams_uni = OnExtendStreams;
    cb.rand = RandCB;
    cb.get_new_connection_id = OnNewCID;
    cb.remove_connection_id = OnRemoveCID;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = OnStreamReset;
    cb.extend_max_stream_data = OnExtendStreamData;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.recv_datagram = OnRecvDatagram;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.stream_stop_sending = OnStopSending;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_new_token = OnNewToken;
    cb.early_data_rejected = OnEarlyDataRejected;
    return cb;
  }

  void Settings(const Config& cfg, ngtcp2_settings& s, ngtcp2_transport_params& p) {
    ngtcp2_settings_default(&s);
    s.initial_ts = Now();
    size_t pkt = cfg.initialPacketSize == 0 ? 1280 : std::clamp<size_t>(cfg.initialPacketSize, 1200, kMaxPacket);
    initial_packet_size_ = pkt;
    if (cfg.disablePathMTUDiscovery) {
      // Every packet of the initial size.
      s.max_tx_udp_payload_size = pkt;
      s.no_tx_udp_payload_size_shaping = 1;
      s.no_pmtud = 1;
    } else {
      // The library's own sizing: 1200 bytes until its probes (PINGs
      // padded to 1232, 1406 and 1444 bytes, lost without harm on a
      // smaller path) prove more. Fewer, larger packets are what a bulk
      // transfer's cost follows.
      s.max_tx_udp_payload_size = kMaxPacket;
      s.no_tx_udp_payload_size_shaping = 0;
      s.no_pmtud = 0;
    }
    s.handshake_timeout = static_cast<ngtcp2_duration>(cfg.handshakeIdleTimeout.count()) * NGTCP2_MILLISECONDS;
    s.max_window = cfg.maxConnectionReceiveWindow;
    s.max_stream_window = cfg.maxStreamReceiveWindow;
    s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = cfg.initialStreamReceiveWindow;
    p.initial_max_stream_data_bidi_remote = cfg.initialStreamReceiveWindow;
    p.initial_max_stream_data_uni = cfg.initialStreamReceiveWindow;
    p.initial_max_data = cfg.initialConnectionReceiveWindow;
    p.initial_max_streams_bidi = cfg.maxIncomingStreams;
    p.initial_max_streams_uni = cfg.maxIncomingUniStreams;
    p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.maxIdleTimeout.count()) * NGTCP2_MILLISECONDS;
    p.active_connection_id_limit = 4;
    if (cfg.enableDatagrams) p.max_datagram_frame_size = 65535;
    keep_alive_ = cfg.keepAlivePeriod;
    cfg_ = cfg;
    versions_ = cfg.versions.empty() ? std::vector<uint32_t>{kVersion1} : cfg.versions;
    s.preferred_versions = versions_.data();
    s.preferred_versionslen = versions_.size();
    s.other_versions = versions_.data();
    s.other_versionslen = versions_.size();
  }

  void SetPath(const net::Address& local, const net::Address& remote) {
    local_ = local;
    remote_ = remote;
    ps_.path.local.addrlen = ToSockaddr(local, local_ss_);
    ps_.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_ss_);
    ps_.path.remote.addrlen = ToSockaddr(remote, remote_ss_);
    ps_.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_ss_);
    ps_.path.user_data = nullptr;
  }

  Error InitClient(const net::Address& remote, const TLSSettings& tls, const Config& cfg, const DialOptions& opt) {
    cid_len_ = std::clamp(opt.connIDLength, 0, 20);
    SetPath(pc_->LocalAddr(), remote);
    ngtcp2_cid dcid, scid;
    dcid.datalen = 16;
    Rand(dcid.data, dcid.datalen);
    scid.datalen = static_cast<size_t>(cid_len_);
    Rand(scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    Settings(cfg, s, p);
    token_key_ = remote.String();
    std::vector<uint8_t> token;
    if (cfg.tokenStore) {
      if (auto t = cfg.tokenStore->Pop(token_key_)) token = std::move(*t);
    }
    if (!token.empty()) {
      s.token.base = token.data();
      s.token.len = token.size();
    }
    auto cb = Callbacks(true);
    for (uint32_t v : versions_)
      if (!VersionSupported(v)) return Error::Format("quic: QUIC version {:#x} is not supported", v);
    int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &ps_.path, versions_.front(), &cb, &s, &p, nullptr, this);
    if (rv != 0) return Error::Format("quic: creating the connection: {}", ngtcp2_strerror(rv));
    session_cache_ = tls.sessionCache;
    session_key_ = tls.serverName + "|" + remote.String();
    std::optional<SessionCache::Entry> resume;
    if (session_cache_) resume = session_cache_->Get(session_key_);
    // 0-RTT only when asked for, allowed, and the server's parameters are
    // known; otherwise a resumption in 1-RTT.
    bool early = opt.early && cfg.allow0RTT && resume && resume->transportParams.size() == sizeof(ngtcp2_transport_params);
    TLSEngine& engine = tls.engine ? *tls.engine : CurrentTLSEngine();
    auto sess = engine.NewClient(tls, &ref_, resume ? &resume->tlsSession : nullptr, early);
    if (!sess) return sess.error();
    tls_ = std::move(*sess);
    tls_->Attach(conn_);
    if (early) {
      ngtcp2_transport_params tp;
      std::memcpy(&tp, resume->transportParams.data(), sizeof tp);
      ngtcp2_conn_set_early_remote_transport_params(conn_, &tp);
      early_ = true;
    }
    return {};
  }

  Error InitServer(ListenerImpl* l, const ngtcp2_pkt_hd& hd, const net::Address& local, const net::Address& remote,
                   TLSServerContext& tls, const Config& cfg) {
    listener_ = l;
    cid_len_ = kServerCIDLen;
    SetPath(local, remote);
    ngtcp2_cid scid;
    scid.datalen = kServerCIDLen;
    Rand(scid.data, scid.datalen);
    ngtcp2_settings s;
    ngtcp2_transport_params p;
    Settings(cfg, s, p);
    p.original_dcid = hd.dcid;
    p.stateless_reset_token_present = 1;
    ResetToken(scid.data, scid.datalen, p.stateless_reset_token);
    auto cb = Callbacks(false);
    int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps_.path, hd.version, &cb, &s, &p, nullptr, this);
    if (rv != 0) return Error::Format("quic: creating the connection: {}", ngtcp2_strerror(rv));
    auto sess = tls.NewSession(&ref_, cfg.allow0RTT);
    if (!sess) return sess.error();
    tls_ = std::move(*sess);
    tls_->Attach(conn_);
    cids_.push_back(CIDKey(scid.data, scid.datalen));
    cids_.push_back(CIDKey(hd.dcid.data, hd.dcid.datalen));
    return {};
  }

  void Start(bool own_reader) {
    auto self = std::static_pointer_cast<ConnImpl>(shared_from_this());
    udp_ = net::FindWriter<net::UdpConn>(pc_);
    if (udp_) {
      boost::system::error_code ec;
      auto ep = udp_->Socket().local_endpoint(ec);
      if (!ec) udp_family_ = ep.protocol().family();  // as UdpConn addresses its sends
    }
    if (own_reader) asio::co_spawn(ex_, ReadLoop(self), asio::detached);
    WaitTimer(self);
    write_state_ = WriteState::posted;
    PostWrites();
  }

  // --- Connection ------------------------------------------------------------

  asio::any_io_executor GetExecutor() const override { return ex_; }

  template <typename T>
  asio::awaitable<T> Here(asio::awaitable<T> a) {
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, std::move(a));
    co_return co_await std::move(a);
  }
  std::shared_ptr<ConnImpl> Self() { return std::static_pointer_cast<ConnImpl>(shared_from_this()); }

  asio::awaitable<Result<StreamPtr>> OpenStream(bool wait) override { co_return co_await Here(OpenOn(Self(), true, wait)); }
  asio::awaitable<Result<StreamPtr>> OpenUniStream(bool wait) override {
    co_return co_await Here(OpenOn(Self(), false, wait));
  }
  asio::awaitable<Result<StreamPtr>> AcceptStream() override { co_return co_await Here(AcceptOn(Self(), true)); }
  asio::awaitable<Result<StreamPtr>> AcceptUniStream() override { co_return co_await Here(AcceptOn(Self(), false)); }

  static asio::awaitable<Result<StreamPtr>> OpenOn(std::shared_ptr<ConnImpl> s, bool bidi, bool wait);
  static asio::awaitable<Result<StreamPtr>> AcceptOn(std::shared_ptr<ConnImpl> s, bool bidi);

  size_t MaxDatagramPayload() const override { return max_dgram_.load(std::memory_order_relaxed); }

  Error SendDatagram(std::span<const uint8_t> b) override {
    if (!cfg_.enableDatagrams || !peer_dgrams_.load()) return Error(make_error_code(Errc::datagrams_disabled));
    size_t max = MaxDatagramPayload();
    if (b.size() > max)
      return Error::WithCause(fmt::format("DATAGRAM frame too large: {} bytes, the largest payload is {} bytes", b.size(), max),
                              Error(make_error_code(Errc::datagram_too_large)));
    std::vector<uint8_t> d = TakeDatagramBuffer();
    d.assign(b.begin(), b.end());
    asio::dispatch(ex_, [s = Self(), d = std::move(d)]() mutable {
      // A sender faster than the path loses its datagrams here, as at a
      // full socket buffer, instead of queueing without end.
      if (s->dead_ || s->dgram_out_.Size() >= kDatagramSendQueue) {
        s->GiveDatagramBuffer(std::move(d));
        return;
      }
      s->dgram_out_.PushSlot().swap(d);
      s->GiveDatagramBuffer(std::move(d));
      s->WakeWriter();
    });
    return {};
  }
  // Storage for datagrams on their way to the connection's executor.
  std::vector<uint8_t> TakeDatagramBuffer() {
    std::lock_guard lk(dgram_free_mu_);
    if (dgram_free_.empty()) return {};
    auto d = std::move(dgram_free_.back());
    dgram_free_.pop_back();
    return d;
  }
  void GiveDatagramBuffer(std::vector<uint8_t> d) {
    if (d.capacity() == 0) return;
    std::lock_guard lk(dgram_free_mu_);
    if (dgram_free_.size() < kDatagramQueue) dgram_free_.push_back(std::move(d));
  }

  asio::awaitable<Result<std::vector<uint8_t>>> ReceiveDatagram() override {
    co_return co_await Here(RecvDatagramOn(Self()));
  }
  static asio::awaitable<Result<std::vector<uint8_t>>> RecvDatagramOn(std::shared_ptr<ConnImpl> s) {
    for (;;) {
      if (!s->dgram_in_.Empty()) {
        auto d = std::move(s->dgram_in_.Front());
        s->dgram_in_.Pop();
        co_return d;
      }
      if (s->dead_) co_return s->err_;
      bool ok = co_await s->dgram_ready_.Wait();
      if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
    }
  }
  void HandleDatagrams(std::function<void(std::span<const uint8_t>)> h) override {
    asio::dispatch(ex_, [s = Self(), h = std::move(h)]() mutable {
      for (; !s->dgram_in_.Empty(); s->dgram_in_.Pop()) h(s->dgram_in_.Front());
      if (!s->dead_) s->dgram_handler_ = std::move(h);
    });
  }

  // One coroutine frame per read on the connection's executor: a reader's
  // steady state allocates nothing.
  asio::awaitable<Error> ReceiveDatagramInto(std::vector<uint8_t>& out) override {
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, ReceiveDatagramInto(out));
    auto keep = Self();
    for (;;) {
      if (!dgram_in_.Empty()) {
        out.swap(dgram_in_.Front());
        dgram_in_.Pop();
        co_return Error{};
      }
      if (dead_) co_return err_;
      bool ok = co_await dgram_ready_.Wait();
      if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
    }
  }

  Error CloseWithError(uint64_t code, std::string reason) override {
    asio::dispatch(ex_, [s = Self(), code, reason = std::move(reason)] { s->LocalClose(code, reason); });
    return {};
  }

  asio::awaitable<Error> HandshakeDone() override { co_return co_await Here(HandshakeOn(Self())); }
  static asio::awaitable<Error> HandshakeOn(std::shared_ptr<ConnImpl> s) {
    while (!s->handshake_done_ && !s->dead_) {
      bool ok = co_await s->handshake_.Wait();
      if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
    }
    if (s->handshake_done_ && !s->dead_) co_return Error{};
    co_return s->err_;
  }
  asio::awaitable<Error> Done() override { co_return co_await Here(DoneOn(Self())); }
  static asio::awaitable<Error> DoneOn(std::shared_ptr<ConnImpl> s) {
    while (!s->dead_) {
      bool ok = co_await s->done_.Wait();
      if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
    }
    co_return s->err_;
  }
  asio::awaitable<Error> CheckAlive(std::chrono::milliseconds quiet, std::chrono::milliseconds wait) override {
    co_return co_await Here(CheckAliveOn(Self(), quiet, wait));
  }
  static asio::awaitable<Error> CheckAliveOn(std::shared_ptr<ConnImpl> s, std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds wait) {
    if (s->dead_) co_return s->err_;
    if (!s->handshake_done_) co_return Error{};
    const auto start = net::Clock::now();
    if (start - s->last_rx_ <= quiet) co_return Error{};
    const uint64_t seen = s->rx_count_;
    // ngtcp2 sends a PING once the keep-alive time has passed: a moment's
    // keep-alive, until an answer comes or the wait ends, forces one.
    s->probing_++;
    ngtcp2_conn_set_keep_alive_timeout(s->conn_, 1);
    if (int rv = ngtcp2_conn_handle_expiry(s->conn_, Now()); rv != 0) s->HandleError(rv);
    s->WakeWriter();
    if (wait.count() <= 0)
      wait = s->cfg_.handshakeIdleTimeout.count() > 0 ? s->cfg_.handshakeIdleTimeout : std::chrono::milliseconds(5000);
    asio::steady_timer t(s->ex_);
    t.expires_at(start + wait);
    auto expired = std::make_shared<bool>(false);
    t.async_wait([s, expired](const boost::system::error_code& ec) {
      if (!ec) *expired = true;
      s->rx_.Notify();
    });
    while (!s->dead_ && s->rx_count_ == seen && !*expired) {
      bool ok = co_await s->rx_.Wait();
      if (!ok) break;
    }
    t.cancel();
    if (--s->probing_ == 0 && !s->dead_)
      ngtcp2_conn_set_keep_alive_timeout(
          s->conn_, s->keep_alive_.count() > 0 ? static_cast<ngtcp2_duration>(s->keep_alive_.count()) * NGTCP2_MILLISECONDS
                                               : 0);
    if (s->dead_) co_return s->err_;
    if (s->rx_count_ != seen) co_return Error{};
    auto reason = fmt::format("the QUIC server at {} did not answer a PING within {} ms", s->remote_.String(), wait.count());
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    s->SendClose(ce);
    s->End({Errc::idle_timeout, false, 0, reason});
    co_return Error::WithCause(reason, s->err_);
  }
  std::optional<CloseInfo> CloseReason() const override {
    std::lock_guard lk(info_mu_);
    return close_info_;
  }

  net::Address LocalAddr() const override { return local_; }
  net::Address RemoteAddr() const override { return remote_; }
  std::string NegotiatedProtocol() const override {
    std::lock_guard lk(info_mu_);
    return alpn_;
  }
  bool Used0RTT() const override { return used_0rtt_.load(); }
  ConnectionStats Stats() const override {
    std::lock_guard lk(info_mu_);
    return stats_;
  }
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) override {
    if (!handshake_done_flag_.load()) return Error::New("quic: the handshake has not completed");
    std::lock_guard lk(tls_mu_);
    return tls_->Export(label, context, length);
  }

  void SetCongestionTable(std::shared_ptr<const ngtcp2_cc_table> table,
                          std::function<void(ngtcp2_conn*)> installed) override {
    asio::dispatch(ex_, [s = Self(), table = std::move(table), installed = std::move(installed)] {
      if (s->dead_) return;
      s->cc_table_ = table;
      ngtcp2_conn_set_cc_table(s->conn_, table.get());
      if (installed) installed(s->conn_);
      s->UpdateInfo();
      s->WakeWriter();
    });
  }
  ngtcp2_conn* Raw() const { return conn_; }
  size_t InitialPacketSize() const override { return initial_packet_size_; }

  // --- packets in --------------------------------------------------------------

  // One packet; AfterReceive follows once the packets read together are in.
  void Receive(std::span<const uint8_t> pkt, const net::Address& from) {
    if (dead_) return;
    // Until the engine has the whole first ClientHello, the datagrams are
    // kept for a forward of the client.
    const bool holding = listener_ && tls_->Holding();
    if (holding && held_.size() < kMaxHeld) held_.emplace_back(pkt.begin(), pkt.end());
    ngtcp2_path_storage ps;
    ps.path = ps_.path;
    sockaddr_storage rss;
    ps.path.remote.addrlen = ToSockaddr(from, rss);
    ps.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&rss);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, pkt.data(), pkt.size(), Now());
    if (rv == 0) {
      last_rx_ = net::Clock::now();
      rx_count_++;
      if (probing_) rx_.Notify();
    }
    if (rv != 0 && holding && tls_->Refused()) {
      Refuse(from);
      return;
    }
    if (!tls_->Holding()) held_.clear();
    if (rv != 0) {
      HandleError(rv);
      return;
    }
    if (!(from == remote_)) {
      // Follow the peer only once ngtcp2 has moved the path there (after
      // validating it), never on a packet's word alone.
      const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_);
      if (cur->remote.addrlen == ps.path.remote.addrlen &&
          std::memcmp(cur->remote.addr, ps.path.remote.addr, cur->remote.addrlen) == 0)
        SetPath(local_, from);
    }
  }
  void AfterReceive() {
    if (dead_) return;
    UpdateInfo();
    WakeWriter();
  }

  // --- stream operations (on ex_) --------------------------------------------------

  StatePtr NewState(int64_t id, bool local) {
    auto st = std::make_shared<StreamState>(ex_);
    st->id = id;
    st->local = local;
    st->bidi = ngtcp2_is_bidi_stream(id);
    if (!st->bidi && local) st->remote_fin = true;
    if (!st->bidi && !local) st->fin_sent = st->fin_queued = true;
    streams_[id] = st;
    return st;
  }

  StatePtr Find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void MarkSendable(const StatePtr& st) {
    if (st->in_sendable || !st->HasPending()) return;
    st->in_sendable = true;
    sendable_.push_back(st);
    WakeWriter();
  }

  std::error_code ConnCode() const {
    auto c = err_.Code();
    return c ? c : make_error_code(Errc::local_close);
  }

  asio::awaitable<net::IoResult> StreamRead(StatePtr st, std::span<uint8_t> b) {
    for (;;) {
      if (!st->recv.empty()) {
        size_t n = st->recv.Read(pool_, b);
        Consumed(st, n);
        co_return net::IoResult{n, {}};
      }
      if (st->reset_code) co_return net::IoResult{0, make_error_code(Errc::stream_reset)};
      if (st->read_cancelled) co_return net::IoResult{0, make_error_code(Errc::stream_canceled)};
      if (st->remote_fin) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      if (dead_) co_return net::IoResult{0, ConnCode()};
      if (st->rd_deadline != net::kNoDeadline && net::Clock::now() >= st->rd_deadline)
        co_return net::IoResult{0, make_error_code(NetErrc::timeout)};
      const bool lend = st->waiting.empty() && !b.empty();
      if (lend) {
        st->waiting = b;
        st->handed = 0;
      }
      bool ok = co_await st->readable.Wait();
      if (lend) {
        const size_t n = st->handed;
        st->waiting = {};
        st->handed = 0;
        if (n > 0 && !ok) {
          // Cancelled: the bytes go back in front of the queue for the
          // next read, as a cancelled read takes nothing.
          ByteQueue q;
          q.Append(pool_, b.first(n));
          std::vector<uint8_t> rest(st->recv.size());
          st->recv.Peek(rest);
          st->recv.Clear(pool_);
          q.Append(pool_, rest);
          st->recv = std::move(q);
        } else if (n > 0) {
          Consumed(st, n);
          co_return net::IoResult{n, {}};
        }
      }
      if (!ok) co_return net::IoResult{0, make_error_code(asio::error::operation_aborted)};
    }
  }

  // The reader took n bytes: the peer may send as many more.
  void Consumed(const StatePtr& st, size_t n) {
    if (st->closed || !conn_) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, st->id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    WakeWriter();
  }

  // Why a write on st may not go on now, if it may not.
  std::error_code WriteRefused(const StatePtr& st) const {
    if (st->stop_code || st->peer_stopped) return make_error_code(Errc::stream_stopped);
    if (st->write_cancelled) return make_error_code(Errc::stream_canceled);
    if (st->fin_queued) return make_error_code(NetErrc::closed);
    if (dead_) return ConnCode();
    if (st->wr_deadline != net::kNoDeadline && net::Clock::now() >= st->wr_deadline)
      return make_error_code(NetErrc::timeout);
    return {};
  }

  asio::awaitable<net::IoResult> StreamWrite(StatePtr st, std::span<const uint8_t> b) {
    size_t done = 0;
    if (!st->bidi && !st->local) co_return net::IoResult{0, make_error_code(NetErrc::not_supported)};
    while (done < b.size()) {
      if (auto ec = WriteRefused(st)) co_return net::IoResult{done, ec};
      size_t queued = st->send.Unacked();
      if (queued >= kSendLimit) {
        bool ok = co_await st->writable.Wait();
        if (!ok) co_return net::IoResult{done, make_error_code(asio::error::operation_aborted)};
        continue;
      }
      size_t n = std::min(b.size() - done, kSendLimit - queued);
      st->send.Append(pool_, b.subspan(done, n));
      done += n;
      MarkSendable(st);
    }
    co_return net::IoResult{done, {}};
  }

  // StreamWrite of a buffer the stream keeps as it is (no copy), once the
  // writer has credit; small ones are copied as a Write would.
  asio::awaitable<std::error_code> StreamWriteBuffer(StatePtr st, buf::Buffer b) {
    if (b.Len() < SendBuf::kKeepBuffer || !b.IsManaged()) co_return (co_await StreamWrite(st, b.Bytes())).ec;
    if (!st->bidi && !st->local) co_return make_error_code(NetErrc::not_supported);
    for (;;) {
      if (auto ec = WriteRefused(st)) co_return ec;
      if (st->send.Unacked() < kSendLimit) break;
      bool ok = co_await st->writable.Wait();
      if (!ok) co_return make_error_code(asio::error::operation_aborted);
    }
    st->send.Append(std::move(b));
    MarkSendable(st);
    co_return std::error_code{};
  }

  void StreamCloseWrite(const StatePtr& st) {
    if (st->fin_queued || st->write_cancelled || dead_) return;
    st->fin_queued = true;
    MarkSendable(st);
  }
  void StreamCancelWrite(const StatePtr& st, uint64_t code) {
    if (st->write_cancelled || (st->fin_sent && st->send.Unacked() == 0)) return;
    st->write_cancelled = true;
    // Nothing more goes out, but the bytes stay until the stream closes:
    // ngtcp2 may still hold frames that point into them.
    st->sent = st->send.End();
    if (!st->closed && !dead_) ngtcp2_conn_shutdown_stream_write(conn_, st->id, code);
    st->writable.Notify();
    WakeWriter();
  }
  void StreamCancelRead(const StatePtr& st, uint64_t code) {
    if (st->read_cancelled || st->remote_fin) return;
    st->read_cancelled = true;
    st->recv.Clear(pool_);
    st->handed = 0;
    if (!st->closed && !dead_) ngtcp2_conn_shutdown_stream_read(conn_, st->id, code);
    st->readable.Notify();
    WakeWriter();
  }
  void StreamClose(const StatePtr& st) {
    StreamCloseWrite(st);
    if (!st->remote_fin && !st->reset_code) StreamCancelRead(st, 0);
  }
  void StreamDeadline(const StatePtr& st, bool read, net::TimePoint t) {
    auto& dl = read ? st->rd_deadline : st->wr_deadline;
    auto& timer = read ? st->rd_timer : st->wr_timer;
    dl = t;
    timer.cancel();
    auto* n = read ? &st->readable : &st->writable;
    if (t == net::kNoDeadline) {
      n->Notify();
      return;
    }
    timer.expires_at(t);
    timer.async_wait([st, n](const boost::system::error_code& ec) {
      if (!ec) n->Notify();
    });
    n->Notify();
  }

  // --- ending ----------------------------------------------------------------

  void SetInfo(CloseInfo ci) {
    std::lock_guard lk(info_mu_);
    if (!close_info_) close_info_ = std::move(ci);
  }

  static Error CloseError(const CloseInfo& ci) {
    std::string who = ci.remote ? "remote" : "local";
    switch (ci.kind) {
      case Errc::application_error:
      case Errc::application_no_error:
        return Error::WithCause(ci.reason.empty() ? fmt::format("Application error {:#x} ({})", ci.code, who)
                                                  : fmt::format("Application error {:#x} ({}): {}", ci.code, who, ci.reason),
                                Error(make_error_code(ci.kind)));
      case Errc::transport_error:
      case Errc::transport_no_error:
        return Error::WithCause(ci.reason.empty() ? fmt::format("transport error {:#x} ({})", ci.code, who)
                                                  : fmt::format("transport error {:#x} ({}): {}", ci.code, who, ci.reason),
                                Error(make_error_code(ci.kind)));
      case Errc::handshake_failed:
        if (!ci.reason.empty())
          return Error::WithCause(fmt::format("handshake failed: {}", ci.reason), Error(make_error_code(ci.kind)));
        return Error(make_error_code(ci.kind));
      default:
        return Error(make_error_code(ci.kind));
    }
  }

  // Ends the connection; nothing is sent any more.
  void End(const CloseInfo& ci) {
    if (dead_) return;
    SetInfo(ci);
    err_ = CloseError(*CloseReason());
    dead_ = true;
    dgram_handler_ = nullptr;
    for (auto& [_, st] : streams_) {
      st->readable.Notify();
      st->writable.Notify();
    }
    handshake_.Notify();
    done_.Notify();
    accept_.Notify();
    accept_uni_.Notify();
    streams_avail_.Notify();
    dgram_ready_.Notify();
    WakeWriter();
    rx_.Notify();
    timer_.cancel();
    Unregister();
    // With a CONNECTION_CLOSE on its way, its task closes the socket.
    if (client_ && pc_ && !client_close_pending_) pc_->Close();
  }

  void Unregister();

  void PeerClosed() {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    CloseInfo ci;
    ci.remote = true;
    ci.code = ce.error_code;
    ci.reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
    if (stateless_reset_) {
      ci.kind = Errc::stateless_reset;
    } else if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      ci.kind = ce.error_code == 0 ? Errc::application_no_error : Errc::application_error;
    } else {
      ci.kind = ce.error_code == 0 ? Errc::transport_no_error : Errc::transport_error;
    }
    End(ci);
  }

  void HandleError(int rv) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
      case NGTCP2_ERR_CLOSING:
        PeerClosed();
        return;
      case NGTCP2_ERR_DROP_CONN:
        End({Errc::transport_error, false, 0, "connection dropped"});
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        End({Errc::version_negotiation, false, 0, {}});
        return;
      case NGTCP2_ERR_IDLE_CLOSE:
        End({Errc::idle_timeout, false, 0, {}});
        return;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        End({Errc::handshake_timeout, false, 0, {}});
        return;
      case NGTCP2_ERR_RETRY:
        return;
      default:
        break;
    }
    // A protocol or TLS failure: tell the peer, then end.
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (rv == NGTCP2_ERR_CRYPTO && alert)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    SendClose(ce);
    std::string text = ngtcp2_strerror(rv);
    if (Error f = tls_->Failure())
      text = f.Message();
    else if (rv == NGTCP2_ERR_CRYPTO && alert) text = fmt::format("TLS alert {}: {}", alert, gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)) ? gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert)) : "?");
    End({handshake_done_ ? Errc::transport_error : Errc::handshake_failed, false, ce.error_code, text});
  }

  // Writes the CONNECTION_CLOSE packet and sends it without waiting. With
  // flush, the control frames still pending (the client's handshake
  // Finished, acknowledgements) go first: a client closing right after its
  // handshake would otherwise leave the server's handshake unfinished, and
  // the server would never see the close code.
  void SendClose(const ngtcp2_connection_close_error& ce, bool flush = false) {
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    auto pkts = std::make_shared<std::vector<std::vector<uint8_t>>>();
    ngtcp2_path_storage ps;
    ps.path = ps_.path;
    ngtcp2_pkt_info pi{};
    for (int i = 0; flush && i < 4; i++) {
      std::vector<uint8_t> b(kMaxPacket);
      auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, b.data(), b.size(), nullptr,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, Now());
      if (n <= 0) break;
      b.resize(static_cast<size_t>(n));
      pkts->push_back(std::move(b));
    }
    std::vector<uint8_t> buf(kMaxPacket);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce, Now());
    if (n <= 0) return;
    buf.resize(static_cast<size_t>(n));
    pkts->push_back(std::move(buf));
    auto pc = pc_;
    auto to = remote_;
    bool close_after = client_;
    asio::co_spawn(
        ex_,
        [pc, pkts, to, close_after]() -> asio::awaitable<void> {
          for (auto& b : *pkts) co_await pc->WriteTo(b, to);
          if (close_after) pc->Close();
        },
        asio::detached);
    client_close_pending_ = client_;
  }

  void LocalClose(uint64_t code, const std::string& reason) {
    if (dead_) return;
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    SendClose(ce, true);
    End({code == 0 ? Errc::application_no_error : Errc::application_error, false, code, reason});
  }

  // --- packets out -------------------------------------------------------------

  // One packet into out, or 0 when nothing may go now.
  ngtcp2_ssize WriteOne(std::span<uint8_t> out, ngtcp2_tstamp ts) {
    if (tls_->Holding()) return 0;
    ngtcp2_pkt_info pi{};
    size_t rounds = sendable_.size() + dgram_out_.Size() + 2;
    for (size_t guard = 0; guard < rounds; guard++) {
      if (!dgram_out_.Empty()) {
        auto& d = dgram_out_.Front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        auto n = ngtcp2_conn_writev_datagram(conn_, &ps_.path, &pi, out.data(), out.size(), &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, ++dgram_id_, &v, 1, ts);
        if (accepted || n == NGTCP2_ERR_INVALID_ARGUMENT) dgram_out_.Pop();
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;
        return n;
      }
      while (!sendable_.empty() && !sendable_.front()->HasPending()) {
        sendable_.front()->in_sendable = false;
        sendable_.pop_front();
      }
      if (!sendable_.empty()) {
        // Taken off the front and put back behind the others after its
        // packet, for fairness between streams.
        auto st = std::move(sendable_.front());
        sendable_.pop_front();
        st->in_sendable = false;
        std::array<ngtcp2_vec, 16> vecs;
        size_t nv = st->send.Vecs(st->sent, vecs.data(), vecs.size());
        uint64_t avail = 0;
        for (size_t i = 0; i < nv; i++) avail += vecs[i].len;
        bool last = st->sent + avail == st->send.End();
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (st->fin_queued && last) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize datalen = -1;
        auto n = ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, out.data(), out.size(), &datalen, flags, st->id,
                                           vecs.data(), nv, ts);
        if (datalen >= 0) {
          st->sent += static_cast<uint64_t>(datalen);
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->send.End()) st->fin_sent = true;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          st->blocked = true;
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (!st->write_cancelled) {
            // The peer stopped our sending side (ngtcp2 reset the stream).
            st->peer_stopped = true;
            // Kept until the stream closes, as above.
            st->sent = st->send.End();
            st->writable.Notify();
          }
          continue;
        }
        if (st->HasPending()) MarkSendable(st);
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        return n;
      }
      break;
    }
    return ngtcp2_conn_writev_stream(conn_, &ps_.path, &pi, out.data(), out.size(), nullptr,
                                     NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
  }

  // Writes rounds of up to kWriteBatch packets, back to back in one
  // buffer, and hands each round to the socket at once: a UDP socket sends
  // it in one system call, segmented by the kernel. Between full rounds
  // the writer yields, so acknowledgements get in. Driven by callbacks:
  // a round that a plain UDP socket takes at once costs no coroutine, and
  // the wake-ups and yields reuse the connection's own storage.
  enum class WriteState { idle, posted, sending, stopped };

  // What a wait for write_ready used to do: the writer looks again soon,
  // never inside this call.
  void WakeWriter() {
    if (write_state_ != WriteState::idle) return;
    write_state_ = WriteState::posted;
    PostWrites();
  }

  void PostWrites() {
    PostTo(ex_, WithMemory(write_mem_, [s = Self()] { s->Writes(); }));
  }

  void Writes() {
    // The buffer grows with the rounds that fill it, so a connection that
    // never sends much keeps a small one.
    if (!wbuf_) wbuf_.reset(new uint8_t[wroom_ * kMaxPacket]);
    for (;;) {
      if (dead_) {
        write_state_ = WriteState::stopped;
        return;
      }
      // Room for the largest packet: the library shapes each to the path
      // itself, and a probe of the next size needs the room.
      const size_t max = kMaxPacket;
      const auto ts = Now();
      size_t count = 0, off = 0;
      while (count < wroom_) {
        auto n = WriteOne(std::span(wbuf_.get() + off, max), ts);
        if (n < 0) {
          write_state_ = WriteState::stopped;
          HandleError(static_cast<int>(n));
          return;
        }
        if (n == 0) break;
        wpkts_[count++] = std::span<const uint8_t>(wbuf_.get() + off, static_cast<size_t>(n));
        off += static_cast<size_t>(n);
      }
      if (count > 0) {
        const size_t sent = SendNow(count);
        if (sent < count) {
          // The socket is full or refused: UdpConn's own send waits and
          // handles what the system calls said.
          write_state_ = WriteState::sending;
          asio::co_spawn(ex_, FinishSend(Self(), count, sent), asio::detached);
          return;
        }
        if (!AfterSend(count)) return;
        // The send may have waited: look again before sleeping, so no
        // notice given meanwhile is missed.
        continue;
      }
      UpdateInfo();
      ArmTimer();
      write_state_ = WriteState::idle;
      return;
    }
  }

  // Sends what it can of the round without waiting, on a plain UDP socket.
  // (Nothing sets a write deadline on a QUIC connection's socket, so none
  // is looked at here; WriteBatchTo still does.)
  size_t SendNow(size_t count) {
    if (!udp_) return 0;
    sockaddr_storage ss;
    const socklen_t len = net::ToSockaddr(remote_.IP(), remote_.Port(), udp_family_, ss);
    const std::span<const std::span<const uint8_t>> pkts(wpkts_.data(), count);
    size_t done = 0;
    while (done < count) {
      bool segmented = false;
      const ssize_t n = net::SendSome(udp_->NativeHandle(), pkts, done, ss, len, gso_, &segmented);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // A refused segmented send: the socket's own send learns it too and
      // sends datagram by datagram, and so does this one from now on.
      if (n < 0 && segmented && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP))
        gso_ = false;
      break;
    }
    return done;
  }

  static asio::awaitable<void> FinishSend(std::shared_ptr<ConnImpl> s, size_t count, size_t sent) {
    auto ec = co_await s->pc_->WriteBatchTo(std::span(s->wpkts_.data() + sent, count - sent), s->remote_);
    (void)ec;  // a datagram the socket refused counts as lost
    if (s->dead_) {
      s->write_state_ = WriteState::stopped;
      co_return;
    }
    if (s->AfterSend(count)) s->Writes();
  }

  // After a round went out; false when the writer yields (a full round)
  // and comes back by itself.
  bool AfterSend(size_t count) {
    ngtcp2_conn_update_pkt_tx_time(conn_, Now());
    if (count == wroom_ && wroom_ < kWriteBatch) {
      wroom_ = std::min(wroom_ * 2, kWriteBatch);
      wbuf_.reset(new uint8_t[wroom_ * kMaxPacket]);
    }
    if (count < kWriteBatch) {
      write_state_ = WriteState::sending;
      return true;
    }
    write_state_ = WriteState::posted;
    PostWrites();
    return false;
  }

  // Sets the timer to the connection's expiry only when that is earlier
  // than the time it is set for: a later expiry (each acknowledgement
  // pushes the loss timer on) lets it fire early, and the timer's handler
  // sets it again then. So a busy connection moves its timer a few times
  // per round trip, not after every write round.
  void ArmTimer() {
    if (dead_) return;
    auto exp = ngtcp2_conn_get_expiry(conn_);
    if (exp >= armed_) return;
    armed_ = exp;
    timer_.expires_at(asio::steady_timer::time_point(
        std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(exp))));
  }

  // One wait on the timer at a time, from Start until the connection
  // ends; it holds the connection, as the tasks on it do.
  static void WaitTimer(std::shared_ptr<ConnImpl> s) {
    if (s->dead_) return;
    auto& t = s->timer_;
    t.async_wait(WithMemory(
        s->timer_mem_, [s = std::move(s)](const boost::system::error_code& ec) mutable { OnTimer(std::move(s), ec); }));
  }

  static void OnTimer(std::shared_ptr<ConnImpl> s, const boost::system::error_code& ec) {
    if (s->dead_) return;
    if (ec) {
      // Set earlier: wait for the new time.
      WaitTimer(std::move(s));
      return;
    }
    s->armed_ = UINT64_MAX;
    s->timer_.expires_at(asio::steady_timer::time_point::max());
    auto now = Now();
    if (ngtcp2_conn_get_expiry(s->conn_) > now) {
      // Early: the expiry moved on since the timer was set.
      s->ArmTimer();
      WaitTimer(std::move(s));
      return;
    }
    int rv = ngtcp2_conn_handle_expiry(s->conn_, now);
    if (rv != 0) {
      s->HandleError(rv);
      return;
    }
    s->WakeWriter();
    WaitTimer(std::move(s));
  }

  void UpdateInfo() {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    ConnectionStats st;
    ngtcp2_duration l, m, sm;
    ngtcp2_conn_get_rtt_sample(conn_, &l, &m, &sm);
    st.latestRTT = std::chrono::nanoseconds(l);
    st.minRTT = std::chrono::nanoseconds(m);
    st.smoothedRTT = std::chrono::nanoseconds(sm);
    ngtcp2_conn_get_pkt_counts(conn_, &st.packetsSent, &st.packetsLost);
    st.bytesInFlight = cs.bytes_in_flight;
    st.congestionWindow = cc_table_ ? cc_table_->get_congestion_window(cc_table_->user_data) : cs.cwnd;
    st.pathMTU = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // The largest datagram payload: one short-header packet of the path's
    // size minus the header (1 + CID + 4-byte packet number), the AEAD tag,
    // and the DATAGRAM frame's type and length varint.
    size_t max = 0;
    if (peer_dgrams_.load()) {
      size_t overhead = 1 + static_cast<size_t>(dcid_len_) + 4 + 16 + 1 + 2;
      max = st.pathMTU > overhead ? st.pathMTU - overhead : 0;
      max = std::min<size_t>(max, peer_max_dgram_ > 3 ? peer_max_dgram_ - 3 : 0);
    }
    max_dgram_.store(max, std::memory_order_relaxed);
    std::lock_guard lk(info_mu_);
    stats_ = st;
  }

  // --- ngtcp2 callbacks ----------------------------------------------------------------

  static ConnImpl* Of(void* u) { return static_cast<ConnImpl*>(u); }

  static int OnHandshakeCompleted(ngtcp2_conn* conn, void* u) {
    auto* s = Of(u);
    s->handshake_done_ = true;
    s->handshake_done_flag_.store(true);
    if (s->keep_alive_.count() > 0)
      ngtcp2_conn_set_keep_alive_timeout(conn, static_cast<ngtcp2_duration>(s->keep_alive_.count()) * NGTCP2_MILLISECONDS);
    {
      std::lock_guard lk(s->info_mu_);
      s->alpn_ = s->tls_->NegotiatedProtocol();
      s->user_ = s->tls_->AuthenticatedUser();
      s->jls_state_ = s->tls_->JLSState();
      s->resumed_ = s->tls_->Resumed();
    }
    if (s->tls_->EarlyDataAccepted()) s->used_0rtt_.store(true);
    if (s->client_ && s->early_ && !s->tls_->EarlyDataAccepted()) {
      // GnuTLS says so only now: the early streams are void, and the caller
      // must start again on a fresh connection.
      ngtcp2_conn_early_data_rejected(conn);
      s->early_rejected_ = true;
      // Else every later dial would offer the same refused 0-RTT again.
      if (s->session_cache_) s->session_cache_->ForgetEarly(s->session_key_);
      asio::post(s->ex_, [self = s->Self()] {
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
        self->SendClose(ce);
        self->End({Errc::zero_rtt_rejected, false, 0, {}});
      });
    }
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn);
    if (rp) {
      s->peer_max_dgram_ = rp->max_datagram_frame_size;
      s->peer_dgrams_.store(rp->max_datagram_frame_size > 0 && s->cfg_.enableDatagrams);
    }
    s->dcid_len_ = static_cast<int>(ngtcp2_conn_get_dcid(conn)->datalen);
    s->version_.store(ngtcp2_conn_get_negotiated_version(conn));
    s->UpdateInfo();
    if (!s->client_) {
      s->tls_->SendTicket();
      s->OnServerHandshake();
    }
    s->handshake_.Notify();
    return 0;
  }
  void OnServerHandshake();
  // The engine refused the client before anything was sent: the listener
  // forwards it with what it sent so far, and the connection ends silently.
  void Refuse(const net::Address& from);
  uint32_t Version() const override { return version_.load(); }
  std::string AuthenticatedUser() const override {
    std::lock_guard lk(info_mu_);
    return user_;
  }
  uint8_t JLSState() const override {
    std::lock_guard lk(info_mu_);
    return jls_state_;
  }
  bool Resumed() const override {
    std::lock_guard lk(info_mu_);
    return resumed_;
  }

  static int OnRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* u, void*) {
    auto* s = Of(u);
    auto st = s->Find(id);
    if (!st) return 0;
    if (st->read_cancelled) {
      ngtcp2_conn_extend_max_stream_offset(s->conn_, id, len);
      ngtcp2_conn_extend_max_offset(s->conn_, len);
    } else if (len) {
      size_t n = 0;
      if (st->recv.empty() && st->handed < st->waiting.size()) {
        n = std::min(len, st->waiting.size() - st->handed);
        std::memcpy(st->waiting.data() + st->handed, data, n);
        st->handed += n;
      }
      if (n < len) st->recv.Append(s->pool_, std::span(data + n, len - n));
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->remote_fin = true;
    st->readable.Notify();
    return 0;
  }

  static int OnAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* u, void*) {
    auto* s = Of(u);
    auto st = s->Find(id);
    if (!st) return 0;
    st->send.Ack(s->pool_, offset + len);
    st->writable.Notify();
    return 0;
  }

  static int OnStreamOpen(ngtcp2_conn*, int64_t id, void* u) {
    auto* s = Of(u);
    auto st = s->NewState(id, false);
    if (st->bidi) {
      s->accept_q_.push_back(st);
      s->accept_.Notify();
    } else {
      s->accept_uni_q_.push_back(st);
      s->accept_uni_.Notify();
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
    auto* s = Of(u);
    auto st = s->Find(id);
    if (!st) return 0;
    st->closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      if (st->peer_stopped && !st->stop_code) st->stop_code = code;
      if (!st->remote_fin && !st->reset_code && !st->read_cancelled) st->reset_code = code;
    }
    st->readable.Notify();
    st->writable.Notify();
    s->streams_.erase(id);
    // The peer's stream credit comes back only when we give it.
    if (!st->local) {
      if (st->bidi)
        ngtcp2_conn_extend_max_streams_bidi(s->conn_, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(s->conn_, 1);
    }
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
    auto* s = Of(u);
    if (auto st = s->Find(id)) {
      st->reset_code = code;
      st->recv.Clear(s->pool_);
      st->handed = 0;
      st->readable.Notify();
    }
    return 0;
  }

  // ngtcp2 calls this when we send STOP_SENDING (CancelRead); a peer's
  // STOP_SENDING shuts our side inside ngtcp2 and shows in the write path.
  static int OnStopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

  static int OnExtendStreams(ngtcp2_conn*, uint64_t, void* u) {
    Of(u)->streams_avail_.Notify();
    return 0;
  }

  static int OnExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    auto* s = Of(u);
    if (auto st = s->Find(id)) {
      st->blocked = false;
      s->MarkSendable(st);
    }
    return 0;
  }

  static int OnStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    Of(u)->stateless_reset_ = true;
    return 0;
  }

  static int OnNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
    auto* s = Of(u);
    cid->datalen = len;
    Rand(cid->data, len);
    ResetToken(cid->data, len, token);
    s->AddCID(CIDKey(cid->data, len));
    return 0;
  }
  static int OnRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    Of(u)->RemoveCID(CIDKey(cid->data, cid->datalen));
    return 0;
  }
  void AddCID(const std::string& k);
  void RemoveCID(const std::string& k);

  static int OnRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
    auto* s = Of(u);
    if (s->dgram_handler_) {
      s->dgram_handler_(std::span<const uint8_t>(data, len));
      return 0;
    }
    if (s->dgram_in_.Size() >= kDatagramQueue) s->dgram_in_.Pop();
    s->dgram_in_.PushSlot().assign(data, data + len);
    s->dgram_ready_.Notify();
    return 0;
  }

  static int OnNewToken(ngtcp2_conn*, const ngtcp2_vec* token, void* u) {
    auto* s = Of(u);
    if (s->cfg_.tokenStore) s->cfg_.tokenStore->Put(s->token_key_, std::vector<uint8_t>(token->base, token->base + token->len));
    return 0;
  }

  static int OnEarlyDataRejected(ngtcp2_conn*, void* u) {
    Of(u)->early_rejected_ = true;
    return 0;
  }

  // Client: keeps the server's ticket with its transport parameters.
  void SaveSession() {
    if (!client_ || !session_cache_ || session_saved_) return;
    std::optional<std::vector<uint8_t>> data;
    {
      std::lock_guard lk(tls_mu_);
      data = tls_->SessionData();
    }
    if (!data) return;
    const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp) return;
    ngtcp2_transport_params tp = *rp;
    tp.version_info.other_versions = nullptr;
    tp.version_info.other_versionslen = 0;
    tp.version_info_present = 0;
    SessionCache::Entry e;
    e.tlsSession = std::move(*data);
    e.transportParams.resize(sizeof tp);
    std::memcpy(e.transportParams.data(), &tp, sizeof tp);
    session_cache_->Put(session_key_, std::move(e));
    session_saved_ = true;
  }

  // Reads through ReadBatch until a batch came; then, on a plain UDP
  // socket, from callbacks (PumpReads) until anything but an empty socket
  // happens, which comes back here.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<ConnImpl> s) {
    net::PacketBatch& batch = s->reader_.batch;
    for (;;) {
      if (s->dead_) co_return;
      auto ec = co_await s->pc_->ReadBatch(batch);
      if (s->dead_) co_return;
      if (ec) {
        s->End({Errc::local_close, false, 0, ec.message()});
        co_return;
      }
      s->OnBatch(batch);
      if (auto* u = dynamic_cast<net::UdpConn*>(s->pc_.get())) {
        s->reader_.Adopt(u);
        PumpReads(std::move(s));
        co_return;
      }
    }
  }

  // PumpReads' owner.
  bool ReadStopped() const { return dead_; }
  void OnBatch(const net::PacketBatch& batch) {
    for (const auto& d : batch.Items()) {
      if (!d.bytes.empty()) Receive(d.bytes, d.from);
    }
    AfterReceive();
    SaveSession();
  }
  void ReadFallback() { asio::co_spawn(ex_, ReadLoop(Self()), asio::detached); }
  UdpReader reader_;

  asio::any_io_executor ex_;
  net::PacketConnPtr pc_;
  bool client_;
  bool client_close_pending_ = false;
  ListenerImpl* listener_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<TLSSession> tls_;
  mutable std::mutex tls_mu_;
  ngtcp2_path_storage ps_{};
  sockaddr_storage local_ss_{}, remote_ss_{};
  net::Address local_, remote_;
  Config cfg_;
  int cid_len_ = 8;
  int dcid_len_ = 20;
  std::chrono::milliseconds keep_alive_{0};
  std::string token_key_, session_key_;
  std::shared_ptr<SessionCache> session_cache_;
  bool session_saved_ = false;
  bool early_ = false, early_rejected_ = false;

  std::unordered_map<int64_t, StatePtr> streams_;
  std::deque<StatePtr> accept_q_, accept_uni_q_;
  std::deque<StatePtr> sendable_;
  DatagramRing dgram_in_, dgram_out_;
  std::function<void(std::span<const uint8_t>)> dgram_handler_;
  std::mutex dgram_free_mu_;
  std::vector<std::vector<uint8_t>> dgram_free_;  // storage for SendDatagram's copies
  uint64_t dgram_id_ = 0;
  std::atomic<bool> peer_dgrams_{false};
  uint64_t peer_max_dgram_ = 0;
  std::atomic<size_t> max_dgram_{0};
  ChunkPool pool_;
  std::vector<std::string> cids_;

  Notifier handshake_, done_, accept_, accept_uni_, streams_avail_, dgram_ready_, rx_;
  net::TimePoint last_rx_ = net::Clock::now();  // the last packet taken from the peer
  uint64_t rx_count_ = 0;
  int probing_ = 0;  // CheckAlive calls waiting
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_ = UINT64_MAX;  // the expiry timer_ is set for
  OpMemory timer_mem_, write_mem_;
  // The writer's round: wroom_ packets of kMaxPacket in wbuf_.
  WriteState write_state_ = WriteState::stopped;  // until Start
  size_t wroom_ = 4;
  std::unique_ptr<uint8_t[]> wbuf_;
  std::array<std::span<const uint8_t>, kWriteBatch> wpkts_;
  net::UdpConn* udp_ = nullptr;  // the socket under pc_ that SendNow writes to at once, if any
  int udp_family_ = AF_UNSPEC;
  bool gso_ = true;
  bool handshake_done_ = false;
  std::atomic<bool> handshake_done_flag_{false};
  std::atomic<bool> used_0rtt_{false};
  std::atomic<uint32_t> version_{0};
  bool stateless_reset_ = false;
  bool dead_ = false;
  Error err_;
  mutable std::mutex info_mu_;
  std::optional<CloseInfo> close_info_;
  std::string alpn_, user_;
  uint8_t jls_state_ = kJLSNone;
  bool resumed_ = false;
  std::vector<uint32_t> versions_;
  ConnectionStats stats_;
  static constexpr size_t kMaxHeld = 32;
  std::vector<std::vector<uint8_t>> held_;
  std::shared_ptr<const ngtcp2_cc_table> cc_table_;
  size_t initial_packet_size_ = 1280;

  friend class StreamImpl;
  friend class ListenerImpl;
};

// --- streams -----------------------------------------------------------------------

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> c, StatePtr st) : c_(std::move(c)), conn_(c_), st_(std::move(st)) {}
  ~StreamImpl() override { Close(); }

  asio::any_io_executor GetExecutor() const override { return c_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    co_return co_await c_->Here(ReadOn(c_, st_, b));
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    co_return co_await c_->Here(WriteOn(c_, st_, b));
  }
  // A relay's buffers become send chunks as they are.
  bool TakesBuffers() const override { return true; }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override {
    co_return co_await c_->Here(WriteBufferOn(c_, st_, std::move(b)));
  }
  // Once a read has filled a relay's buffer, its next empty one is grown to
  // the pool's largest class: a bulk transfer then hands the next writer (a
  // TCP socket) twice as much per write, for half the system calls, while
  // a relay that never had that much waiting keeps its smaller buffer.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override {
    if (grow_ && b.End() == 0 && b.IsManaged() && b.Cap() < kReadBuffer) {
      b = buf::Buffer::NewSize(kReadBuffer - 1);
      b.OverCap(1);
    }
    auto ec = co_await net::Conn::ReadBuffer(b);
    if (b.IsFull()) grow_ = true;
    co_return ec;
  }
  std::error_code Close() override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->StreamClose(st); });
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_] { c->StreamCloseWrite(st); });
    return {};
  }
  net::Address LocalAddr() const override { return c_->LocalAddr(); }
  net::Address RemoteAddr() const override { return c_->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint t) override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, t] { c->StreamDeadline(st, true, t); });
  }
  void SetWriteDeadline(net::TimePoint t) override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, t] { c->StreamDeadline(st, false, t); });
  }
  bool HonoursDeadlines() const override { return true; }

  int64_t ID() const override { return st_->id; }
  void CancelRead(uint64_t code) override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, code] { c->StreamCancelRead(st, code); });
  }
  void CancelWrite(uint64_t code) override {
    asio::dispatch(c_->GetExecutor(), [c = c_, st = st_, code] { c->StreamCancelWrite(st, code); });
  }
  std::optional<uint64_t> PeerErrorCode() const override {
    // Read on the connection's executor by its users; a racy read elsewhere
    // sees a set code or none.
    if (st_->reset_code) return st_->reset_code;
    return st_->stop_code;
  }
  const ConnectionPtr& Conn() const override { return conn_; }

 private:
  static asio::awaitable<net::IoResult> ReadOn(std::shared_ptr<ConnImpl> c, StatePtr st, std::span<uint8_t> b) {
    co_return co_await c->StreamRead(std::move(st), b);
  }
  static asio::awaitable<net::IoResult> WriteOn(std::shared_ptr<ConnImpl> c, StatePtr st, std::span<const uint8_t> b) {
    co_return co_await c->StreamWrite(std::move(st), b);
  }
  static asio::awaitable<std::error_code> WriteBufferOn(std::shared_ptr<ConnImpl> c, StatePtr st, buf::Buffer b) {
    co_return co_await c->StreamWriteBuffer(std::move(st), std::move(b));
  }
  static constexpr size_t kReadBuffer = 65536;

  std::shared_ptr<ConnImpl> c_;
  ConnectionPtr conn_;
  StatePtr st_;
  bool grow_ = false;  // a read filled the reader's buffer
};

asio::awaitable<Result<StreamPtr>> ConnImpl::OpenOn(std::shared_ptr<ConnImpl> s, bool bidi, bool wait) {
  for (;;) {
    if (s->dead_) co_return s->err_;
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(s->conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(s->conn_, &id, nullptr);
    if (rv == 0) {
      auto st = s->NewState(id, true);
      co_return StreamPtr(std::make_shared<StreamImpl>(s, st));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return Error::Format("quic: opening a stream: {}", ngtcp2_strerror(rv));
    if (!wait) co_return Error::New("quic: too many open streams");
    bool ok = co_await s->streams_avail_.Wait();
    if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
  }
}

asio::awaitable<Result<StreamPtr>> ConnImpl::AcceptOn(std::shared_ptr<ConnImpl> s, bool bidi) {
  auto& q = bidi ? s->accept_q_ : s->accept_uni_q_;
  auto& n = bidi ? s->accept_ : s->accept_uni_;
  for (;;) {
    if (!q.empty()) {
      auto st = q.front();
      q.pop_front();
      co_return StreamPtr(std::make_shared<StreamImpl>(s, st));
    }
    if (s->dead_) co_return s->err_;
    bool ok = co_await n.Wait();
    if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
  }
}

// --- the server ------------------------------------------------------------------------

class ListenerImpl final : public Listener, public std::enable_shared_from_this<ListenerImpl> {
 public:
  ListenerImpl(net::PacketConnPtr pc, Config cfg, std::unique_ptr<TLSServerContext> tls,
               std::function<asio::awaitable<Result<TLSSettings::Forward>>(net::Address)> forward)
      : pc_(std::move(pc)),
        ex_(pc_->GetExecutor()),
        cfg_(std::move(cfg)),
        tls_(std::move(tls)),
        forward_(std::move(forward)),
        accept_(ex_) {}

  void Start() { asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached); }

  asio::awaitable<Result<ConnectionPtr>> Accept() override {
    auto cur = co_await asio::this_coro::executor;
    if (cur != ex_) co_return co_await On(ex_, AcceptOn(shared_from_this()));
    co_return co_await AcceptOn(shared_from_this());
  }
  static asio::awaitable<Result<ConnectionPtr>> AcceptOn(std::shared_ptr<ListenerImpl> l) {
    for (;;) {
      if (!l->ready_.empty()) {
        auto c = l->ready_.front();
        l->ready_.pop_front();
        co_return ConnectionPtr(c);
      }
      if (l->closed_) co_return Error(make_error_code(NetErrc::closed));
      bool ok = co_await l->accept_.Wait();
      if (!ok) co_return Error(make_error_code(asio::error::operation_aborted));
    }
  }
  net::Address Addr() const override { return pc_->LocalAddr(); }
  void Close() override {
    asio::dispatch(ex_, [l = shared_from_this()] {
      if (l->closed_) return;
      l->closed_ = true;
      auto conns = l->conns_;
      for (auto& [_, c] : conns) c->LocalClose(0, "");
      for (auto& [_, f] : l->forwards_)
        if (f->up.conn) f->up.conn->Close();
      l->forwards_.clear();
      l->pc_->Close();
      l->accept_.Notify();
    });
  }
  size_t NumConnections() const override { return num_.load(); }

  void Ready(const std::shared_ptr<ConnImpl>& c) {
    ready_.push_back(c);
    accept_.Notify();
  }
  void Add(const std::string& k, const std::shared_ptr<ConnImpl>& c) { conns_[k] = c; }
  void Remove(const std::string& k) { conns_.erase(k); }
  void Gone(ConnImpl* c) {
    for (auto it = ready_.begin(); it != ready_.end();) it = it->get() == c ? ready_.erase(it) : std::next(it);
    std::erase_if(conns_, [c](const auto& p) { return p.second.get() == c; });
    live_.erase(c);
    num_.store(live_.size());
  }
  const net::PacketConnPtr& PC() const { return pc_; }

  // One datagram from the socket; the connection it went to is noted in
  // touched_ for AfterReceive once the batch is in.
  void Intake(std::span<const uint8_t> pkt, const net::Address& from) {
    if (!forwards_.empty()) {
      if (auto f = forwards_.find(from.String()); f != forwards_.end() && !OursAtForwarded(*f->second, pkt)) {
        ToUpstream(f->second, pkt);
        return;
      }
    }
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kServerCIDLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      if (AnswersStranger(pkt.size())) SendVersionNegotiation(vc, from);
      return;
    }
    if (rv != 0) return;
    auto it = conns_.find(CIDView(vc.dcid, vc.dcidlen));
    if (it != conns_.end()) {
      auto c = it->second;
      c->Receive(pkt, from);
      Touch(c);
      return;
    }
    if (pkt[0] & 0x80) {
      // Version 0 is a version negotiation, which nothing answers.
      if (vc.version == 0) return;
      if (!Serves(vc.version)) {
        if (AnswersStranger(pkt.size()) || InitialOfAnotherVersion(pkt)) SendVersionNegotiation(vc, from);
        return;
      }
      ngtcp2_pkt_hd hd;
      if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) return;
      if (closed_) return;
      auto c = std::make_shared<ConnImpl>(ex_, pc_, false);
      if (auto e = c->InitServer(this, hd, pc_->LocalAddr(), from, *tls_, cfg_)) return;
      for (const auto& k : c->cids_) conns_[k] = c;
      live_.insert(c.get());
      num_.store(live_.size());
      c->Start(false);
      c->Receive(pkt, from);
      Touch(c);
      return;
    }
    if (AnswersStranger(pkt.size())) SendStatelessReset(vc, pkt.size(), from);
  }

  // Whether a datagram of no known connection gets a version negotiation
  // or a stateless reset: never on an obfuscated port (silence tells a
  // scanner nothing), else only at the size a client's first datagram has,
  // so a short probe learns nothing.
  bool AnswersStranger(size_t len) const { return !cfg_.silentToStrangers && len >= kMinInitialDatagram; }
  static constexpr size_t kMinInitialDatagram = 1200;
  // A whole Initial of a version the library knows and we do not serve: a
  // real client's, which learns our versions even where strangers get
  // nothing (random noise almost never is one).
  static bool InitialOfAnotherVersion(std::span<const uint8_t> pkt) {
    ngtcp2_pkt_hd hd;
    return pkt.size() >= kMinInitialDatagram && ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
  }

  bool Serves(uint32_t v) const {
    if (cfg_.versions.empty()) return v == kVersion1;
    return std::find(cfg_.versions.begin(), cfg_.versions.end(), v) != cfg_.versions.end();
  }

  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const net::Address& to) {
    auto buf = std::make_shared<std::vector<uint8_t>>(kMaxPacket);
    std::vector<uint32_t> sv = cfg_.versions.empty() ? std::vector<uint32_t>{kVersion1} : cfg_.versions;
    uint8_t r;
    Rand(&r, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(buf->data(), buf->size(), r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                  sv.data(), sv.size());
    if (n <= 0) return;
    buf->resize(static_cast<size_t>(n));
    Send(buf, to);
  }

  void SendStatelessReset(const ngtcp2_version_cid& vc, size_t inlen, const net::Address& to) {
    // Smaller than what triggered it, so two endpoints cannot loop; too
    // small a packet gets none.
    constexpr size_t kMin = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
    if (inlen <= kMin + 1 || vc.dcidlen == 0) return;
    size_t len = std::min<size_t>(inlen - 1, 64);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    ResetToken(vc.dcid, vc.dcidlen, token);
    std::vector<uint8_t> rnd(len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
    Rand(rnd.data(), rnd.size());
    auto buf = std::make_shared<std::vector<uint8_t>>(len);
    auto n = ngtcp2_pkt_write_stateless_reset(buf->data(), buf->size(), token, rnd.data(), rnd.size());
    if (n <= 0) return;
    buf->resize(static_cast<size_t>(n));
    Send(buf, to);
  }

  // --- clients the engine refused, relayed to forward_'s upstream ---

  struct Forwarded {
    std::string key;
    TLSSettings::Forward up;
    bool ready = false;
    std::vector<std::vector<uint8_t>> pending;  // until the upstream is open
    // The connection IDs the forwarded connections' long packets go to:
    // their first Initials' and those the upstream chose (the source IDs
    // of its long packets). An Initial to any other ID starts afresh.
    std::vector<std::string> cids;
  };
  static constexpr size_t kMaxPending = 64;
  // Forwards at once; a flood of strangers beyond it is dropped.
  static constexpr size_t kMaxForwards = 1024;
  // Connection IDs remembered per forward; the oldest goes first.
  static constexpr size_t kMaxForwardCIDs = 16;

  static void NoteForwardCID(Forwarded& f, const uint8_t* cid, size_t len) {
    std::string k = CIDKey(cid, len);
    if (std::find(f.cids.begin(), f.cids.end(), k) != f.cids.end()) return;
    if (f.cids.size() >= kMaxForwardCIDs) f.cids.erase(f.cids.begin());
    f.cids.push_back(std::move(k));
  }

  // A datagram from a forwarded address that is still ours: one of our
  // connections', or the Initial of a new connection (to an ID the forward
  // does not know), so a client that reuses its address and port after a
  // refusal is heard again. Anything else belongs to the forward.
  bool OursAtForwarded(const Forwarded& f, std::span<const uint8_t> pkt) const {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), kServerCIDLen) != 0) return false;
    if (conns_.find(CIDView(vc.dcid, vc.dcidlen)) != conns_.end()) return true;
    if (!(pkt[0] & 0x80) || !Serves(vc.version)) return false;
    if (std::find(f.cids.begin(), f.cids.end(), CIDKey(vc.dcid, vc.dcidlen)) != f.cids.end()) return false;
    ngtcp2_pkt_hd hd;
    return ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0;
  }

  void Forward(const net::Address& from, std::vector<std::vector<uint8_t>> held) {
    if (!forward_ || closed_) return;
    std::shared_ptr<Forwarded> f;
    if (auto it = forwards_.find(from.String()); it != forwards_.end()) {
      // Another connection refused at the same address: it joins the
      // forward already running (the upstream tells them apart by ID).
      f = it->second;
    } else {
      if (forwards_.size() >= kMaxForwards) return;
      f = std::make_shared<Forwarded>();
      f->key = from.String();
      forwards_[f->key] = f;
      asio::co_spawn(ex_, RunForward(shared_from_this(), from, f), asio::detached);
    }
    ngtcp2_version_cid vc;
    if (!held.empty() &&
        ngtcp2_pkt_decode_version_cid(&vc, held.front().data(), held.front().size(), kServerCIDLen) == 0)
      NoteForwardCID(*f, vc.dcid, vc.dcidlen);
    for (const auto& p : held) ToUpstream(f, p);
  }

  void ToUpstream(const std::shared_ptr<Forwarded>& f, std::span<const uint8_t> pkt) {
    if (!f->ready) {
      if (f->pending.size() < kMaxPending) f->pending.emplace_back(pkt.begin(), pkt.end());
      return;
    }
    auto buf = std::make_shared<std::vector<uint8_t>>(pkt.begin(), pkt.end());
    asio::co_spawn(
        ex_, [up = f->up.conn, to = f->up.to, buf]() -> asio::awaitable<void> { co_await up->WriteTo(*buf, to); },
        asio::detached);
  }

  static asio::awaitable<void> RunForward(std::shared_ptr<ListenerImpl> l, net::Address from,
                                          std::shared_ptr<Forwarded> f) {
    auto up = co_await l->forward_(from);
    if (!up || !(*up).conn) {
      l->EndForward(f);
      co_return;
    }
    f->up = std::move(*up);
    if (l->closed_ || l->forwards_.find(f->key) == l->forwards_.end()) {
      f->up.conn->Close();
      co_return;
    }
    auto pending = std::move(f->pending);
    f->pending.clear();
    for (const auto& p : pending) co_await f->up.conn->WriteTo(p, f->up.to);
    f->ready = true;
    // The upstream's answers, until it has been silent for the idle time.
    std::vector<uint8_t> buf(kMaxPacket + 512);
    for (;;) {
      f->up.conn->SetReadDeadline(net::Clock::now() + std::max(l->cfg_.maxIdleTimeout, std::chrono::milliseconds(1000)));
      auto r = co_await f->up.conn->ReadFrom(buf);
      if (r.ec || l->closed_) break;
      ngtcp2_version_cid vc;
      if (r.n > 0 && (buf[0] & 0x80) && ngtcp2_pkt_decode_version_cid(&vc, buf.data(), r.n, kServerCIDLen) == 0)
        NoteForwardCID(*f, vc.scid, vc.scidlen);
      if (f->up.pace) co_await f->up.pace(r.n);
      co_await l->pc_->WriteTo(std::span<const uint8_t>(buf.data(), r.n), from);
    }
    f->up.conn->Close();
    l->EndForward(f);
  }

  void EndForward(const std::shared_ptr<Forwarded>& f) {
    auto it = forwards_.find(f->key);
    if (it != forwards_.end() && it->second == f) forwards_.erase(it);
  }

  void Send(std::shared_ptr<std::vector<uint8_t>> buf, net::Address to) {
    asio::co_spawn(
        ex_, [pc = pc_, buf, to]() -> asio::awaitable<void> { co_await pc->WriteTo(*buf, to); }, asio::detached);
  }

  void Touch(const std::shared_ptr<ConnImpl>& c) {
    if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
  }
  // Each connection that got packets of the batch writes its answer once.
  void AfterBatch() {
    for (auto& c : touched_) c->AfterReceive();
    touched_.clear();
  }

  // As a connection's own reader: ReadBatch until a batch came, then
  // PumpReads on a plain UDP socket.
  static asio::awaitable<void> ReadLoop(std::shared_ptr<ListenerImpl> l) {
    net::PacketBatch& batch = l->reader_.batch;
    for (;;) {
      auto ec = co_await l->pc_->ReadBatch(batch);
      if (l->closed_) co_return;
      if (ec) {
        if (ec == make_error_code(NetErrc::closed)) co_return;
        continue;
      }
      l->OnBatch(batch);
      if (auto* u = dynamic_cast<net::UdpConn*>(l->pc_.get())) {
        l->reader_.Adopt(u);
        PumpReads(std::move(l));
        co_return;
      }
    }
  }

  // PumpReads' owner.
  bool ReadStopped() const { return closed_; }
  void OnBatch(const net::PacketBatch& batch) {
    for (const auto& d : batch.Items()) {
      if (!d.bytes.empty()) Intake(d.bytes, d.from);
    }
    AfterBatch();
  }
  void ReadFallback() { asio::co_spawn(ex_, ReadLoop(shared_from_this()), asio::detached); }
  UdpReader reader_;

 private:
  net::PacketConnPtr pc_;
  asio::any_io_executor ex_;
  Config cfg_;
  std::unique_ptr<TLSServerContext> tls_;
  std::function<asio::awaitable<Result<TLSSettings::Forward>>(net::Address)> forward_;
  std::unordered_map<std::string, std::shared_ptr<Forwarded>> forwards_;  // by the client's address
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>, CIDHash, std::equal_to<>> conns_;
  std::set<ConnImpl*> live_;
  std::atomic<size_t> num_{0};
  std::deque<std::shared_ptr<ConnImpl>> ready_;
  std::vector<std::shared_ptr<ConnImpl>> touched_;
  Notifier accept_;
  bool closed_ = false;
};

void ConnImpl::OnServerHandshake() {
  if (listener_) listener_->Ready(Self());
}

void ConnImpl::Refuse(const net::Address& from) {
  auto held = std::move(held_);
  held_.clear();
  if (listener_) listener_->Forward(from, std::move(held));
  End({Errc::handshake_failed, false, 0, "refused by the TLS engine"});
}

void ConnImpl::AddCID(const std::string& k) {
  cids_.push_back(k);
  if (listener_) listener_->Add(k, Self());
}

void ConnImpl::RemoveCID(const std::string& k) {
  std::erase(cids_, k);
  if (listener_) listener_->Remove(k);
}

void ConnImpl::Unregister() {
  if (!listener_) return;
  auto* l = listener_;
  listener_ = nullptr;
  l->Gone(this);
}

}  // namespace

// --- entry points ----------------------------------------------------------------------

namespace {
// Path MTU probes must be lost on a path too small for them, not carried
// in fragments: the UDP socket under pc (if any) sends with DF set and
// ignores the kernel's cached path MTU, so a probe above the device's MTU
// fails to send and counts as lost.
void NoFragments(const net::PacketConnPtr& pc, const Config& cfg) {
  if (cfg.disablePathMTUDiscovery) return;
  for (auto c = pc; c; c = c->Upstream()) {
    if (auto* u = dynamic_cast<net::UdpConn*>(c.get())) {
      const int fd = u->Socket().native_handle();
      int v4 = IP_PMTUDISC_PROBE, v6 = IPV6_PMTUDISC_PROBE;
      ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
      return;
    }
  }
}

asio::awaitable<Result<ConnectionPtr>> DialOn(net::PacketConnPtr pc, net::Address remote, TLSSettings tls, Config cfg,
                                              DialOptions opt) {
  NoFragments(pc, cfg);
  auto ex = pc->GetExecutor();
  auto c = std::make_shared<ConnImpl>(ex, pc, true);
  if (auto e = c->InitClient(remote, tls, cfg, opt)) {
    pc->Close();
    co_return e;
  }
  c->Start(true);
  // A resumed session with the server's remembered parameters: streams may
  // go in 0-RTT now, before the handshake ends.
  if (opt.early && c->early_) co_return ConnectionPtr(c);
  auto e = co_await ConnImpl::HandshakeOn(c);
  if (e) {
    if (e.Is(make_error_code(asio::error::operation_aborted))) c->LocalClose(0, "");
    pc->Close();
    co_return e;
  }
  co_return ConnectionPtr(c);
}
}  // namespace

asio::awaitable<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::Address remote, TLSSettings tls, Config cfg,
                                            DialOptions opt) {
  auto ex = pc->GetExecutor();
  auto cur = co_await asio::this_coro::executor;
  if (cur != ex) co_return co_await On(ex, DialOn(std::move(pc), std::move(remote), std::move(tls), std::move(cfg), opt));
  co_return co_await DialOn(std::move(pc), std::move(remote), std::move(tls), std::move(cfg), opt);
}

Result<std::shared_ptr<Listener>> Listener::Listen(net::PacketConnPtr pc, TLSSettings tls, Config cfg) {
  for (uint32_t v : cfg.versions)
    if (!VersionSupported(v)) return Error::Format("quic: QUIC version {:#x} is not supported", v);
  TLSEngine& engine = tls.engine ? *tls.engine : CurrentTLSEngine();
  auto ctx = engine.NewServer(tls);
  if (!ctx) return ctx.error();
  NoFragments(pc, cfg);
  auto l = std::make_shared<ListenerImpl>(std::move(pc), std::move(cfg), std::move(*ctx), tls.forwardRefused);
  l->Start();
  return std::shared_ptr<Listener>(l);
}

void Connection::HandleDatagrams(std::function<void(std::span<const uint8_t>)> h) {
  asio::co_spawn(
      GetExecutor(),
      [c = shared_from_this(), h = std::move(h)]() -> asio::awaitable<void> {
        std::vector<uint8_t> d;
        while (!co_await c->ReceiveDatagramInto(d)) h(d);
      },
      asio::detached);
}

}  // namespace veltrane::quic
