// The pages connected to the application: the main window's web view and,
// with the test bridge, WebSocket sessions. A page listens to events by name
// (plugin:event|listen); the hub hands every event of the application to
// each page that listens to its name. Events are never queued for a page
// that does not listen.
#pragma once

#include "app/shell/app.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::bridge {

class Channel {
 public:
  virtual ~Channel() = default;

  // A new listener of event; its id for Unlisten.
  uint32_t Listen(std::string event);
  void Unlisten(uint32_t id);
  bool Listens(std::string_view event) const;
  // Pushes the event to the page when it listens to name. Any thread.
  void Deliver(std::string_view name, std::string_view payload_json);

 protected:
  // Sends the event record (EventEnvelope) to the page; any thread.
  virtual void Push(std::string_view name, std::string_view payload_json) = 0;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::string> listeners_;
  uint32_t next_id_ = 1;
};

// The application's events sink: fans out to every live channel.
class Hub : public EventSink {
 public:
  void Add(const std::shared_ptr<Channel>& ch);
  void Deliver(std::string_view name, std::string_view payload_json) override;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Channel>> channels_;
};

}  // namespace tamrix::bridge
