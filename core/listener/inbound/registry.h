// The inbound type registry: one constructor per type word of the
// listeners section. The entry's type picks the record, whose preset
// defaults the entry's keys then override.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/yaml/value.h"
#include "core/constant/listener.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace veltrane::listener::inbound {

using InboundListenerPtr = std::shared_ptr<constant::InboundListener>;
// Decodes the entry into the type's record and constructs the inbound.
using InboundFactory = std::function<Result<InboundListenerPtr>(const yaml::Mapping& entry)>;

// Adds or replaces the constructor of a type word.
void RegisterInboundType(std::string word, InboundFactory factory);

// The record decoder of listeners entries: tag "inbound", weak typing,
// "_" read as "-" in keys.
template <typename Option>
Error DecodeOption(const yaml::Mapping& entry, Option& option);

// One entry of the listeners section into an inbound that has not started:
// "missing type" without a text type, "unsupport proxy type: <word>" for an
// unknown one, else the decoder's or the constructor's error.
Result<InboundListenerPtr> ParseListener(const yaml::Mapping& entry);

}  // namespace veltrane::listener::inbound

#include "core/common/structure/structure.h"

namespace veltrane::listener::inbound {

template <typename Option>
Error DecodeOption(const yaml::Mapping& entry, Option& option) {
  structure::Decoder d({.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = &structure::DefaultKeyRewriter});
  return d.Decode(entry, &option);
}

}  // namespace veltrane::listener::inbound
