#include "core/common/net/session_parts.h"

namespace veltrane::net::session_parts {

asio::execution_context::id NotifierRegistry::id;

void NotifierRegistry::shutdown() {
  std::unique_lock lk(mu_);
  for (;;) {
    Notifier* n = first_;
    while (n && n->waits_.empty()) n = n->next_;
    if (!n) break;
    {
      Notifier::Pending w = std::move(n->waits_.back());
      n->waits_.pop_back();
      lk.unlock();
      // Destroying the handler may free the notifier and others with it,
      // which take the lock to leave the list.
      Notifier::Detach(w);
    }
    lk.lock();
  }
  for (Notifier* n = first_; n; n = n->next_) n->reg_ = nullptr;
  first_ = nullptr;
}

}  // namespace veltrane::net::session_parts
