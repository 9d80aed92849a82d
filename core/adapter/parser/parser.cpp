#include "core/adapter/parser/parser.h"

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

namespace {

// The switch of the multiplex record; the wrapper itself is not part of
// this build.
struct SingMuxOption {
  bool Enabled = false;
  static void Describe(structure::Record<SingMuxOption>& r) {
    r.Field("Enabled", &SingMuxOption::Enabled, R"(proxy:"enabled,omitempty")");
  }
};

}  // namespace

void RegisterProxyType(std::string type, Constructor ctor) {
  registry::Table<ob::ProxyKind>::Add(std::move(type), std::move(ctor));
}

Result<std::shared_ptr<proxy::Proxy>> ParseProxy(const yaml::Mapping& mapping,
                                                 const std::vector<Option>& options) {
  structure::Decoder decoder(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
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
    SingMuxOption mux;
    if (Error err = decoder.Decode(smux->AsMapping(), &mux)) return err;
    if (mux.Enabled) return Error::New("smux: multiplexing is not available in this build");
  }
  return proxy::NewProxy(ob::NewAutoCloseProxyAdapter(*adapter));
}

}  // namespace veltrane::adapter::parser
