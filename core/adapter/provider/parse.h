// The configuration's entry point for one `proxy-providers` entry.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/common/yaml/value.h"
#include "core/constant/provider/provider.h"
#include "core/constant/tunnel.h"

#include <string>

namespace veltrane::adapter::provider {

// A file, HTTP or inline provider from its options map; the pull loop and
// the file watch run on ex.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name, const yaml::Mapping& mapping,
                                                                constant::TunnelPtr tunnel,
                                                                asio::any_io_executor ex);

}  // namespace veltrane::adapter::provider
