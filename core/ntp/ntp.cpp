#include "core/ntp/ntp.h"

#include "core/common/net/packet.h"
#include "core/common/netip/netip.h"
#include "core/component/ca/clock.h"
#include "core/component/resolver/resolver.h"

#include <openssl/rand.h>

#include <vector>

namespace veltrane::ntp {

namespace {

using SysClock = std::chrono::system_clock;

// Seconds from 1900-01-01 to 1970-01-01.
constexpr int64_t kUnixEpoch = 2208988800LL;

uint64_t Get64(std::span<const uint8_t> b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

}  // namespace

SysClock::time_point Now() { return ca::Now(); }
void SetOffset(std::chrono::nanoseconds offset) { ca::SetOffset(offset); }
std::chrono::nanoseconds GetOffset() { return ca::Offset(); }

uint64_t ToTimestamp(SysClock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  __int128 fixed = (static_cast<__int128>(ns) << 32) / 1000000000 + (static_cast<__int128>(kUnixEpoch) << 32);
  return static_cast<uint64_t>(fixed);
}

SysClock::time_point FromTimestamp(uint64_t ts, SysClock::time_point ref) {
  // Modular difference of two 32.32 values: signed, within +-68 years.
  auto diff = static_cast<int64_t>(ts - ToTimestamp(ref));
  auto ns = static_cast<int64_t>((static_cast<__int128>(diff) * 1000000000) >> 32);
  return ref + std::chrono::duration_cast<SysClock::duration>(std::chrono::nanoseconds(ns));
}

std::array<uint8_t, kPacketSize> BuildRequest(uint64_t transmit) {
  std::array<uint8_t, kPacketSize> p{};
  p[0] = (4 << 3) | 3;  // leap 0, version 4, client
  for (size_t i = 0; i < 8; ++i) p[40 + i] = static_cast<uint8_t>(transmit >> (56 - 8 * i));
  return p;
}

Result<Response> ParseResponse(std::span<const uint8_t> b, uint64_t sent, SysClock::time_point t1,
                               SysClock::time_point t4) {
  if (b.size() < kPacketSize) return Error::Format("ntp answer too short: {} bytes", b.size());
  const int leap = b[0] >> 6, version = (b[0] >> 3) & 7, mode = b[0] & 7;
  if (mode != 4) return Error::Format("ntp answer has mode {}, not server", mode);
  if (version < 3 || version > 4) return Error::Format("ntp answer has version {}", version);
  if (Get64(b, 24) != sent) return Error::New("ntp answer does not match the request");
  const uint8_t stratum = b[1];
  if (stratum == 0) {
    // A kiss-o'-death code is four ASCII letters.
    std::string code;
    for (size_t i = 12; i < 16; ++i) code.push_back(b[i] >= 0x20 && b[i] < 0x7f ? static_cast<char>(b[i]) : '?');
    return Error::Format("ntp server refused: kiss code {}", code);
  }
  if (leap == 3) return Error::New("ntp server clock is not synchronised");
  const uint64_t recv = Get64(b, 32), xmit = Get64(b, 40);
  if (recv == 0 || xmit == 0) return Error::New("ntp answer has no time stamps");
  const auto t2 = FromTimestamp(recv, t1), t3 = FromTimestamp(xmit, t1);
  Response r;
  r.Time = t3;
  r.Stratum = stratum;
  r.Offset = std::chrono::duration_cast<std::chrono::nanoseconds>(((t2 - t1) + (t3 - t4)) / 2);
  r.RTT = std::chrono::duration_cast<std::chrono::nanoseconds>((t4 - t1) - (t3 - t2));
  return r;
}

asio::awaitable<Result<Response>> Exchange(Context::Ptr ctx, std::shared_ptr<constant::Dialer> dialer,
                                           std::string host, uint16_t port) {
  if (!ctx) ctx = Context::Background();
  auto [ectx, cancel] = Context::WithTimeout(ctx, kExchangeTimeout);
  struct Cancel {
    Context::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  auto ip = netip::IPAddr::Parse(host);
  if (!ip) {
    auto r = co_await resolver::ResolveIPWithResolver(ectx, host, nullptr);
    if (!r) co_return r.error();
    ip = *r;
  }
  const netip::AddrPort server{ip->Unmap(), port};
  auto pc = co_await dialer->ListenPacket(ectx, "udp", "", server);
  if (!pc) co_return pc.error();
  net::PacketConnPtr conn = *pc;
  // A proxied connection may not honour deadlines: the context's end closes it.
  auto closer = ectx->AfterFunc(conn->GetExecutor(), [conn] { conn->Close(); });
  struct CloseAtEnd {
    net::PacketConnPtr c;
    std::shared_ptr<Context::AfterFuncHandle> h;
    ~CloseAtEnd() {
      h->Stop();
      c->Close();
    }
  } closeAtEnd{conn, closer};
  conn->SetDeadline(net::Clock::now() + kExchangeTimeout);

  // The low bits of the stamp are random so a blind answer cannot match.
  uint16_t noise = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&noise), sizeof noise);
  const auto t1 = SysClock::now();
  const uint64_t sent = (ToTimestamp(t1) & ~uint64_t{0xffff}) | noise;
  const auto req = BuildRequest(sent);
  if (auto ec = co_await conn->WriteTo(req, net::Address::UDP(server))) {
    if (ectx->Done()) co_return ectx->Err();
    co_return Error::Format("write to ntp server {}: {}", server.String(), ec.message());
  }
  std::vector<uint8_t> buf(512);
  for (;;) {
    auto rd = co_await conn->ReadFrom(buf);
    const auto t4 = SysClock::now();
    if (rd.ec) {
      if (ectx->Done()) co_return ectx->Err();
      co_return Error::Format("read from ntp server {}: {}", server.String(), rd.ec.message());
    }
    auto from = rd.from.AddrPort();
    if (from.IsValid() && (from.addr.Unmap() != server.addr || from.port != server.port)) continue;
    std::span<const uint8_t> got(buf.data(), rd.n);
    if (got.size() >= kPacketSize && Get64(got, 24) != sent) continue;  // a late answer to an earlier request
    auto r = ParseResponse(got, sent, t1, t4);
    co_return r;
  }
}

}  // namespace veltrane::ntp
