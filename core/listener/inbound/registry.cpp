#include "core/listener/inbound/registry.h"

namespace veltrane::listener::inbound {

Result<InboundListenerPtr> ParseListener(const yaml::Mapping& entry) {
  const yaml::Value* type = entry.Find("type");
  if (type == nullptr || type->kind() != yaml::Kind::kString) return Error::New("missing type");
  auto make = registry::Table<InboundKind>::Find(type->AsString());
  if (!make) return Error::Format("unsupport proxy type: {}", type->AsString());
  return (*make)(entry);
}

}  // namespace veltrane::listener::inbound
