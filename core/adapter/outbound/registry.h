// The proxy type registry: one constructor per `type` word of a proxy
// record. A protocol registers itself beside its code:
//
//   VELTRANE_REGISTER(outbound::ProxyKind, "http", outbound::MakeConstructor<HTTPOutboundOption>(NewHTTPOutbound));
#pragma once

#include "core/adapter/outbound/base.h"
#include "core/common/registry/registry.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"

#include <functional>
#include <memory>
#include <type_traits>

namespace veltrane::adapter::outbound {

// The decoder of proxy records and the sub-records inside them: keys under
// the proxy tag, weakly typed values, the default key rewrite.
inline structure::Decoder RecordDecoder() {
  return structure::Decoder({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
}

// Decodes a record into the type's option record (which starts from basic)
// and builds the adapter.
using Constructor = std::function<Result<ProxyAdapterPtr>(const structure::Decoder& decoder,
                                                          const yaml::Mapping& mapping, const BasicOption& basic)>;

struct ProxyKind {
  using Factory = Constructor;
};

// The constructor for an option record type: decode, then call ctor, which
// returns the adapter or a Result of it.
template <typename Option, typename Ctor>
Constructor MakeConstructor(Ctor ctor) {
  return [ctor](const structure::Decoder& d, const yaml::Mapping& m, const BasicOption& basic) -> Result<ProxyAdapterPtr> {
    Option opt;
    opt.Basic = basic;
    if (Error err = d.Decode(m, &opt)) return err;
    auto a = ctor(opt);
    if constexpr (requires { a.error(); }) {
      if (!a) return a.error();
      return ProxyAdapterPtr(std::move(*a));
    } else {
      return ProxyAdapterPtr(std::move(a));
    }
  };
}

}  // namespace veltrane::adapter::outbound
