#include "app/bridge/channel.h"

#include <algorithm>

namespace tamrix::bridge {

uint32_t Channel::Listen(std::string event) {
  std::lock_guard lk(mu_);
  uint32_t id = next_id_++;
  listeners_.emplace(id, std::move(event));
  return id;
}

void Channel::Unlisten(uint32_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

bool Channel::Listens(std::string_view event) const {
  std::lock_guard lk(mu_);
  return std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second == event; });
}

void Channel::Deliver(std::string_view name, std::string_view payload_json) {
  if (Listens(name)) Push(name, payload_json);
}

void Hub::Add(const std::shared_ptr<Channel>& ch) {
  std::lock_guard lk(mu_);
  std::erase_if(channels_, [](const std::weak_ptr<Channel>& w) { return w.expired(); });
  channels_.push_back(ch);
}

void Hub::Deliver(std::string_view name, std::string_view payload_json) {
  std::vector<std::shared_ptr<Channel>> live;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : channels_) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->Deliver(name, payload_json);
}

}  // namespace tamrix::bridge
