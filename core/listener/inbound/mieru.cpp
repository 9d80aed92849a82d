// The mieru entry: its option record, the Mieru server configured from it
// at construction, and the server started at Listen with an accept task
// that hands each session to the connection handler.
#include "core/listener/mieru/mieru.h"
#include "core/adapter/inbound/settings.h"
#include "core/listener/base/listen.h"
#include "core/listener/inbound/base.h"
#include "core/listener/inbound/registry.h"
#include "core/log/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include <map>
#include <mutex>

namespace veltrane::listener::inbound {
namespace {

namespace mt = transport::mieru;

struct MieruOption final : OptionRecord {
  BaseOption base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  static void Describe(structure::Record<MieruOption>& r) {
    r.Embed("BaseOption", &MieruOption::base);
    r.Field("Transport", &MieruOption::Transport, R"(inbound:"transport")");
    r.Field("Users", &MieruOption::Users, R"(inbound:"users")");
    r.Field("TrafficPattern", &MieruOption::TrafficPattern, R"(inbound:"traffic-pattern,omitempty")");
    r.Field("UserHintIsMandatory", &MieruOption::UserHintIsMandatory, R"(inbound:"user-hint-is-mandatory,omitempty")");
  }
  const BaseOption& Base() const override { return base; }
  BaseOption& Base() override { return base; }
  void WriteJSON(boost::json::object& o) const override {
    o["Transport"] = Transport;
    boost::json::object users;
    for (const auto& [k, v] : Users) users[k] = v;
    o["Users"] = std::move(users);
    o["TrafficPattern"] = TrafficPattern;
    o["UserHintIsMandatory"] = UserHintIsMandatory;
  }
};

Error validate(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP") return Error::New("transport must be TCP or UDP");
  if (o.Users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  if (!o.TrafficPattern.empty()) {
    auto p = mt::ParseTrafficPattern(o.TrafficPattern);
    if (!p) return p.error();
  }
  return {};
}

class MieruEntry final : public constant::InboundListener {
 public:
  MieruEntry(std::shared_ptr<MieruOption> option, inbound::Base base, mt::ServerPtr server)
      : option_(std::move(option)), base_(std::move(base)), server_(std::move(server)) {}
  ~MieruEntry() override { server_->Stop(); }

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return option_; }

  Error Listen(constant::TunnelPtr tunnel) override {
    std::lock_guard lk(mu_);
    if (!server_->IsRunning()) {
      const auto exs = WorkerExecutors();
      std::vector<asio::any_io_executor> list(exs.List().begin(), exs.List().end());
      if (Error err = server_->Start(list)) return Error::Wrap("failed to start mieru server", err);
    }
    asio::co_spawn(PickExecutor(), mieru::Serve(server_, std::move(tunnel), base_.Additions()), asio::detached);
    log::Infoln("Mieru[{}] proxy listening at: {}", Name(), RawAddress());
    return {};
  }
  Error Close() override { return server_->Stop(); }

 private:
  std::shared_ptr<MieruOption> option_;
  inbound::Base base_;
  mt::ServerPtr server_;
  std::mutex mu_;
};

Result<mt::ServerConfig> buildConfig(const MieruOption& o, const inbound::Base& b) {
  if (Error err = validate(o)) return Error::Wrap("failed to validate mieru option", err);
  if (b.Ports().empty()) return Error::New("port is not set");
  mt::ServerConfig cfg;
  const auto proto = o.Transport == "UDP" ? mt::TransportProtocol::kUDP : mt::TransportProtocol::kTCP;
  for (const auto& r : b.Ports().Items()) {
    mt::PortBinding pb;
    pb.protocol = proto;
    if (r.start == r.end) {
      pb.port = r.start;
    } else {
      pb.portRange = fmt::format("{}-{}", r.start, r.end);
    }
    cfg.portBindings.push_back(std::move(pb));
  }
  for (const auto& [name, password] : o.Users) cfg.users.push_back({name, password});
  if (!o.TrafficPattern.empty()) {
    auto p = mt::ParseTrafficPattern(o.TrafficPattern);
    if (p) cfg.trafficPattern = *p;
  }
  cfg.advanced.userHintIsMandatory = o.UserHintIsMandatory;
  cfg.onRefused = [inName = InNameOf(b.Additions())](const net::Address& from) {
    LogRefusedLogin("Mieru", inName, from, "wrong username or password");
  };
  cfg.listenIP = o.base.Listen;
  // A TCP client's first segment is its handshake: the inbound deadline.
  cfg.handshakeTimeout = [] { return adapter::inbound::HandshakeTimeout(); };
  // Every socket goes through the entry's listen configuration.
  const constant::InboundListenConfig* lc = b.ListenConfig();
  cfg.listen.stream = [lc](const std::string& network,
                           const std::string& address) -> Result<std::vector<net::ListenerPtr>> {
    return ListenTCP(WorkerExecutors(), lc, address);
  };
  cfg.listen.packet = [lc](const std::string& network,
                           const std::string& address) -> Result<std::vector<net::PacketConnPtr>> {
    return ListenUDP(WorkerExecutors(), lc, address);
  };
  return cfg;
}

Result<std::shared_ptr<MieruEntry>> NewMieru(std::shared_ptr<MieruOption> option) {
  auto b = inbound::Base::NewBase(option->Base());
  if (!b) return b.error();
  auto cfg = buildConfig(*option, *b);
  if (!cfg) return Error::Wrap("failed to build mieru server config", cfg.error());
  auto server = mt::Server::New();
  if (Error err = server->Store(std::move(*cfg))) return Error::Wrap("failed to store mieru server config", err);
  return std::make_shared<MieruEntry>(std::move(option), std::move(*b), std::move(server));
}

}  // namespace

VELTRANE_REGISTER(InboundKind, "mieru", MakeInbound<MieruOption>(NewMieru));

}  // namespace veltrane::listener::inbound
