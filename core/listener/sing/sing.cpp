#include "core/listener/sing/sing.h"

#include "core/common/net/adapters.h"
#include "core/common/net/deadline/conn.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/server.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/uot/uot.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/protocol/muxcool.h"
#include "core/transport/vmess/protocol/protocol.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>

namespace veltrane::listener::sing {

namespace ai = adapter::inbound;
namespace s5 = transport::socks5;
namespace mux = transport::mux;
namespace uot = transport::uot;
namespace vp = transport::vmess::protocol;

const std::string_view kMuxDestination = mux::kMuxHost;
const std::string_view kVmessMuxDestination = vp::kMuxDomain;
const std::string_view kUoTLegacyDestination = uot::kLegacyMagicAddress;
const std::string_view kUoTDestination = uot::kMagicAddress;
const std::string_view kPacketAddrDestination = vp::kPacketAddrDomain;

namespace {

// Keys of the context values; their addresses tell them apart.
const char kAdditionsKey = 0;
const char kInAddrKey = 0;
const char kUserKey = 0;

ai::Additions ContextAdditions(const Context::Ptr& ctx) {
  ai::Additions out;
  if (!ctx) return out;
  if (auto a = ctx->ValueAs<ai::Additions>(&kAdditionsKey)) out = *a;
  if (auto u = ctx->ValueAs<std::string>(&kUserKey)) out.push_back(ai::WithInUser(*u));
  return out;
}

std::string_view DomainOf(const net::Address& a) { return a.IsFqdn() ? std::string_view(a.Host()) : ""; }

// An address whose IP is IPv4-mapped, as IPv4, in the given kind; none for
// an address without an IP.
net::Address RawOf(const net::Address& a, bool udp) {
  const net::Address& raw = a.RawAddr();
  if (raw.IsFqdn() || !raw.IP().IsValid()) return {};
  netip::AddrPort ap{raw.IP().Unmap(), raw.Port()};
  return udp ? net::Address::UDP(ap) : net::Address::TCP(ap);
}

// What the record of a stream and of a datagram share: network and type,
// the raw addresses, then the additions in their order (destination,
// source, inbound address, the listener's, the context's and its user).
constant::MetadataPtr Record(const ListenerConfig& cfg, const Context::Ptr& ctx, bool udp, const net::Address& source,
                             const net::Address& destination, const net::Address& inAddr) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = udp ? constant::NetWork::kUDP : constant::NetWork::kTCP;
  m->Type = cfg.Type;
  m->RawSrcAddr = RawOf(source, udp);
  m->RawDstAddr = RawOf(destination, udp);
  ai::WithDstAddr(destination)(*m);
  ai::WithSrcAddr(source)(*m);
  ai::WithInAddr(inAddr)(*m);
  ai::ApplyAdditions(*m, cfg.Additions);
  ai::ApplyAdditions(*m, ContextAdditions(ctx));
  return m;
}

// The reply writer of a datagram session, emptied when the session ends.
struct WriterHolder {
  std::mutex mu;
  net::PacketConnPtr writer;
};

class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  packet(std::shared_ptr<WriterHolder> writer, net::Address rAddr, net::Address lAddr, buf::Buffer buff)
      : writer_(std::move(writer)), rAddr_(std::move(rAddr)), lAddr_(std::move(lAddr)), buff_(std::move(buff)) {}
  std::span<const uint8_t> Data() const override { return buff_.Bytes(); }
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override {
    if (!addr.IsValid()) co_return Error::New("address is invalid");
    net::PacketConnPtr w;
    {
      std::lock_guard lk(writer_->mu);
      w = writer_->writer;
    }
    if (!w) co_return Error::New("writeBack to closed connection");
    if (auto ec = co_await w->WriteTo(b, addr)) co_return Error(ec);
    co_return b.size();
  }
  net::Address LocalAddr() const override { return rAddr_; }
  void Drop() override { buff_ = buf::Buffer(); }
  net::Address InAddr() const override { return lAddr_; }

 private:
  std::shared_ptr<WriterHolder> writer_;
  net::Address rAddr_;
  net::Address lAddr_;
  buf::Buffer buff_;
};

net::Address DestinationOf(const s5::Addr& a) {
  if (a.empty()) return {};
  return net::Address::ParseSocks(s5::String(a));
}

}  // namespace

struct ListenerHandler::Mux {
  mux::SessionConfig session;
};

Context::Ptr WithAdditions(const Context::Ptr& ctx, ai::Additions additions) {
  return Context::WithValue(ctx ? ctx : Context::Background(), &kAdditionsKey,
                            std::make_shared<const ai::Additions>(std::move(additions)));
}

Context::Ptr WithInAddr(const Context::Ptr& ctx, net::Address addr) {
  return Context::WithValue(ctx ? ctx : Context::Background(), &kInAddrKey,
                            std::make_shared<const net::Address>(std::move(addr)));
}

Context::Ptr WithUser(const Context::Ptr& ctx, std::string user) {
  return Context::WithValue(ctx ? ctx : Context::Background(), &kUserKey,
                            std::make_shared<const std::string>(std::move(user)));
}

SessionMetadata ConvertMetadata(const constant::Metadata& m) {
  SessionMetadata out;
  out.Protocol = std::string(constant::String(m.Type));
  out.Source = net::Address::Socks(m.SrcIP, "", m.SrcPort);
  std::string host = !m.Host.empty() ? m.Host : m.DstIP.IsValid() ? m.DstIP.String() : "<nil>";
  if (auto ip = netip::IPAddr::Parse(host)) {
    out.Destination = net::Address::Socks(*ip, "", m.DstPort);
  } else {
    out.Destination = net::Address::Socks({}, std::move(host), m.DstPort);
  }
  return out;
}

SessionMetadata UpstreamMetadata(const SessionMetadata& m) { return {"", m.Source, m.Destination}; }

bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return true;
  if (err.IsTimeout()) return true;
  const std::error_code ec = err.Code();
  if (!ec) return false;
  if (IsEOFCode(ec) || IsTimeoutCode(ec)) return true;
  if (ec == NetErrc::closed || ec == NetErrc::closed_pipe || ec == NetErrc::unexpected_eof) return true;
  for (auto e : {std::errc::operation_canceled, std::errc::connection_reset, std::errc::connection_aborted,
                 std::errc::broken_pipe, std::errc::bad_file_descriptor, std::errc::not_connected}) {
    if (ec == e) return true;
  }
  return false;
}

bool IsSpecialFqdn(std::string_view name) {
  return name == kMuxDestination || name == kVmessMuxDestination || name == kUoTLegacyDestination ||
         name == kUoTDestination;
}

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig cfg) {
  if (cfg.MuxOption.Brutal.Enabled) return Error::New("TCP Brutal is only supported on Linux");
  auto h = std::make_shared<ListenerHandler>();
  auto mx = std::make_shared<Mux>();
  mx->session.padding = cfg.MuxOption.Padding;
  h->cfg_ = std::move(cfg);
  h->id_ = std::make_shared<const std::array<uint8_t, 16>>(utils::NewUUIDV4().bytes);
  h->mux_ = std::move(mx);
  return h;
}

std::shared_ptr<ListenerHandler> ListenerHandler::TypeMutation(constant::Type type) const {
  auto h = std::make_shared<ListenerHandler>(*this);
  h->cfg_.Type = type;
  return h;
}

asio::awaitable<Error> ListenerHandler::NewConnection(Context::Ptr ctx, net::ConnPtr conn, SessionMetadata md) {
  if (IsSpecialFqdn(DomainOf(md.Destination))) co_return co_await ParseSpecialFqdn(ctx, conn, std::move(md));
  if (!conn->HonoursDeadlines()) conn = net::deadline::NewConn(std::move(conn));
  auto m = Record(cfg_, ctx, false, md.Source, md.Destination, conn->LocalAddr());
  co_await cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
  co_return Error();
}

namespace {

// One stream of a multiplexed session: its status, then the stream or its
// datagrams through the handler.
asio::awaitable<void> serveMuxStream(ListenerHandlerPtr h, Context::Ptr ctx, net::ConnPtr stream,
                                     mux::StreamRequest req, net::Address source) {
  const net::Address dest = DestinationOf(req.destination);
  const Error ok;
  if (auto awaited = co_await mux::WriteStatus(*stream, ok)) {
    stream->Close();
    co_return;
  }
  SessionMetadata md{"", source, dest};
  if (req.flags & mux::FlagUDP) {
    auto to = s5::UDPAddr(req.destination);
    auto pc = net::NewThreadSafePacketConn(
        mux::NewStreamPacketConn(stream, (req.flags & mux::FlagPacketAddr) != 0, to.IsValid() ? to : dest));
    Error err = co_await h->NewPacketConnection(ctx, pc, md);
    if (err) h->NewError(ctx, err);
  } else {
    Error err = co_await h->NewConnection(ctx, stream, md);
    if (err) h->NewError(ctx, err);
  }
  stream->Close();
}

asio::awaitable<void> serveMuxCoolStream(ListenerHandlerPtr h, Context::Ptr ctx, net::ConnPtr sub, SessionMetadata md) {
  Error err = co_await h->NewConnection(ctx, sub, std::move(md));
  if (err) h->NewError(ctx, err);
  sub->Close();
}

asio::awaitable<void> serveMuxCoolPackets(ListenerHandlerPtr h, Context::Ptr ctx, net::PacketConnPtr sub,
                                          SessionMetadata md) {
  Error err = co_await h->NewPacketConnection(ctx, sub, std::move(md));
  if (err) h->NewError(ctx, err);
}

}  // namespace

asio::awaitable<Error> ListenerHandler::ParseSpecialFqdn(Context::Ptr ctx, net::ConnPtr conn, SessionMetadata md) {
  const std::string_view name = DomainOf(md.Destination);
  if (name == kMuxDestination) {
    auto self = shared_from_this();
    const net::Address source = UpstreamMetadata(md).Source;
    mux::StreamReceiver receiver = [self, ctx, source](net::ConnPtr stream, mux::StreamRequest req) {
      auto ex = stream->GetExecutor();
      asio::co_spawn(ex, serveMuxStream(self, ctx, std::move(stream), std::move(req), source), asio::detached);
    };
    Error err = co_await mux::Serve(conn, std::move(receiver), mux_->session);
    // A session's ordinary end (the client closed, the connection reset)
    // is no error of the service.
    co_return ShouldIgnorePacketError(err) ? Error() : err;
  }
  if (name == kVmessMuxDestination) {
    // Every sub-session (TCP, UDP, XUDP) comes back to this handler.
    auto self = shared_from_this();
    const net::Address source = md.Source;
    vp::MuxCoolReceiver r;
    r.stream = [self, ctx, source](net::ConnPtr sub, s5::Addr target) {
      asio::co_spawn(sub->GetExecutor(), serveMuxCoolStream(self, ctx, sub, {"", source, DestinationOf(target)}),
                     asio::detached);
    };
    r.packets = [self, ctx, source](net::PacketConnPtr sub, s5::Addr target) {
      auto ex = sub->GetExecutor();
      asio::co_spawn(ex, serveMuxCoolPackets(self, ctx, net::NewThreadSafePacketConn(std::move(sub)),
                                             {"", source, DestinationOf(target)}),
                     asio::detached);
    };
    Error err = co_await vp::ServeMuxCool(conn, std::move(r));
    co_return ShouldIgnorePacketError(err) ? Error() : err;
  }
  if (name == kUoTLegacyDestination) {
    md.Destination = net::Address::Socks(netip::IPAddr::V4(0, 0, 0, 0), "", 0);
    co_return co_await NewPacketConnection(ctx, net::NewThreadSafePacketConn(uot::NewServerConn(conn, 1)),
                                           std::move(md));
  }
  if (name == kUoTDestination) {
    // The request, read to its last byte and no further.
    std::vector<uint8_t> b;
    uot::ParsedRequest req;
    while (req.size == 0) {
      uint8_t c = 0;
      if (auto ec = co_await net::ReadFull(*conn, std::span<uint8_t>(&c, 1))) {
        co_return Error::Wrap("read UoT request", Error(ec));
      }
      b.push_back(c);
      auto p = uot::ParseRequest(b);
      if (!p) co_return Error::Wrap("read UoT request", p.error());
      req = std::move(*p);
    }
    md.Destination = req.request.Destination;
    co_return co_await NewPacketConnection(ctx, net::NewThreadSafePacketConn(uot::NewServerConn(conn, req.request)),
                                           std::move(md));
  }
  co_return Error::New("not special fqdn");
}

asio::awaitable<Error> ListenerHandler::NewPacketConnection(Context::Ptr ctx, net::PacketConnPtr pc,
                                                            SessionMetadata md) {
  if (DomainOf(md.Destination) == kPacketAddrDestination) pc = transport::vless::NewPacketAddrConn(pc);
  const std::string id = utils::NewUUIDV4().String();
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = pc;
  net::Address lAddr = pc->LocalAddr();
  if (ctx) {
    if (auto in = ctx->ValueAs<net::Address>(&kInAddrKey)) lAddr = *in;
  }
  const net::Address rAddr =
      net::Address::Custom(std::string(constant::String(cfg_.Type)), id, RawOf(md.Source, true));
  std::error_code ec;
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (d.ec) {
      ec = d.ec;
      break;
    }
    auto pkt = std::make_shared<packet>(holder, rAddr, lAddr, std::move(d.payload));
    handlePacket(ctx, std::move(pkt), md.Source, d.from, lAddr);
  }
  {
    std::lock_guard lk(holder->mu);
    holder->writer.reset();
  }
  pc->Close();
  Error err(ec);
  if (ShouldIgnorePacketError(err)) co_return Error();
  co_return err;
}

void ListenerHandler::NewPacket(const Context::Ptr& ctx, netip::AddrPort key, buf::Buffer payload,
                                const SessionMetadata& md, const std::function<net::PacketConnPtr()>& init) {
  auto holder = std::make_shared<WriterHolder>();
  holder->writer = init ? init() : nullptr;
  net::Address rAddr = RawOf(md.Source, true);
  if (cfg_.Type != constant::Type::kTun) {
    rAddr = net::Address::Custom(std::string(constant::String(cfg_.Type)),
                                 fmt::format("{}:{}", utils::UUID{*id_}.String(), key.String()), rAddr);
  }
  net::Address lAddr = holder->writer ? holder->writer->LocalAddr() : net::Address();
  auto pkt = std::make_shared<packet>(holder, std::move(rAddr), lAddr, std::move(payload));
  handlePacket(ctx, std::move(pkt), md.Source, md.Destination, lAddr);
}

void ListenerHandler::handlePacket(const Context::Ptr& ctx, std::shared_ptr<constant::UDPPacket> pkt,
                                   const net::Address& source, const net::Address& destination,
                                   const net::Address& inAddr) const {
  auto m = Record(cfg_, ctx, true, source, destination, inAddr);
  cfg_.Tunnel->HandleUDPPacket(std::move(pkt), std::move(m));
}

void ListenerHandler::NewError(const Context::Ptr&, const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(cfg_.Type), err.Message());
}

namespace {
// Holds the handler for as long as the stream is served.
asio::awaitable<void> serveSocket(ListenerHandlerPtr h, ai::SocksAddr target, net::ConnPtr conn,
                                  ai::Additions additions) {
  co_await h->HandleSocket(std::move(target), std::move(conn), std::move(additions));
}
}  // namespace

void ListenerHandler::SpawnSocket(ai::SocksAddr target, net::ConnPtr conn, std::string user) {
  ai::Additions extra;
  if (!user.empty()) extra.push_back(ai::WithInUser(std::move(user)));
  auto ex = conn->GetExecutor();
  asio::co_spawn(ex, serveSocket(shared_from_this(), std::move(target), std::move(conn), std::move(extra)),
                 asio::detached);
}

asio::awaitable<void> ListenerHandler::HandleSocket(ai::SocksAddr target, net::ConnPtr conn, ai::Additions additions) {
  auto m = ai::NewSocket(target, *conn, cfg_.Type, cfg_.Additions);
  if (IsSpecialFqdn(m->Host)) {
    auto ctx = WithAdditions(Context::Background(), std::move(additions));
    SessionMetadata md = ConvertMetadata(*m);
    Error err = co_await ParseSpecialFqdn(ctx, conn, std::move(md));
    if (err) conn->Close();
    co_return;
  }
  ai::ApplyAdditions(*m, additions);
  co_await cfg_.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

}  // namespace veltrane::listener::sing
