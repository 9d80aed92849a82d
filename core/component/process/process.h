// Finds the local program that owns a TCP or UDP socket, for process rules.
// (The find-process-mode setting that decides when the tunnel asks lives
// with the tunnel.)
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"
#include "core/constant/metadata.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::process {

// "invalid network", "process not found", "not support on this platform"
extern const Error ErrInvalidNetwork;
extern const Error ErrNotFound;
extern const Error ErrPlatformNotSupport;

struct Owner {
  uint32_t uid = 0;
  int pid = 0;
  std::string path;  // the executable
};

// The owner of the local socket (network "tcp" or "udp", local address and
// port). A TCP socket counts while connected, half-closed included; a UDP
// socket bound to the unspecified address owns its port for every address.
// Connections to different destinations can share a local address and port:
// peers names where the wanted one may be connected to (for a connection an
// engine accepted, its own address; for a redirected one, the destination),
// and a socket connected to one of them is taken over the others.
Result<Owner> FindProcess(std::string_view network, const netip::IPAddr& src, uint16_t port,
                          std::span<const netip::AddrPort> peers = {});

// FindProcessName's (uid, path) form of FindProcess.
struct ProcessName {
  uint32_t uid = 0;
  std::string path;
};
Result<ProcessName> FindProcessName(std::string_view network, const netip::IPAddr& src, uint16_t port,
                                    std::span<const netip::AddrPort> peers = {});

// No package-name resolver on this platform: "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

}  // namespace veltrane::process
