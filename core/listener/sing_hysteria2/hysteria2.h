// The Hysteria 2 server listener: one copy of the Hysteria 2 server role
// per UDP socket of the record's addresses, under Salamander or Gecko when
// asked, with the masquerade site (a file root or a reverse proxy dialled
// through the tunnel) for what does not authenticate, and, with realm-opts,
// registered with a realm rendezvous server. Streams and datagrams go to
// the listener handler with the user.
#pragma once

#include "core/adapter/inbound/inbound.h"
#include "core/common/http3/http3.h"
#include "core/constant/tunnel.h"
#include "core/listener/base/multi.h"
#include "core/listener/config/config.h"

#include <string>

namespace veltrane::listener::sing_hysteria2 {

// Serves the files under root: a path that leads outside it (".." or a
// symbolic link), a directory or any other non-regular file is 404.
http3::Handler NewFileServer(std::string root);
// The file such a server sends for a request target, or empty for a 404.
std::string MasqueradeFile(const std::string& root, std::string_view target);

// Empty additions mean in-name "DEFAULT-HYSTERIA2" and empty special rules.
Result<MultiAddrListenerPtr> New(const Executors& exs, const constant::InboundListenConfig* lc,
                                 const config::Hysteria2Server& cfg, constant::TunnelPtr tunnel,
                                 adapter::inbound::Additions additions = {});

}  // namespace veltrane::listener::sing_hysteria2
