#include "core/component/tun/monitor.h"

#include "core/common/runtime/runtime.h"
#include "core/component/tun/netlink.h"
#include "core/component/tun/run_on.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

namespace veltrane::tun {

Result<std::string> DefaultRouteInterface(const std::string& skip) {
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  return DefaultRouteInterface(*nl, skip);
}

Result<std::string> DefaultRouteInterface(Netlink& nl, const std::string& skip) {
  for (uint8_t af : {AF_INET, AF_INET6}) {
    rtmsg rm{};
    rm.rtm_family = af;
    int best = 0;
    uint32_t bestMetric = UINT32_MAX;
    Error err = nl.Dump(Message(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &rm, sizeof rm), [&](const nlmsghdr* m) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
      if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
      uint32_t table = r->rtm_table, metric = 0;
      int oif = 0;
      ForEachAttr(m, sizeof(rtmsg), [&](uint16_t type, std::span<const uint8_t> v) {
        if (v.size() < 4) return;
        uint32_t x;
        std::memcpy(&x, v.data(), 4);
        if (type == RTA_TABLE) table = x;
        if (type == RTA_OIF) oif = static_cast<int>(x);
        if (type == RTA_PRIORITY) metric = x;
      });
      if (table != RT_TABLE_MAIN || oif == 0) return;
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(static_cast<unsigned>(oif), name) == nullptr || skip == name) return;
      if (metric < bestMetric) best = oif, bestMetric = metric;
    });
    if (err) return Error::Wrap("list routes", err);
    if (best != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(static_cast<unsigned>(best), name)) return std::string(name);
    }
  }
  return std::string();
}

struct DefaultInterfaceMonitor::State : std::enable_shared_from_this<State> {
  State(const asio::any_io_executor& ex, Netlink nl) : desc(ex), settle(ex), query(std::move(nl)) {}
  asio::posix::stream_descriptor desc;
  asio::steady_timer settle;
  // Opened where the monitor started, so it reads that network namespace; used on ex only.
  Netlink query;
  std::string skip;
  Callback cb;
  mutable std::mutex mu;
  std::string current;
  std::atomic<bool> closed{false};

  void Check() {
    auto now = DefaultRouteInterface(query, skip);
    if (!now) return;
    {
      std::lock_guard l(mu);
      if (*now == current) return;
      current = *now;
    }
    if (cb) cb(*now);
  }

  asio::awaitable<void> Loop() {
    auto self = shared_from_this();
    std::vector<uint8_t> buf(1 << 16);
    while (!closed.load()) {
      auto [ec, n] = co_await desc.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (closed.load()) break;
      if (ec && ec != asio::error::no_buffer_space) break;
      // A burst of route and link messages is read as one change.
      settle.expires_after(std::chrono::milliseconds(50));
      settle.async_wait([self](std::error_code e) {
        if (!e && !self->closed.load()) self->Check();
      });
    }
  }
};

Result<std::shared_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::Start(const asio::any_io_executor& ex,
                                                                                std::string skip, Callback cb) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Error(std::error_code(errno, std::system_category()));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return Error(std::error_code(e, std::system_category()));
  }
  auto nl = Netlink::Open();
  if (!nl) {
    ::close(fd);
    return nl.error();
  }
  auto st = std::make_shared<State>(ex, std::move(*nl));
  st->desc.assign(fd);
  st->skip = std::move(skip);
  auto first = DefaultRouteInterface(st->query, st->skip);
  if (!first) return first.error();
  st->current = *first;
  st->cb = std::move(cb);
  std::shared_ptr<DefaultInterfaceMonitor> m(new DefaultInterfaceMonitor);
  m->st_ = st;
  runtime::Spawn(ex, st->Loop(), "tun interface monitor");
  return m;
}

std::string DefaultInterfaceMonitor::Current() const {
  std::lock_guard l(st_->mu);
  return st_->current;
}

void DefaultInterfaceMonitor::Close() {
  if (!st_ || st_->closed.exchange(true)) return;
  auto st = st_;
  auto ex = st->desc.get_executor();
  auto stop = [st] {
    st->settle.cancel();
    st->desc.close();
  };
  RunOn(ex, stop);
}

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

}  // namespace veltrane::tun
