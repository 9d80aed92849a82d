#include "core/adapter/parser/parser.h"

#include "core/adapter/outbound/singmux/singmux.h"

namespace veltrane::adapter::parser {

namespace ob = outbound;

Option WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}
Option WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}
proxyOption applyProxyOptions(const std::vector<Option>& options) {
  proxyOption o;
  for (const auto& f : options) f(o);
  return o;
}

void RegisterProxyType(std::string type, Constructor ctor) {
  registry::Table<ob::ProxyKind>::Add(std::move(type), std::move(ctor));
}

Result<std::shared_ptr<proxy::Proxy>> ParseProxy(const yaml::Mapping& mapping,
                                                 const std::vector<Option>& options) {
  const structure::Decoder decoder = ob::RecordDecoder();
  const yaml::Value* type = mapping.Find("type");
  if (type == nullptr || type->kind() != yaml::Kind::kString) return Error::New("missing type");
  const proxyOption po = applyProxyOptions(options);
  ob::BasicOption basic;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  auto ctor = registry::Table<ob::ProxyKind>::Find(type->AsString());
  if (!ctor) return Error::Format("unsupport proxy type: {}", type->AsString());
  auto adapter = (*ctor)(decoder, mapping, basic);
  if (!adapter) return adapter.error();

  if (const yaml::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMapping()) {
    ob::SingMuxOption mux;
    if (Error err = decoder.Decode(smux->AsMapping(), &mux)) return err;
    if (mux.Enabled) {
      auto wrapped = ob::NewSingMux(mux, *adapter);
      if (!wrapped) return wrapped.error();
      adapter = std::move(wrapped);
    }
  }
  return proxy::NewProxy(ob::NewAutoCloseProxyAdapter(*adapter));
}

}  // namespace veltrane::adapter::parser
