// The inbound type registry: one constructor per type word of the
// listeners section. The entry's type picks the record, whose preset
// defaults the entry's keys then override. A type registers itself beside
// its code:
//
//   VELTRANE_REGISTER(InboundKind, "socks", MakeInbound<SocksOption>(NewSocks, [](SocksOption& o) { o.UDP = true; }));
#pragma once

#include "core/common/errors/error.h"
#include "core/common/registry/registry.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"
#include "core/constant/listener.h"

#include <functional>
#include <memory>
#include <string>

namespace veltrane::listener::inbound {

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;
// Decodes the entry into the type's record and constructs the inbound.
using InboundFactory = std::function<Result<InboundListenerPtr>(const yaml::Mapping& entry)>;

struct InboundKind {
  using Factory = InboundFactory;
};

// The record decoder of listeners entries: tag "inbound", weak typing,
// "_" read as "-" in keys.
template <typename Option>
Error DecodeOption(const yaml::Mapping& entry, Option& option) {
  structure::Decoder d({.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  return d.Decode(entry, &option);
}

// The factory of a type: a record with the presets, the entry decoded into
// it, then make (the record's shared pointer to a Result of the inbound).
template <typename Option, typename Make>
InboundFactory MakeInbound(Make make, void (*presets)(Option&) = nullptr) {
  return [make, presets](const yaml::Mapping& entry) -> Result<InboundListenerPtr> {
    auto option = std::make_shared<Option>();
    if (presets) presets(*option);
    if (auto err = DecodeOption(entry, *option)) return err;
    auto in = make(std::move(option));
    if (!in) return in.error();
    return InboundListenerPtr(std::move(*in));
  };
}

// One entry of the listeners section into an inbound that has not started:
// "missing type" without a text type, "unsupport proxy type: <word>" for an
// unknown one, else the decoder's or the constructor's error.
Result<InboundListenerPtr> ParseListener(const yaml::Mapping& entry);

}  // namespace veltrane::listener::inbound
