#include "core/transport/ssr/obfs/internal.h"

#include "core/common/registry/registry.h"

#include <cstring>

namespace veltrane::transport::ssr::obfs {

asio::awaitable<bool> AsyncLock::Lock() {
  while (held_) {
    auto t = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                  asio::steady_timer::time_point::max());
    waiters_.push_back(t);
    co_await t->async_wait(use_nothrow);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (*it == t) {
        waiters_.erase(it);
        break;
      }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      // Hand a wake-up meant for us on to the next waiter.
      if (!held_ && !waiters_.empty()) waiters_.front()->cancel();
      co_return false;
    }
  }
  held_ = true;
  co_return true;
}

void AsyncLock::Unlock() {
  held_ = false;
  if (!waiters_.empty()) waiters_.front()->cancel();
}

size_t TakePending(std::vector<uint8_t>& pending, size_t& offset, std::span<uint8_t> p) {
  size_t n = std::min(p.size(), pending.size() - offset);
  std::memcpy(p.data(), pending.data() + offset, n);
  offset += n;
  if (offset == pending.size()) {
    pending.clear();
    offset = 0;
  }
  return n;
}

std::string ChooseHost(const tools::Sources& src, std::string_view list) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(pieces[src.Intn(pieces.size())]);
}

namespace {

class Plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

ObfsPtr NewPlain(BasePtr) { return std::make_shared<Plain>(); }

}  // namespace

Result<Picked> PickObfs(std::string_view name, BasePtr base) {
  auto f = registry::Table<ObfsKind>::Find(name);
  if (!f) return Error::Format("Obfs {} not supported", name);
  return Picked{f->create(std::move(base)), f->overhead};
}

VELTRANE_REGISTER(ObfsKind, "plain", (ObfsKind::Factory{0, NewPlain}));
VELTRANE_REGISTER(ObfsKind, "http_simple", (ObfsKind::Factory{0, NewHTTPSimple}));
VELTRANE_REGISTER(ObfsKind, "http_post", (ObfsKind::Factory{0, NewHTTPPost}));
VELTRANE_REGISTER(ObfsKind, "random_head", (ObfsKind::Factory{0, NewRandomHead}));
VELTRANE_REGISTER(ObfsKind, "tls1.2_ticket_auth", (ObfsKind::Factory{5, NewTLS12Ticket}));
VELTRANE_REGISTER(ObfsKind, "tls1.2_ticket_fastauth", (ObfsKind::Factory{5, NewTLS12Ticket}));

}  // namespace veltrane::transport::ssr::obfs
