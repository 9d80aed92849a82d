#include "core/component/tun/route.h"

#include "core/component/tun/netlink.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::tun {

namespace {

constexpr uint16_t kAdd = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
constexpr uint16_t kDel = NLM_F_REQUEST | NLM_F_ACK;

Error Errno(std::string_view what, int e) {
  return Error::Wrap(what, Error(std::error_code(e, std::system_category())));
}

Message RouteMsg(uint8_t family, uint8_t type, const netip::Prefix& dst, uint32_t table, int oif) {
  rtmsg m{};
  m.rtm_family = family;
  m.rtm_dst_len = static_cast<uint8_t>(dst.Bits());
  m.rtm_table = RT_TABLE_UNSPEC;
  m.rtm_protocol = kRouteProtocol;
  m.rtm_scope = RT_SCOPE_UNIVERSE;
  m.rtm_type = type;
  Message msg(RTM_NEWROUTE, kAdd, &m, sizeof m);
  msg.U32(RTA_TABLE, table);
  if (dst.Bits() > 0) msg.Addr(RTA_DST, dst.Masked().Addr());
  if (oif > 0) msg.U32(RTA_OIF, static_cast<uint32_t>(oif));
  return msg;
}

struct Rule {
  uint8_t action = FR_ACT_TO_TBL;
  uint32_t table = 0;
  std::string iif{};
  const Range* uid = nullptr;
  const Range* sport = nullptr;
  const Range* dport = nullptr;
};

Message RuleMsg(uint8_t family, uint32_t priority, const Rule& r) {
  fib_rule_hdr h{};
  h.family = family;
  h.action = r.action;
  h.table = static_cast<uint8_t>(r.table < 256 ? r.table : static_cast<uint32_t>(RT_TABLE_UNSPEC));
  Message msg(RTM_NEWRULE, kAdd, &h, sizeof h);
  msg.U32(FRA_PRIORITY, priority).U8(FRA_PROTOCOL, kRouteProtocol);
  if (r.action == FR_ACT_TO_TBL) msg.U32(FRA_TABLE, r.table);
  if (!r.iif.empty()) msg.Str(FRA_IIFNAME, r.iif);
  if (r.uid) {
    fib_rule_uid_range u{r.uid->start, r.uid->end};
    msg.Attr(FRA_UID_RANGE, &u, sizeof u);
  }
  for (auto [type, range] : {std::pair{FRA_SPORT_RANGE, r.sport}, std::pair{FRA_DPORT_RANGE, r.dport}}) {
    if (!range) continue;
    fib_rule_port_range p{static_cast<uint16_t>(range->start), static_cast<uint16_t>(range->end)};
    msg.Attr(type, &p, sizeof p);
  }
  return msg;
}

// The rules of one family, from the rule priority on: exclusions look up the
// main table first, then the chosen traffic looks up ours.
void FamilyRules(uint8_t family, const RouteOptions& o, std::vector<Message>& out) {
  uint32_t prio = o.rulePriority;
  auto add = [&](const Rule& r) { out.push_back(RuleMsg(family, prio, r)); };
  for (const std::string& name : o.excludeInterface) add({.table = RT_TABLE_MAIN, .iif = name});
  for (const Range& r : o.excludeUID) add({.table = RT_TABLE_MAIN, .uid = &r});
  for (const Range& r : o.excludeSrcPort) add({.table = RT_TABLE_MAIN, .sport = &r});
  for (const Range& r : o.excludeDstPort) add({.table = RT_TABLE_MAIN, .dport = &r});
  ++prio;
  if (o.includeUID.empty() && o.includeInterface.empty()) add({.table = o.table});
  for (const Range& r : o.includeUID) add({.table = o.table, .uid = &r});
  for (const std::string& name : o.includeInterface) add({.table = o.table, .iif = name});
}

uint16_t DeleteOf(const Message& add) { return add.Type() == RTM_NEWRULE ? RTM_DELRULE : RTM_DELROUTE; }

// Installs in order; on a failure removes what went in.
Error Apply(Netlink& nl, const std::vector<Message>& adds, std::vector<std::vector<uint8_t>>& deletes) {
  for (const Message& m : adds) {
    if (Error err = nl.Request(m)) return err;
    deletes.insert(deletes.begin(), m.As(DeleteOf(m), kDel).Bytes());
  }
  return {};
}

// After fork: only system calls. Waits for the engine's word or its end.
[[noreturn]] void Guard(int pipeFd, const std::vector<uint8_t>& batch) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // A signal to the engine's whole process group, even SIGKILL, must not end the guard with it.
  ::setsid();
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(s, &ign, nullptr);
  // Keep no descriptor of the engine's (the TUN device above all) alive.
  if (pipeFd > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(pipeFd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(pipeFd + 1), ~0u, 0u);
  char c;
  ssize_t n;
  do {
    n = ::read(pipeFd, &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);  // the engine removed them itself
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd >= 0) {
    // rtnetlink handles a batch while the send runs, so nothing is awaited.
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    ::sendto(fd, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ::_exit(0);
}

}  // namespace

Result<std::unique_ptr<Routes>> Routes::Install(const RouteOptions& o) {
  std::vector<Message> adds;
  struct Family {
    bool on;
    uint8_t af;
    const std::vector<netip::Prefix>& routes;
    const std::vector<netip::Prefix>& excludes;
    netip::Prefix any;
  };
  const Family families[] = {
      {o.has4, AF_INET, o.route4, o.exclude4, netip::Prefix(netip::IPAddr::V4(0, 0, 0, 0), 0)},
      {o.has6, AF_INET6, o.route6, o.exclude6, netip::Prefix(netip::IPAddr::V6({}), 0)}};
  for (const Family& f : families) {
    if (!f.on) {
      // Strict: a family the TUN cannot carry goes nowhere instead of around it.
      if (o.strictRoute) {
        adds.push_back(RuleMsg(f.af, o.rulePriority, {.action = FR_ACT_UNREACHABLE}));
      }
      continue;
    }
    // A throw route ends the look-up in our table, so the next rule (main) decides.
    for (const netip::Prefix& p : f.excludes) adds.push_back(RouteMsg(f.af, RTN_THROW, p, o.table, 0));
    if (f.routes.empty()) adds.push_back(RouteMsg(f.af, RTN_UNICAST, f.any, o.table, o.index));
    for (const netip::Prefix& p : f.routes) adds.push_back(RouteMsg(f.af, RTN_UNICAST, p, o.table, o.index));
    FamilyRules(f.af, o, adds);
  }

  // The guard's removal batch is built before the fork: after it only system calls run.
  std::unique_ptr<Routes> r(new Routes);
  std::vector<uint8_t> batch;
  for (auto it = adds.rbegin(); it != adds.rend(); ++it) {
    Message del = it->As(DeleteOf(*it), NLM_F_REQUEST);
    batch.insert(batch.end(), del.Bytes().begin(), del.Bytes().end());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Errno("make guard pipe", errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Errno("start route guard", e);
  }
  if (pid == 0) Guard(fds[0], batch);
  ::close(fds[0]);
  r->guardPipe_ = fds[1];
  r->guard_ = pid;

  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  if (Error err = Apply(*nl, adds, r->deletes_)) return err;  // the destructor removes what went in
  return r;
}

Error Routes::Close() {
  Error last;
  if (!deletes_.empty()) {
    auto nl = Netlink::Open();
    if (!nl) {
      last = nl.error();
    } else {
      for (const auto& b : deletes_) {
        if (Error err = nl->Request(Message::Raw(b))) {
          if (!err.Is(std::error_code(ENOENT, std::system_category())) &&
              !err.Is(std::error_code(ESRCH, std::system_category()))) {
            last = err;
          }
        }
      }
    }
    deletes_.clear();
  }
  if (guard_ > 0) {
    char done = 1;
    ssize_t n;
    do {
      n = ::write(guardPipe_, &done, 1);
    } while (n < 0 && errno == EINTR);
    ::close(guardPipe_);
    int status;
    while (::waitpid(guard_, &status, 0) < 0 && errno == EINTR) {
    }
    guard_ = -1;
    guardPipe_ = -1;
  }
  return last;
}

Routes::~Routes() { (void)Close(); }

Result<int> RemoveTagged() {
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  std::vector<Message> dels;
  for (uint8_t af : {AF_INET, AF_INET6}) {
    fib_rule_hdr h{};
    h.family = af;
    Error err = nl->Dump(Message(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, &h, sizeof h), [&](const nlmsghdr* m) {
      bool ours = false;
      ForEachAttr(m, sizeof(fib_rule_hdr), [&](uint16_t type, std::span<const uint8_t> v) {
        if (type == FRA_PROTOCOL && v.size() == 1 && v[0] == kRouteProtocol) ours = true;
      });
      if (ours) dels.push_back(Message::Raw(m, RTM_DELRULE, kDel));
    });
    if (err) return Error::Wrap("list rules", err);
    rtmsg rm{};
    rm.rtm_family = af;
    err = nl->Dump(Message(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, &rm, sizeof rm), [&](const nlmsghdr* m) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(m));
      if (r->rtm_protocol == kRouteProtocol) dels.push_back(Message::Raw(m, RTM_DELROUTE, kDel));
    });
    if (err) return Error::Wrap("list routes", err);
  }
  int removed = 0;
  for (const Message& m : dels) {
    if (!nl->Request(m)) ++removed;
  }
  return removed;
}

}  // namespace veltrane::tun
