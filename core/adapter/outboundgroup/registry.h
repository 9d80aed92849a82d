// The group type registry: one constructor per `type` word of a group
// record. A group type registers itself beside its code:
//
//   VELTRANE_REGISTER(GroupKind, "select", MakeGroupConstructor<SelectorOption>(
//       [](const SelectorOption& o, GroupBaseOption base, const GroupCommonOption& common) { ... }));
#pragma once

#include "core/adapter/outboundgroup/group.h"
#include "core/common/registry/registry.h"
#include "core/common/structure/structure.h"
#include "core/common/yaml/value.h"

#include <functional>
#include <memory>

namespace veltrane::adapter::outboundgroup {

// Decodes the type's own keys from the record with decoder and builds the
// group from the common options and the members and providers in base.
using GroupConstructor = std::function<Result<std::shared_ptr<GroupBase>>(
    const structure::Decoder& decoder, const yaml::Mapping& config, GroupBaseOption base,
    const GroupCommonOption& option)>;

struct GroupKind {
  using Factory = GroupConstructor;
};

// The constructor for a type's own option record: decode it (its failure
// as the decoder gives it), then ctor(record, base, common), which returns
// the group or a Result of it.
template <typename Option, typename Ctor>
GroupConstructor MakeGroupConstructor(Ctor ctor) {
  return [ctor](const structure::Decoder& d, const yaml::Mapping& m, GroupBaseOption base,
                const GroupCommonOption& common) -> Result<std::shared_ptr<GroupBase>> {
    Option opt;
    if (Error err = d.Decode(m, &opt)) return err;
    auto g = ctor(opt, std::move(base), common);
    if constexpr (requires { g.error(); }) {
      if (!g) return g.error();
      return std::shared_ptr<GroupBase>(std::move(*g));
    } else {
      return std::shared_ptr<GroupBase>(std::move(g));
    }
  };
}

}  // namespace veltrane::adapter::outboundgroup
