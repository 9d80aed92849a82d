#include "core/listener/inbound/registry.h"

#include "core/listener/inbound/inbounds.h"

#include <map>
#include <mutex>

namespace veltrane::listener::inbound {
namespace {

template <typename Option, typename Make>
InboundFactory Factory(std::function<void(Option&)> presets, Make make) {
  return [presets, make](const yaml::Mapping& entry) -> Result<InboundListenerPtr> {
    auto option = std::make_shared<Option>();
    if (presets) presets(*option);
    if (auto err = DecodeOption(entry, *option)) return err;
    auto in = make(std::move(option));
    if (!in) return in.error();
    return InboundListenerPtr(std::move(*in));
  };
}

std::map<std::string, InboundFactory, std::less<>>& Table() {
  static auto* t = new std::map<std::string, InboundFactory, std::less<>>{
      {"http", Factory<HTTPOption>({}, NewHTTP)},
      {"socks", Factory<SocksOption>([](SocksOption& o) { o.UDP = true; }, NewSocks)},
      {"mixed", Factory<MixedOption>([](MixedOption& o) { o.UDP = true; }, NewMixed)},
      {"redir", Factory<RedirOption>({}, NewRedir)},
      {"tproxy", Factory<TProxyOption>([](TProxyOption& o) { o.UDP = true; }, NewTProxy)},
      {"tunnel", Factory<TunnelOption>({}, NewTunnel)},
  };
  return *t;
}

std::mutex g_mu;

}  // namespace

void RegisterInboundType(std::string word, InboundFactory factory) {
  std::lock_guard lock(g_mu);
  Table()[std::move(word)] = std::move(factory);
}

Result<InboundListenerPtr> ParseListener(const yaml::Mapping& entry) {
  const yaml::Value* type = entry.Find("type");
  if (type == nullptr || type->kind() != yaml::Kind::kString) return Error::New("missing type");
  InboundFactory f;
  {
    std::lock_guard lock(g_mu);
    auto it = Table().find(type->AsString());
    if (it == Table().end()) return Error::Format("unsupport proxy type: {}", type->AsString());
    f = it->second;
  }
  return f(entry);
}

}  // namespace veltrane::listener::inbound
