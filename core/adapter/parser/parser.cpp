#include "core/adapter/parser/parser.h"

#include "core/adapter/outbound/builtin.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/adapter/outbound/ssh/ssh.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace veltrane::adapter::parser {

namespace ob = outbound;

ProxyOption WithTunnelForAPI(constant::TunnelPtr tunnel) {
  return [tunnel = std::move(tunnel)](proxyOption& o) { o.TunnelForAPI = tunnel; };
}
ProxyOption WithProviderName(std::string name) {
  return [name = std::move(name)](proxyOption& o) { o.ProviderName = name; };
}
proxyOption applyProxyOptions(const std::vector<ProxyOption>& options) {
  proxyOption o;
  for (const auto& f : options) f(o);
  return o;
}

namespace {

template <typename T>
Result<std::shared_ptr<T>> Always(std::shared_ptr<T> p) {
  return p;
}

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Constructor, std::less<>> types;

  Registry() {
    types["direct"] = MakeConstructor<ob::DirectOption>(
        [](const ob::DirectOption& o) { return Always(ob::NewDirectWithOption(o)); });
    types["reject"] = MakeConstructor<ob::RejectOption>(
        [](const ob::RejectOption& o) { return Always(ob::NewRejectWithOption(o)); });
    types["rematch"] = MakeConstructor<ob::RematchOption>([](const ob::RematchOption& o) { return ob::NewRematch(o); });
    types["dns"] =
        MakeConstructor<ob::DnsOption>([](const ob::DnsOption& o) { return Always(ob::NewDnsWithOption(o)); });
    types["http"] = MakeConstructor<ob::HttpOption>([](const ob::HttpOption& o) { return ob::NewHttp(o); });
    types["socks5"] = MakeConstructor<ob::Socks5Option>([](const ob::Socks5Option& o) { return ob::NewSocks5(o); });
    types["ssh"] = MakeConstructor<ob::ssh::SshOption>([](const ob::ssh::SshOption& o) { return ob::ssh::NewSsh(o); });
  }
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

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
  Registry& r = TheRegistry();
  std::unique_lock lk(r.mu);
  r.types[std::move(type)] = std::move(ctor);
}

Result<std::shared_ptr<proxy::Proxy>> ParseProxy(const yaml::Mapping& mapping,
                                                 const std::vector<ProxyOption>& options) {
  structure::Decoder decoder(
      {.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  const yaml::Value* type = mapping.Find("type");
  if (type == nullptr || type->kind() != yaml::Kind::kString) return Error::New("missing type");
  const proxyOption po = applyProxyOptions(options);
  ob::BasicOption basic;
  basic.TunnelForAPI = po.TunnelForAPI;
  basic.ProviderName = po.ProviderName;

  Constructor ctor;
  {
    Registry& r = TheRegistry();
    std::shared_lock lk(r.mu);
    auto it = r.types.find(type->AsString());
    if (it == r.types.end()) return Error::Format("unsupport proxy type: {}", type->AsString());
    ctor = it->second;
  }
  auto adapter = ctor(decoder, mapping, basic);
  if (!adapter) return adapter.error();

  if (const yaml::Value* smux = mapping.Find("smux"); smux != nullptr && smux->IsMapping()) {
    SingMuxOption mux;
    if (Error err = decoder.Decode(smux->AsMapping(), &mux)) return err;
    if (mux.Enabled) return Error::New("smux: multiplexing is not available in this build");
  }
  return proxy::NewProxy(ob::NewAutoCloseProxyAdapter(*adapter));
}

}  // namespace veltrane::adapter::parser
