// Address codec on arbitrary bytes: splitting, printing, parsing back,
// datagram headers and stream reads must agree and stay inside the input.
#include "core/testing/memory_conn.h"
#include "core/transport/socks5/socks5.h"

#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <cstring>

namespace s5 = veltrane::transport::socks5;
using veltrane::testing::ScriptedConn;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

asio::awaitable<void> ReadBoth(std::shared_ptr<ScriptedConn> a, std::shared_ptr<ScriptedConn> b,
                               std::span<const uint8_t> want) {
  std::array<uint8_t, s5::MaxAddrLen> buf;
  auto r = co_await s5::ReadAddr(*a, buf);
  auto r0 = co_await s5::ReadAddr0(*b);
  Check(r.ok() == r0.ok());
  // A stream read accepts exactly what SplitAddr accepts, and takes no more.
  Check(r.ok() == !want.empty());
  if (r.ok()) {
    Check(r->size() == want.size() && std::memcmp(r->data(), want.data(), want.size()) == 0);
    Check(r0->size() == want.size() && std::memcmp(r0->data(), want.data(), want.size()) == 0);
    Check(a->Consumed() == want.size() && b->Consumed() == want.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  std::span<const uint8_t> in(data, size);

  s5::AddrView a = s5::SplitAddr(in);
  if (!a.empty()) {
    Check(a.data() == data && a.size() <= size && a.size() <= s5::MaxAddrLen);
    std::string text = s5::String(a);
    veltrane::net::Address udp = s5::UDPAddr(a);
    Check(udp.IsValid() == (a[0] != s5::AtypDomainName));
    // IP addresses print and parse back to the same bytes; IPv4-mapped IPv6
    // comes back in its 4-byte form.
    if (a[0] == s5::AtypIPv4) {
      s5::Addr back = s5::ParseAddr(text);
      Check(back.size() == a.size() && std::memcmp(back.data(), a.data(), a.size()) == 0);
    }
    s5::Addr again = s5::ParseAddrToSocksAddr(udp);
    if (udp.IsValid()) Check(!again.empty());
  }

  // Parsing arbitrary text gives a whole address or nothing.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  s5::Addr parsed = s5::ParseAddr(text);
  if (!parsed.empty()) Check(s5::SplitAddr(parsed).size() == parsed.size());
  // Any name up to 255 bytes is one whole address; a longer one none.
  auto named = s5::AddrFromName(text, 443);
  Check(named.ok() == (size <= 255));
  if (named.ok()) Check(s5::SplitAddr(*named).size() == named->size() && !s5::UDPAddr(*named).IsValid());

  // Datagram header: decode in place, encode back to the same bytes.
  std::vector<uint8_t> dgram(data, data + size);
  auto dec = s5::DecodeUDPPacket(dgram);
  if (dec.ok()) {
    Check(dec->addr.data() == dgram.data() + 3);
    auto enc = s5::EncodeUDPPacket(dec->addr, dec->payload);
    Check(enc.ok() && *enc == dgram);
  }

  // Stream reads, in chunk sizes taken from the input itself.
  ScriptedConn::Options opt;
  for (size_t i = 0; i < size && i < 8; ++i) opt.chunks.push_back(data[i] % 5);
  auto c1 = ScriptedConn::Make(io.get_executor(), std::string(text), opt);
  auto c2 = ScriptedConn::Make(io.get_executor(), std::string(text), opt);
  asio::co_spawn(io, ReadBoth(c1, c2, a), asio::detached);
  io.restart();
  io.run();
  return 0;
}
