// What the engine supervision and the configuration apply need of the
// traffic takeover. The takeover registers its implementation as shared
// state under this type; without one, no takeover is active and TUN is
// never re-asserted.
#pragma once

#include "app/runtime/asio.h"
#include "app/runtime/sync.h"
#include "app/shell/app.h"

#include <string>

namespace tamrix::kernel {

class TakeoverLink {
 public:
  virtual ~TakeoverLink() = default;
  // The one process-wide takeover lock. Takeover changes and the
  // configuration apply wait for it; the engine watch task only tries it.
  virtual runtime::AsyncMutex& Lock() = 0;
  // Whether TUN is the active takeover; read while holding Lock().
  virtual bool TunActive() = 0;
  // The takeover dry-run mode: TUN is never touched.
  virtual bool DryRun() = 0;
  // Points the system DNS at the configured resolver again; logs its own
  // failure. Awaited while Lock() is still held.
  virtual asio::awaitable<void> ApplyTunDnsOverride(AppHandle app) = 0;
  // The engine could not start the TUN of an active TUN takeover (error is
  // the text for the user): the takeover ends and the web UI hears why.
  // Awaited while Lock() is still held.
  virtual asio::awaitable<void> TunLost(AppHandle app, std::string error) = 0;
};

}  // namespace tamrix::kernel
