// The test bridge: with an explicit flag the application also serves its
// embedded web UI on a loopback port and carries the invoke channel over a
// WebSocket, so that the web UI runs in a headless browser against the real
// application. The socket opens only with the per-run token in its address
// and only from the bridge's own origin; calls then go through the same
// router as the main window's, as window "main".
#pragma once

#include "app/bridge/channel.h"
#include "app/shell/app.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tamrix::testbridge {

struct Info {
  uint16_t port = 0;
  std::string http_url;  // http://127.0.0.1:<port>/
  std::string ws_url;    // ws://127.0.0.1:<port>/__bridge?token=<token>
  std::string token;
};

class Server {
 public:
  ~Server();
  const Info& info() const;
  void Stop();

  struct Impl;

 private:
  friend Expected<std::unique_ptr<Server>, std::string> Start(const AppHandle& app, std::shared_ptr<bridge::Hub> hub,
                                                             uint16_t port);
  Server() = default;
  std::shared_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:port (0: a free one) on the application's runtime.
Expected<std::unique_ptr<Server>, std::string> Start(const AppHandle& app, std::shared_ptr<bridge::Hub> hub,
                                                    uint16_t port = 0);

// Writes {"url", "ws", "token"} to path, readable by the owner alone.
Expected<void, std::string> WriteDescriptor(const std::string& path, const Info& info);

}  // namespace tamrix::testbridge
