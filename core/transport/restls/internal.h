// Our client and server, the defaults behind NewRestls and Server.
#pragma once

#include "core/transport/restls/restls.h"

namespace veltrane::transport::restls {

asio::awaitable<Result<net::ConnPtr>> RunClient(Context::Ptr ctx, net::ConnPtr conn, const ClientConfig& cfg);
asio::awaitable<Result<net::ConnPtr>> RunServer(Context::Ptr ctx, net::ConnPtr conn,
                                                std::shared_ptr<const ServerConfig> cfg);

}  // namespace veltrane::transport::restls
