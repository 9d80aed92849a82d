#include "core/dns/client.h"

#include "core/component/resolver/resolver.h"

#include "core/common/runtime/runtime.h"
#include "core/dns/wait.h"
#include "core/log/log.h"

#include <algorithm>

namespace veltrane::dns {

using namespace std::chrono_literals;

namespace {

constexpr auto kExchangeTimeout = 5s;
constexpr size_t kDefaultUDPSize = 4096;

bool IsWrapperKey(const std::string& k) {
  return k == "disable-ipv4" || k == "disable-ipv6" || k.rfind("disable-qtype-", 0) == 0 || k == "ecs" ||
         k == "ecs-override";
}

// Equal on every key the filter keeps, in both directions.
template <typename Keep>
bool ParamsEqual(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                 Keep keep) {
  auto covered = [&](const std::map<std::string, std::string>& x, const std::map<std::string, std::string>& y) {
    for (const auto& [k, v] : x) {
      if (!keep(k)) continue;
      auto it = y.find(k);
      if (it == y.end() || it->second != v) return false;
    }
    return true;
  };
  return covered(a, b) && covered(b, a);
}

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && Params == o.Params;
}

bool NameServer::transportEqual(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter && ProxyName == o.ProxyName &&
         PreferH3 == o.PreferH3 && ParamsEqual(Params, o.Params, [](const std::string& k) { return !IsWrapperKey(k); });
}

void SplitAddr(std::string_view addr, std::string& host, std::string& port) {
  std::string_view h, p;
  if (netip::SplitHostPort(addr, h, p)) {
    host.assign(h);
    port.assign(p);
  } else {
    host.clear();
    port.clear();
  }
}

bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key) {
  auto it = params.find(key);
  return it != params.end() && it->second == "true";
}

size_t replyBufferSize(const dnsmsg::Msg& m) {
  if (const dnsmsg::RR* opt = m.Opt()) {
    uint16_t size = dnsmsg::OptUDPSize(*opt);
    if (size >= dnsmsg::MinMsgSize) return size;
  }
  return kDefaultUDPSize;
}

asio::awaitable<Result<dnsmsg::Msg>> exchangeOnConn(net::Conn& conn, const std::vector<uint8_t>& query,
                                                   uint16_t id, size_t udpSize, bool datagram) {
  struct ClearDeadline {
    net::Conn& c;
    ~ClearDeadline() { c.SetDeadline(net::kNoDeadline); }
  } clear{conn};
  conn.SetDeadline(net::Clock::now() + kExchangeTimeout);

  if (datagram) {
    auto w = co_await conn.Write(query);
    if (w.ec) co_return Error(w.ec);
    std::vector<uint8_t> buf(udpSize);
    for (;;) {
      auto r = co_await conn.Read(buf);
      if (r.ec) co_return Error(r.ec);
      auto reply = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply) co_return reply.error();
      // A late reply to an earlier query on this socket.
      if (reply->Id != id) continue;
      co_return reply;
    }
  }

  if (query.size() > dnsmsg::MaxMsgSize) co_return dnsmsg::ErrMessageTooLarge;
  std::vector<uint8_t> framed(query.size() + 2);
  framed[0] = static_cast<uint8_t>(query.size() >> 8);
  framed[1] = static_cast<uint8_t>(query.size());
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  auto w = co_await conn.Write(framed);
  if (w.ec) co_return Error(w.ec);
  uint8_t len[2];
  if (auto ec = co_await net::ReadFull(conn, len)) co_return Error(ec);
  size_t n = static_cast<size_t>(len[0]) << 8 | len[1];
  std::vector<uint8_t> body(n);
  if (auto ec = co_await net::ReadFull(conn, body)) co_return Error(ec);
  auto reply = dnsmsg::Unpack(body);
  if (!reply) co_return reply.error();
  if (reply->Id != id) co_return dnsmsg::ErrIdMismatch;
  co_return reply;
}

client::client(std::string addr, resolver::ResolverPtr r, std::string net,
               std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : dialer_(NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName))),
      schema_(net.rfind("tcp", 0) == 0 ? "tcp" : "udp") {
  SplitAddr(addr, host_, port_);
}

std::string client::Address() const { return schema_ + "://" + netip::JoinHostPort(host_, port_); }

namespace {

using ResultSlot = Slot<Result<dnsmsg::Msg>>;

// Steps of one exchange that go on even when the caller has gone.
asio::awaitable<void> exchangeTask(ResultSlot::Ptr slot, net::ConnPtr conn, std::vector<uint8_t> query, uint16_t id,
                                   size_t udpSize, bool udp, DNSDialerPtr dialer, std::string address,
                                   std::string host, std::string port, std::string question, Context::Ptr ctx) {
  auto reply = co_await exchangeOnConn(*conn, query, id, udpSize, udp);
  if (reply && reply->Truncated && udp) {
    log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port, question);
    auto tcp = co_await dialer->DialContext(ctx, "tcp", address);
    if (!tcp) {
      slot->Put(tcp.error());
      co_return;
    }
    reply = co_await exchangeOnConn(**tcp, query, id, udpSize, false);
    (*tcp)->Close();
  }
  slot->Put(std::move(reply));
}

}  // namespace

asio::awaitable<Result<dnsmsg::Msg>> client::ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) {
  ctx = OrBackground(std::move(ctx));
  const bool udp = schema_ == "udp";
  std::string address = netip::JoinHostPort(host_, port_);
  auto conn = co_await dialer_->DialContext(ctx, udp ? "udp" : "tcp", address);
  if (!conn) co_return conn.error();
  net::ConnPtr c = *conn;
  auto packed = dnsmsg::Pack(m);
  if (!packed) {
    c->Close();
    co_return packed.error();
  }
  auto slot = ResultSlot::Make();
  auto ex = co_await asio::this_coro::executor;
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string question;
  if (!m.Question.empty()) question = m.Question[0].String();
  runtime::Spawn(ex,
                 exchangeTask(slot, c, std::move(*packed), m.Id, replyBufferSize(m), udp, dialer_, address, host_,
                              port_, std::move(question), ctx),
                 "dns exchange");
  bool done = co_await slot->Wait(ctx);
  c->Close();
  if (!done) co_return ctx->Err();
  co_return std::move(*slot->Take());
}

std::shared_ptr<client> newClient(std::string addr, resolver::ResolverPtr r, std::string net,
                                  const std::map<std::string, std::string>& /*params*/,
                                  std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<client>(std::move(addr), std::move(r), std::move(net), std::move(proxyAdapter),
                                  std::move(proxyName));
}

bool setEdns0Subnet(dnsmsg::Msg& m, const netip::Prefix& prefix, bool override) {
  dnsmsg::RR* opt = m.Opt();
  dnsmsg::EDNS0Option* option = nullptr;
  if (opt) {
    option = dnsmsg::FindOption(*opt, dnsmsg::EDNS0Subnet);
    if (option && !override) return false;
  } else {
    m.Additional.push_back(dnsmsg::MakeOpt(0, false));
    opt = &m.Additional.back();
  }
  auto* data = opt->As<dnsmsg::OPTData>();
  if (!data) {
    opt->Data = dnsmsg::OPTData{};
    data = opt->As<dnsmsg::OPTData>();
    option = nullptr;
  }
  dnsmsg::ClientSubnet cs;
  if (option) {
    if (auto old = dnsmsg::ClientSubnet::Parse(option->Data)) cs.ScopePrefix = old->ScopePrefix;
  } else {
    data->Options.push_back(dnsmsg::EDNS0Option{dnsmsg::EDNS0Subnet, {}});
    option = &data->Options.back();
  }
  const netip::IPAddr& a = prefix.Addr();
  cs.Family = a.Is4() ? 1 : 2;
  cs.SourcePrefix = static_cast<uint8_t>(std::max(prefix.Bits(), 0));
  cs.Addr = a;
  option->Code = dnsmsg::EDNS0Subnet;
  option->Data = cs.Encode();
  return true;
}

}  // namespace veltrane::dns
