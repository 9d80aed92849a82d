#include "core/context/context.h"

namespace veltrane::context {

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::shared_ptr<ConnContext>(
      new ConnContext(utils::NewUUIDV4(), std::move(metadata), net::NewBufferedConn(std::move(conn))));
}

std::shared_ptr<DNSContext> NewDNSContext(Context::Ptr ctx) { return std::make_shared<DNSContext>(std::move(ctx)); }

}  // namespace veltrane::context
