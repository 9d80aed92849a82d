// Mux.Cool sub-sessions over one stream.
#include "core/transport/vmess/protocol/muxcool.h"

#include "core/common/net/sync.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "core/transport/vmess/protocol/protocol.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace veltrane::transport::vmess::protocol {

Result<MuxFrame> ParseMuxFrame(std::span<const uint8_t> b) {
  MuxFrame f;
  if (b.size() < 2) return f;
  const size_t ml = size_t(b[0] << 8 | b[1]);
  if (ml < 4) return Error(make_error_code(Errc::bad_packet));
  if (b.size() < 2 + ml) return f;
  auto meta = b.subspan(2, ml);
  f.id = uint16_t(meta[0] << 8 | meta[1]);
  f.status = meta[2];
  f.option = meta[3];
  if (f.status < kStatusNew || f.status > kStatusKeepAlive) return Error(make_error_code(Errc::bad_packet));
  if ((f.status == kStatusNew || f.status == kStatusKeep) && ml > 4) {
    f.network = meta[4];
    if (f.network != kMuxNetworkTCP && f.network != kMuxNetworkUDP) return Error(make_error_code(Errc::bad_packet));
    auto a = ParseVmessAddr(meta.subspan(5));
    if (!a || a->second == 0) return Error(make_error_code(Errc::bad_packet));
    f.target = std::move(a->first);
  } else if (f.status == kStatusNew) {
    return Error(make_error_code(Errc::bad_packet));  // a New frame names its target
  }
  size_t at = 2 + ml;
  if (f.option & kMuxOptionData) {
    if (b.size() < at + 2) return MuxFrame{};
    const size_t dl = size_t(b[at] << 8 | b[at + 1]);
    if (b.size() < at + 2 + dl) return MuxFrame{};
    f.offset = at + 2;
    f.length = dl;
    at += 2 + dl;
  }
  f.size = at;
  return f;
}

Error AppendMuxFrame(std::vector<uint8_t>& out, uint16_t id, uint8_t status, uint8_t network, socks5::AddrView target,
                     std::span<const uint8_t> data) {
  std::vector<uint8_t> addr;
  if (!target.empty()) {
    auto a = VmessAddr(target);
    if (!a) return a.error();
    addr = std::move(*a);
  }
  if (data.size() > 65535) return make_error_code(Errc::packet_too_large);
  const bool withData = status != kStatusEnd;
  const size_t ml = 4 + (addr.empty() ? 0 : 1 + addr.size());
  out.push_back(uint8_t(ml >> 8));
  out.push_back(uint8_t(ml));
  out.push_back(uint8_t(id >> 8));
  out.push_back(uint8_t(id));
  out.push_back(status);
  out.push_back(withData ? kMuxOptionData : 0);
  if (!addr.empty()) {
    out.push_back(network);
    out.insert(out.end(), addr.begin(), addr.end());
  }
  if (withData) {
    out.push_back(uint8_t(data.size() >> 8));
    out.push_back(uint8_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return {};
}

namespace {

constexpr size_t kUnreadLimit = 1 << 20;
constexpr size_t kMaxFrame = 2 + 65535 + 2 + 65535;
// The reader's buffer starts small and grows to what a frame needs.
constexpr size_t kFirstBuffer = 16384;

struct Session;

// One sub-session: what its frames brought and who waits for it.
struct Sub {
  uint16_t id = 0;
  uint8_t network = 0;
  std::mutex mu;
  std::deque<std::pair<std::vector<uint8_t>, socks5::Addr>> in;  // data, and its target (UDP)
  size_t inFront = 0;  // bytes of in.front() already read (TCP)
  size_t unread = 0;
  socks5::Addr last;    // the target of the last frame that named one (UDP)
  bool eof = false;     // End came or the session ended
  bool closed = false;  // closed by our side: End sent
  std::shared_ptr<net::Waker> reader;
};

struct Session : std::enable_shared_from_this<Session> {
  net::ConnPtr stream;
  net::AsyncMutex writeMu;
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<Sub>> subs;
  std::shared_ptr<net::Waker> drained;  // the frame reader, held by a full sub
  bool ended = false;

  asio::awaitable<std::error_code> Write(std::span<const uint8_t> b) {
    if (auto ec = co_await writeMu.Lock()) co_return ec;
    net::AsyncLockGuard g(writeMu);
    co_return (co_await stream->Write(b)).ec;
  }

  // Sends End once and forgets the sub.
  asio::awaitable<void> End(std::shared_ptr<Sub> s) {
    {
      std::lock_guard lk(s->mu);
      if (s->closed) co_return;
      s->closed = true;
    }
    bool send;
    {
      std::lock_guard lk(mu);
      auto it = subs.find(s->id);
      if (it != subs.end() && it->second == s) subs.erase(it);
      send = !ended;
    }
    drained->Wake();
    if (!send) co_return;
    std::vector<uint8_t> out;
    AppendMuxFrame(out, s->id, kStatusEnd, 0, {}, {});
    co_await Write(out);
  }

  // Bytes taken by a reader: the frame reader goes on once below the limit.
  void Took(Sub& s, size_t n) {
    s.unread -= n;
    if (s.unread < kUnreadLimit) drained->Wake();
  }
};

class SubStream final : public net::Conn {
 public:
  SubStream(std::shared_ptr<Session> s, std::shared_ptr<Sub> sub) : s_(std::move(s)), sub_(std::move(sub)) {}
  ~SubStream() override { Close(); }
  asio::any_io_executor GetExecutor() const override { return s_->stream->GetExecutor(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    for (;;) {
      {
        std::lock_guard lk(sub_->mu);
        if (!sub_->in.empty()) {
          auto& front = sub_->in.front().first;
          const size_t n = std::min(b.size(), front.size() - sub_->inFront);
          if (n) std::memcpy(b.data(), front.data() + sub_->inFront, n);
          sub_->inFront += n;
          if (sub_->inFront == front.size()) {
            sub_->in.pop_front();
            sub_->inFront = 0;
          }
          s_->Took(*sub_, n);
          co_return net::IoResult{n, {}};
        }
        if (sub_->closed) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
        if (sub_->eof) co_return net::IoResult{0, make_error_code(NetErrc::eof)};
      }
      if (auto ec = co_await sub_->reader->Wait()) co_return net::IoResult{0, ec};
    }
  }

  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    size_t done = 0;
    while (done < b.size()) {
      {
        std::lock_guard lk(sub_->mu);
        if (sub_->closed) co_return net::IoResult{done, make_error_code(NetErrc::closed)};
      }
      const auto piece = b.subspan(done, std::min<size_t>(b.size() - done, 65535));
      std::vector<uint8_t> out;
      out.reserve(piece.size() + 8);
      AppendMuxFrame(out, sub_->id, kStatusKeep, 0, {}, piece);
      if (auto ec = co_await s_->Write(out)) co_return net::IoResult{done, ec};
      done += piece.size();
    }
    co_return net::IoResult{done, {}};
  }

  std::error_code Close() override {
    asio::co_spawn(GetExecutor(), s_->End(sub_), asio::detached);
    sub_->reader->Wake();
    return {};
  }
  net::Address LocalAddr() const override { return s_->stream->LocalAddr(); }
  net::Address RemoteAddr() const override { return s_->stream->RemoteAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Sub> sub_;
};

class SubPackets final : public net::PacketConn {
 public:
  SubPackets(std::shared_ptr<Session> s, std::shared_ptr<Sub> sub) : s_(std::move(s)), sub_(std::move(sub)) {}
  ~SubPackets() override { Close(); }
  asio::any_io_executor GetExecutor() const override { return s_->stream->GetExecutor(); }

  asio::awaitable<net::PacketResult> ReadFrom(std::span<uint8_t> b) override {
    for (;;) {
      {
        std::lock_guard lk(sub_->mu);
        if (!sub_->in.empty()) {
          auto [data, target] = std::move(sub_->in.front());
          sub_->in.pop_front();
          s_->Took(*sub_, data.size());
          const size_t n = std::min(b.size(), data.size());
          if (n) std::memcpy(b.data(), data.data(), n);
          net::Address from = socks5::UDPAddr(target);
          if (!from.IsValid()) from = net::Address::ParseSocks(socks5::String(target));
          co_return net::PacketResult{n, std::move(from), {}};
        }
        if (sub_->closed) co_return net::PacketResult{0, {}, make_error_code(NetErrc::closed)};
        if (sub_->eof) co_return net::PacketResult{0, {}, make_error_code(NetErrc::eof)};
      }
      if (auto ec = co_await sub_->reader->Wait()) co_return net::PacketResult{0, {}, ec};
    }
  }

  asio::awaitable<std::error_code> WriteTo(std::span<const uint8_t> b, const net::Address& to) override {
    {
      std::lock_guard lk(sub_->mu);
      if (sub_->closed) co_return make_error_code(NetErrc::closed);
    }
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    if (a.empty()) co_return make_error_code(Errc::bad_address);
    std::vector<uint8_t> out;
    if (Error e = AppendMuxFrame(out, sub_->id, kStatusKeep, kMuxNetworkUDP, a, b)) {
      co_return e.Code() ? e.Code() : make_error_code(Errc::bad_address);
    }
    co_return co_await s_->Write(out);
  }

  std::error_code Close() override {
    asio::co_spawn(GetExecutor(), s_->End(sub_), asio::detached);
    sub_->reader->Wake();
    return {};
  }
  net::Address LocalAddr() const override { return s_->stream->LocalAddr(); }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  std::shared_ptr<Session> s_;
  std::shared_ptr<Sub> sub_;
};

}  // namespace

asio::awaitable<Error> ServeMuxCool(net::ConnPtr stream, MuxCoolReceiver receiver) {
  auto ex = stream->GetExecutor();
  auto s = std::make_shared<Session>();
  s->stream = stream;
  s->drained = std::make_shared<net::Waker>(ex);
  std::vector<uint8_t> rbuf(kFirstBuffer);
  size_t start = 0, end = 0;
  Error result;
  for (;;) {
    auto f = ParseMuxFrame(std::span<const uint8_t>(rbuf.data() + start, end - start));
    if (!f) {
      result = f.error();
      break;
    }
    if (f->size == 0) {
      if (start == end) {
        start = end = 0;
      } else if (end == rbuf.size() && start > 0) {
        std::memmove(rbuf.data(), rbuf.data() + start, end - start);
        end -= start;
        start = 0;
      }
      // A whole buffer that holds no whole frame: one frame is larger.
      if (end == rbuf.size()) {
        if (rbuf.size() >= kMaxFrame) {  // cannot happen: a frame fits in kMaxFrame
          result = Error(make_error_code(Errc::bad_packet));
          break;
        }
        rbuf.resize(std::min(2 * rbuf.size(), kMaxFrame));
      }
      auto r = co_await stream->Read(std::span<uint8_t>(rbuf).subspan(end));
      end += r.n;
      if (r.ec) {
        if (r.ec != NetErrc::eof) result = Error(r.ec);
        break;
      }
      continue;
    }
    const uint8_t* data = rbuf.data() + start + f->offset;
    start += f->size;
    std::shared_ptr<Sub> sub;
    {
      std::lock_guard lk(s->mu);
      auto it = s->subs.find(f->id);
      if (it != s->subs.end()) sub = it->second;
    }
    if (f->status == kStatusNew) {
      if (sub) continue;  // the id is in use: the frame is dropped
      sub = std::make_shared<Sub>();
      sub->id = f->id;
      sub->network = f->network;
      sub->reader = std::make_shared<net::Waker>(ex);
      {
        std::lock_guard lk(s->mu);
        s->subs[f->id] = sub;
      }
      if (f->network == kMuxNetworkTCP) {
        if (receiver.stream) receiver.stream(std::make_shared<SubStream>(s, sub), f->target);
      } else if (receiver.packets) {
        receiver.packets(std::make_shared<SubPackets>(s, sub), f->target);
      }
    }
    if (!sub) continue;  // data of a sub-session that is gone
    if (f->status == kStatusEnd) {
      {
        std::lock_guard lk(sub->mu);
        sub->eof = true;
      }
      sub->reader->Wake();
      std::lock_guard lk(s->mu);
      s->subs.erase(f->id);
      continue;
    }
    if (f->status == kStatusKeepAlive || !(f->option & kMuxOptionData)) continue;
    // An empty frame is no data for a stream (a read hands out bytes or an
    // error); for UDP it is an empty datagram.
    if (f->length == 0 && sub->network == kMuxNetworkTCP) continue;
    bool full;
    {
      std::lock_guard lk(sub->mu);
      if (sub->closed) continue;
      // UDP frames without a target go where the last one went.
      if (!f->target.empty()) sub->last = f->target;
      sub->in.emplace_back(std::vector<uint8_t>(data, data + f->length), sub->last);
      sub->unread += f->length;
      full = sub->unread >= kUnreadLimit;
    }
    sub->reader->Wake();
    while (full) {
      if (auto awaited = co_await s->drained->Wait()) break;
      std::lock_guard lk(sub->mu);
      full = sub->unread >= kUnreadLimit && !sub->closed;
    }
  }
  std::map<uint16_t, std::shared_ptr<Sub>> left;
  {
    std::lock_guard lk(s->mu);
    s->ended = true;
    left.swap(s->subs);
  }
  for (auto& [id, sub] : left) {
    {
      std::lock_guard lk(sub->mu);
      sub->eof = true;
    }
    sub->reader->Wake();
  }
  stream->Close();
  co_return result;
}

}  // namespace veltrane::transport::vmess::protocol
