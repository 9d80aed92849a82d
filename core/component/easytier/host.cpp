#include "core/component/easytier/host.h"

namespace veltrane::easytier {

const Error ErrHostUnavailable = Error::New("easytier: WebAssembly host is not available in this build");

namespace {

asio::awaitable<Result<HostPtr>> Refuse(Context::Ptr, HostServices) { co_return ErrHostUnavailable; }

}  // namespace

HostFactory ShippedHost() { return Refuse; }

}  // namespace veltrane::easytier
