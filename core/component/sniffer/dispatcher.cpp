#include "core/component/sniffer/dispatcher.h"

#include "core/component/sniffer/quic_sender.h"

#include "core/common/net/bufio.h"
#include "core/log/log.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace veltrane::sniffer {

namespace {

constexpr int64_t kMaxBuffered = 65536;
constexpr uint8_t kFailureCap = 6;
constexpr uint8_t kSkipAbove = 5;

class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(PortRanges ports, constant::NetWork network) : ports_(std::move(ports)), network_(network) {}
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override {
    if (ports_.empty()) return true;
    return std::any_of(ports_.begin(), ports_.end(), [&](const auto& r) { return r.Contains(port); });
  }

 private:
  PortRanges ports_;
  constant::NetWork network_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "tls"; }
  SniffResult SniffData(std::span<const uint8_t> d) const override { return SniffTLS(d); }
};

class HTTPSniffer final : public BaseSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "http"; }
  SniffResult SniffData(std::span<const uint8_t> d) const override { return SniffHTTP(d); }
};

// Works only on whole flows; a single datagram decides nothing.
class QUICSniffer final : public BaseSniffer, public MultiPacketSniffer {
 public:
  using BaseSniffer::BaseSniffer;
  std::string Protocol() const override { return "quic"; }
  SniffResult SniffData(std::span<const uint8_t>) const override { return SniffResult::Fail(ErrUnsupported); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) const override {
    return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
  }
};

bool HandlesTCP(const Sniffer& s) {
  return s.SupportNetwork() == constant::NetWork::kTCP || s.SupportNetwork() == constant::NetWork::kAll;
}
bool HandlesUDP(const Sniffer& s) {
  return s.SupportNetwork() == constant::NetWork::kUDP || s.SupportNetwork() == constant::NetWork::kAll;
}

// Destinations without an address share one key per port.
std::string FailureKey(const constant::Metadata& m) {
  netip::AddrPort ap{m.DstIP.Unmap(), m.DstPort};
  if (ap.IsValid()) return ap.String();
  return fmt::format("{}#{}", ap.String(), m.DstPort);
}

std::string KeyText(const constant::Metadata& m) { return netip::AddrPort{m.DstIP.Unmap(), m.DstPort}.String(); }

bool CanReplace(const DomainMatchers& skip, const std::string& name) {
  if (name == "." || !ValidSniffedName(name)) return false;
  return !std::any_of(skip.begin(), skip.end(), [&](const auto& mt) { return mt->MatchDomain(name); });
}

bool IsLetterish(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

}  // namespace

std::string_view String(Type t) {
  switch (t) {
    case Type::kTLS: return "TLS";
    case Type::kHTTP: return "HTTP";
    case Type::kQUIC: return "QUIC";
  }
  return "Unknown";
}

std::optional<Type> TypeFromName(std::string_view name) {
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  for (Type t : kKnownTypes) {
    if (String(t) == up) return t;
  }
  return std::nullopt;
}

Result<SnifferPtr> NewSniffer(Type t, bool /*overrideDest*/, PortRanges ports) {
  auto withDefault = [&](uint16_t port) {
    if (ports.empty()) ports.push_back(utils::Range<uint16_t>{port, port});
    return std::move(ports);
  };
  switch (t) {
    case Type::kTLS: return SnifferPtr(std::make_shared<TLSSniffer>(withDefault(443), constant::NetWork::kTCP));
    case Type::kHTTP: return SnifferPtr(std::make_shared<HTTPSniffer>(withDefault(80), constant::NetWork::kTCP));
    case Type::kQUIC: return SnifferPtr(std::make_shared<QUICSniffer>(withDefault(443), constant::NetWork::kUDP));
  }
  return ErrUnsupported;
}

bool ValidSniffedName(std::string_view s) {
  if (s.empty() || s.size() > 254 || s == ".") return false;
  if (s.size() == 254 && s.back() != '.') return false;
  bool letter = false;
  char last = '.';
  size_t labelLen = 0;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      labelLen++;
    } else if (IsLetterish(c)) {
      letter = true;
      if (c == '-' && last == '.') return false;
      labelLen++;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (labelLen > 63) return false;
      labelLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || labelLen > 63) return false;
  return letter;
}

Dispatcher::Dispatcher()
    : skipList_(std::make_shared<lru::LruCache<std::string, uint8_t>>(lru::WithSize(128), lru::WithAge(600))) {}

Dispatcher::Dispatcher(const Config& c, std::vector<Configured> sniffers) : Dispatcher() {
  enable_ = c.Enable;
  sniffers_ = std::move(sniffers);
  forceDomain_ = c.ForceDomain;
  skipSrcAddress_ = c.SkipSrcAddress;
  skipDstAddress_ = c.SkipDstAddress;
  skipDomain_ = c.SkipDomain;
  forceDnsMapping_ = c.ForceDnsMapping;
  parsePureIp_ = c.ParsePureIp;
}

std::pair<std::shared_ptr<Dispatcher>, Error> NewDispatcher(const Config& c) {
  std::vector<Dispatcher::Configured> built;
  for (Type t : kKnownTypes) {
    auto it = c.Sniffers.find(t);
    if (it == c.Sniffers.end()) continue;
    auto s = NewSniffer(t, it->second.OverrideDest, it->second.Ports);
    if (!s) {
      log::Errorln("Sniffer name[{}] is error", String(t));
      return {std::make_shared<Dispatcher>(), s.error()};
    }
    built.push_back({*s, it->second});
  }
  if (c.Sniffers.size() > built.size()) {
    for (const auto& [t, _] : c.Sniffers) {
      if (!TypeFromName(String(t))) log::Errorln("Sniffer name[{}] is error", String(t));
    }
    return {std::make_shared<Dispatcher>(), ErrUnsupported};
  }
  return {std::make_shared<Dispatcher>(c, std::move(built)), {}};
}

bool Dispatcher::ShouldOverride(const constant::Metadata& m) const {
  for (const auto& mt : skipDstAddress_) {
    if (mt->MatchIp(m.DstIP)) return false;
  }
  for (const auto& mt : skipSrcAddress_) {
    if (mt->MatchIp(m.SrcIP)) return false;
  }
  if ((m.Host.empty() && parsePureIp_) || (m.DNSMode == constant::DNSMode::kRedirHost && forceDnsMapping_)) return true;
  return ForceSniff(m.Host);
}

bool Dispatcher::ForceSniff(const std::string& host) const {
  return std::any_of(forceDomain_.begin(), forceDomain_.end(), [&](const auto& mt) { return mt->MatchDomain(host); });
}

bool Dispatcher::DomainCanReplace(const std::string& name) const { return CanReplace(skipDomain_, name); }

void Dispatcher::ReplaceHost(constant::Metadata& m, const std::string& host, bool overrideDest) {
  m.SniffHost = host;
  if (overrideDest) {
    log::Debugln("[Sniffer] Sniff {} [{}]-->[{}] success, replace domain [{}]-->[{}]", constant::String(m.NetWork),
                 m.SourceDetail(), m.RemoteAddress(), m.Host, host);
    m.Host = host;
    m.DstIP = netip::IPAddr();
  }
  m.DNSMode = constant::DNSMode::kNormal;
}

void Dispatcher::CacheSniffFailed(const std::string& key) {
  skipList_->Compute(key, [](uint8_t count, bool) {
    if (count < kFailureCap) count++;
    return std::pair<uint8_t, bool>(count, false);
  });
}

uint8_t Dispatcher::FailureCount(const std::string& key) { return skipList_->Get(key).first; }

asio::awaitable<bool> Dispatcher::TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) {
  constant::Metadata& m = *metadata;
  if (!ShouldOverride(m)) co_return false;
  const bool any = std::any_of(sniffers_.begin(), sniffers_.end(), [&](const Configured& c) {
    return HandlesTCP(*c.sniffer) && c.sniffer->SupportPort(m.DstPort);
  });
  if (!any) co_return false;
  const bool forced = ForceSniff(m.Host);
  const std::string key = FailureKey(m);
  if (!forced) {
    auto [count, found] = skipList_->Get(key);
    if (found && count > kSkipAbove) {
      log::Debugln("[Sniffer] Skip sniffing[{}] due to multiple failures", KeyText(m));
      co_return false;
    }
  }
  auto sniffing = SniffDomain(conn, m);
  auto [host, config] = co_await std::move(sniffing);
  if (!host) {
    if (!forced) CacheSniffFailed(key);
    // No conditional over strings in this coroutine: g++ 12 frees its
    // temporary wrongly.
    std::string dst = "<nil>";
    if (!m.Host.empty()) {
      dst = m.Host;
    } else if (m.DstIP.IsValid()) {
      dst = m.DstIP.String();
    }
    log::Debugln("[Sniffer] All sniffing sniff failed with from [{}:{}] to [{}:{}]", m.SrcIP.String(), m.SrcPort, dst,
                 m.DstPort);
    co_return false;
  }
  if (!DomainCanReplace(*host)) {
    log::Debugln("[Sniffer] Skip sni[{}]", *host);
    co_return false;
  }
  skipList_->Delete(key);
  ReplaceHost(m, *host, config.OverrideDest);
  co_return true;
}

asio::awaitable<std::pair<Result<std::string>, SnifferConfig>> Dispatcher::SniffDomain(
    std::shared_ptr<net::BufferedConn> conn, const constant::Metadata& m) {
  using Out = std::pair<Result<std::string>, SnifferConfig>;
  struct Candidate {
    const Configured* c;
    int64_t want = 1;
  };
  std::vector<Candidate> candidates;
  for (const auto& c : sniffers_) {
    if (HandlesTCP(*c.sniffer) && c.sniffer->SupportPort(m.DstPort)) candidates.push_back({&c});
  }
  if (candidates.empty()) co_return Out(ErrAllFailed, {});

  using Clock = std::chrono::steady_clock;
  auto peek = [](std::shared_ptr<net::BufferedConn> c, int64_t n, Clock::time_point deadline) -> asio::awaitable<net::PeekResult> {
    c->SetReadDeadline(deadline);
    auto r = co_await c->Peek(n);
    c->SetReadDeadline(net::kNoDeadline);
    co_return r;
  };
  auto logShort = [&](const std::error_code& ec) {
    log::Debugln("[Sniffer] [{}] the data length not enough, error: {}", m.DstIP.String(), ec.message());
  };
  {
    auto aw = peek(conn, 1, Clock::now() + std::chrono::seconds(1));
    auto first = co_await std::move(aw);
    if (first.ec) {
      logShort(first.ec);
      co_return Out(Error(first.ec), {});
    }
  }
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  int64_t needed = int64_t(conn->Buffered());
  for (;;) {
    if (candidates.empty()) co_return Out(ErrAllFailed, {});
    if (needed > kMaxBuffered && int64_t(conn->Buffered()) < needed) co_return Out(Error(NetErrc::buffer_full), {});
    if (conn->Reader() && int64_t(conn->Reader()->Size()) < needed) {
      conn->Grow(net::BufReader::NewStorageSize(size_t(needed)));
    }
    auto aw = peek(conn, needed, deadline);
    auto got = co_await std::move(aw);
    if (got.ec) {
      logShort(got.ec);
      co_return Out(Error(got.ec), {});
    }
    const auto data = got.bytes;
    const int64_t have = int64_t(data.size());
    std::vector<Candidate> next;
    for (auto& cand : candidates) {
      if (cand.want > have) {
        next.push_back(cand);
        continue;
      }
      auto r = cand.c->sniffer->SniffData(data);
      if (r.ok()) {
        if (r.host == "." || !ValidSniffedName(r.host)) continue;
        co_return Out(r.host, cand.c->config);
      }
      if (r.need > have) next.push_back({cand.c, r.need});
    }
    candidates = std::move(next);
    if (candidates.empty()) continue;
    needed = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
               return a.want < b.want;
             })->want;
  }
}

constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) {
  constant::MetadataPtr md = packet->Metadata();
  if (!md || !ShouldOverride(*md)) return sender;
  for (const auto& c : sniffers_) {
    if (!HandlesUDP(*c.sniffer) || !c.sniffer->SupportPort(md->DstPort)) continue;
    const bool overrideDest = c.config.OverrideDest;
    // Kept by the flow's sender, which may outlive this dispatcher.
    auto apply = [skip = skipDomain_, overrideDest](constant::Metadata& m, const std::string& host) {
      if (CanReplace(skip, host)) {
        ReplaceHost(m, host, overrideDest);
      } else {
        log::Debugln("[Sniffer] Skip sni[{}]", host);
      }
    };
    if (auto* multi = dynamic_cast<const MultiPacketSniffer*>(c.sniffer.get())) {
      return multi->WrapperSender(sender, apply);
    }
    auto r = c.sniffer->SniffData(packet->Data());
    if (r.ok()) {
      apply(*md, r.host);
      break;
    }
  }
  return sender;
}

}  // namespace veltrane::sniffer
