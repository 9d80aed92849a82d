// The handler chain that answers every query the engine serves: hosts,
// then fake-IP, then the mapping step, then the resolver. Any step may
// answer and stop the walk.
#pragma once

#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/errors/error.h"
#include "core/common/runtime/asio.h"
#include "core/component/resolver/resolver.h"
#include "core/context/context.h"
#include "core/dns/server/enhancer.h"

#include <functional>
#include <memory>
#include <vector>

namespace veltrane::dns::server {

// One step. The query must stay alive until the call completes; it always
// has a question.
class handler {
 public:
  virtual ~handler() = default;
  virtual asio::awaitable<Result<dnsmsg::Msg>> Handle(std::shared_ptr<context::DNSContext> ctx,
                                                      const dnsmsg::Msg& r) = 0;
};
using handlerPtr = std::shared_ptr<handler>;
using middleware = std::function<handlerPtr(handlerPtr next)>;

// The first middleware outermost.
handlerPtr compose(const std::vector<middleware>& middlewares, handlerPtr inner);

// The hosts step records into the enhancer's mapping (none in normal mode).
middleware withHosts(ResolverEnhancerPtr enhancer);
middleware withFakeIP(ResolverEnhancerPtr enhancer);
middleware withMapping(ResolverEnhancerPtr enhancer);
handlerPtr withResolver(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer);

// The chain for the enhancer's mode and switches over r.
handlerPtr newHandler(resolver::ResolverPtr r, ResolverEnhancerPtr enhancer);

}  // namespace veltrane::dns::server
