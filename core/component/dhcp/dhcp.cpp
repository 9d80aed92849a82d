#include "core/component/dhcp/dhcp.h"

#include "core/common/sockopt/sockopt.h"
#include "core/common/utils/random.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veltrane::dhcp {

const Error ErrNotResponding = Error::New("DHCP not responding");
const Error ErrNotFound = Error::New("DNS option not found");
const Error ErrMalformed = Error::New("malformed DHCPv4 message");

namespace {

constexpr size_t kHeaderLen = 236;
constexpr uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr size_t kMinLen = 300;
constexpr size_t kMaxDatagram = 576;
constexpr uint8_t kOptionPad = 0;
constexpr uint8_t kOptionEnd = 255;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void PutAddr(std::vector<uint8_t>& b, const netip::IPAddr& a) {
  auto v4 = a.Unmap();
  std::array<uint8_t, 4> bytes{};
  if (v4.Is4()) bytes = v4.As4();
  b.insert(b.end(), bytes.begin(), bytes.end());
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2); }
netip::IPAddr GetAddr(const uint8_t* p) { return netip::IPAddr::V4(p[0], p[1], p[2], p[3]); }

}  // namespace

uint8_t Message::MessageType() const {
  auto it = Options.find(OptionMessageType);
  return it == Options.end() || it->second.empty() ? 0 : it->second[0];
}

std::optional<std::vector<netip::IPAddr>> Message::DNS() const {
  auto it = Options.find(OptionDomainNameServer);
  if (it == Options.end() || it->second.empty()) return std::nullopt;
  std::vector<netip::IPAddr> out;
  for (size_t i = 0; i + 4 <= it->second.size(); i += 4) out.push_back(GetAddr(it->second.data() + i));
  return out;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> b;
  b.reserve(kMinLen);
  b.push_back(m.OpCode);
  b.push_back(m.HWType);
  b.push_back(static_cast<uint8_t>(std::min<size_t>(m.ClientHWAddr.size(), 16)));
  b.push_back(m.HopCount);
  Put32(b, m.TransactionID);
  Put16(b, m.NumSeconds);
  Put16(b, m.Flags);
  PutAddr(b, m.ClientIPAddr);
  PutAddr(b, m.YourIPAddr);
  PutAddr(b, m.ServerIPAddr);
  PutAddr(b, m.GatewayIPAddr);
  uint8_t chaddr[16] = {};
  std::copy_n(m.ClientHWAddr.begin(), std::min<size_t>(m.ClientHWAddr.size(), 16), chaddr);
  b.insert(b.end(), chaddr, chaddr + 16);
  b.resize(b.size() + 64 + 128, 0);  // server host name and boot file name
  b.insert(b.end(), kMagic, kMagic + 4);
  for (const auto& [code, value] : m.Options) {
    if (code == kOptionPad || code == kOptionEnd) continue;
    // Values longer than one option's 255 bytes go out in several (RFC 3396).
    size_t off = 0;
    do {
      size_t n = std::min<size_t>(value.size() - off, 255);
      b.push_back(code);
      b.push_back(static_cast<uint8_t>(n));
      b.insert(b.end(), value.begin() + static_cast<std::ptrdiff_t>(off),
               value.begin() + static_cast<std::ptrdiff_t>(off + n));
      off += n;
    } while (off < value.size());
  }
  b.push_back(kOptionEnd);
  if (b.size() < kMinLen) b.resize(kMinLen, kOptionPad);
  return b;
}

Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderLen + 4 || std::memcmp(d.data() + kHeaderLen, kMagic, 4) != 0) return ErrMalformed;
  Message m;
  m.OpCode = d[0];
  m.HWType = d[1];
  size_t hlen = d[2];
  if (hlen > 16) return ErrMalformed;
  m.HopCount = d[3];
  m.TransactionID = Get32(&d[4]);
  m.NumSeconds = Get16(&d[8]);
  m.Flags = Get16(&d[10]);
  m.ClientIPAddr = GetAddr(&d[12]);
  m.YourIPAddr = GetAddr(&d[16]);
  m.ServerIPAddr = GetAddr(&d[20]);
  m.GatewayIPAddr = GetAddr(&d[24]);
  m.ClientHWAddr.assign(d.begin() + 28, d.begin() + 28 + static_cast<std::ptrdiff_t>(hlen));
  size_t i = kHeaderLen + 4;
  while (i < d.size()) {
    uint8_t code = d[i++];
    if (code == kOptionPad) continue;
    if (code == kOptionEnd) break;
    if (i >= d.size()) return ErrMalformed;
    size_t n = d[i++];
    if (n > d.size() - i) return ErrMalformed;
    auto& v = m.Options[code];
    v.insert(v.end(), d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return m;
}

Result<Message> NewDiscovery(std::span<const uint8_t> hwaddr) {
  if (hwaddr.size() > 16) return Error::New("hardware address longer than 16 bytes");
  Message m;
  m.OpCode = OpBootRequest;
  m.HWType = 1;
  uint8_t xid[4];
  utils::RandomBytes(xid);
  m.TransactionID = Get32(xid);
  m.Flags = FlagBroadcast;
  m.ClientHWAddr.assign(hwaddr.begin(), hwaddr.end());
  m.Options[OptionMessageType] = {MessageTypeDiscover};
  m.Options[OptionParameterRequestList] = {OptionSubnetMask, OptionRouter, OptionDomainName, OptionDomainNameServer};
  return m;
}

namespace {

Error SetIntOption(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
  }
  return {};
}

}  // namespace

asio::awaitable<Result<net::PacketConnPtr>> ListenDHCPClient(Context::Ptr ctx, std::string ifaceName) {
  auto ex = co_await asio::this_coro::executor;
  dialer::ListenConfig lc;
  lc.Controls.push_back([](std::string_view, std::string_view, int fd) { return sockopt::RawConnReuseaddr(fd); });
  lc.Controls.push_back([name = ifaceName](std::string_view, std::string_view, int fd) -> Error {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), static_cast<socklen_t>(name.size())) != 0) {
      return Error::New(fmt::format("bind to interface {}: {}", name, std::strerror(errno)));
    }
    return {};
  });
  lc.Controls.push_back([](std::string_view, std::string_view, int fd) {
    return SetIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1, "broadcast");
  });
  co_return lc.ListenPacket(ex, "udp4", "0.0.0.0:68");
}

asio::awaitable<Result<std::vector<netip::IPAddr>>> ResolveDNSFromDHCP(Context::Ptr ctx, std::string ifaceName) {
  if (!ctx) ctx = Context::Background();
  auto listened = co_await ListenDHCPClient(ctx, ifaceName);
  if (!listened) co_return listened.error();
  net::PacketConnPtr conn = *listened;
  // The socket goes when this call returns, or when ctx ends, which ends the wait.
  auto ex = co_await asio::this_coro::executor;
  auto stop = ctx->AfterFunc(ex, [conn] { conn->Close(); });
  struct Closer {
    net::PacketConnPtr c;
    std::shared_ptr<Context::AfterFuncHandle> h;
    ~Closer() {
      h->Stop();
      c->Close();
    }
  } closer{conn, stop};

  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return ifc.error();
  auto discovery = NewDiscovery((*ifc)->HardwareAddr);
  if (!discovery) co_return discovery.error();
  const uint32_t xid = discovery->TransactionID;
  std::vector<uint8_t> wire = Encode(*discovery);
  const net::Address server = net::Address::UDP({netip::IPAddr::V4(255, 255, 255, 255), 67});
  auto sent = co_await conn->WriteTo(wire, server);
  if (sent) co_return Error(sent);

  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (ctx->Done()) co_return ErrNotResponding;
    if (r.ec) co_return ErrNotFound;
    if (auto got = ReadOffer(std::span<const uint8_t>(buf.data(), r.n), xid)) co_return std::move(*got);
  }
}

std::optional<Result<std::vector<netip::IPAddr>>> ReadOffer(std::span<const uint8_t> datagram, uint32_t xid) {
  auto m = Decode(datagram);
  if (!m || m->OpCode != OpBootReply || m->MessageType() != MessageTypeOffer || m->TransactionID != xid) {
    return std::nullopt;
  }
  auto dns = m->DNS();
  if (!dns) return Result<std::vector<netip::IPAddr>>(ErrNotFound);
  return Result<std::vector<netip::IPAddr>>(std::move(*dns));
}

}  // namespace veltrane::dhcp
