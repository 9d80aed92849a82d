#include "core/cmd/engine.h"
#include "core/common/base64/base64.h"

#include "core/cmd/flags.h"
#include "core/cmd/shell.h"
#include "core/component/age/age.h"
#include "core/component/generator/generator.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/component/updater/updater.h"
#include "core/component/http/http.h"
#include "core/component/process/process.h"
#include "core/config/config.h"
#include "core/constant/features/features.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/dns/server/server.h"
#include "core/dns/util.h"
#include "core/hub/hub.h"
#include "core/hub/route/route.h"
#include "core/listener/base/listen.h"
#include "core/listener/inner/inner.h"
#include "core/log/log.h"
#include "core/rules/provider/parse.h"
#include "core/tunnel/state.h"
#include "core/tunnel/tunnel.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace veltrane::cmd {

namespace {

std::string ToolchainVersion() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

void PrintVersion() {
  using namespace veltrane::constant;
  fmt::print("Kelvan Orbis {} {} {} with {} {}\n", EngineVersion, "linux", "amd64", ToolchainVersion(),
             EngineBuildTime);
  fmt::print("Use tags: {}\n", fmt::join(features::Tags(), ", "));
  std::fflush(stdout);
}

std::string WorkingDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string Absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return constant::CleanPath(p);
  return constant::JoinPath({WorkingDir(), p});
}


std::vector<hub::Option> Overrides(const Flags& f) {
  std::vector<hub::Option> opts;
  auto text = [&](const std::string& v, std::string config::Controller::*field) {
    if (!v.empty()) opts.push_back([v, field](config::Config& c) { c.controller.*field = v; });
  };
  text(f.ExternalUI, &config::Controller::ExternalUI);
  text(f.ExternalController, &config::Controller::ExternalController);
  text(f.ExternalControllerTLS, &config::Controller::ExternalControllerTLS);
  text(f.ExternalControllerUnix, &config::Controller::ExternalControllerUnix);
  text(f.ExternalControllerPipe, &config::Controller::ExternalControllerPipe);
  if (f.ExternalControllerRoutingMark != 0) {
    int64_t mark = f.ExternalControllerRoutingMark;
    opts.push_back([mark](config::Config& c) { c.controller.ExternalControllerRoutingMark = mark; });
  }
  text(f.Secret, &config::Controller::Secret);
  return opts;
}

// Every accepted connection holds a descriptor, two once it is relayed: a
// session's soft limit (often 1024) would refuse accepts long before the
// hard limit the system grants.
void RaiseOpenFilesLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnln("Failed to raise the open-files limit from {} to {}: {}", static_cast<uint64_t>(before),
                static_cast<uint64_t>(lim.rlim_max), std::strerror(errno));
    return;
  }
  log::Debugln("Open-files limit raised from {} to {}", static_cast<uint64_t>(before),
               static_cast<uint64_t>(lim.rlim_max));
}

// What the signal thread and the main thread share: hang-ups not yet
// answered by a reload (several during one reload ask for one more), and
// whether the post-up script started, so that a stop runs post-down only
// where there is something to undo and post-up never starts once a stop
// has begun.
class EngineSignals {
 public:
  void HangUp() {
    std::lock_guard lk(mu_);
    reload_ = true;
    cv_.notify_one();
  }
  void WaitForHangUp() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return reload_; });
    reload_ = false;
  }
  // False once a stop has begun.
  bool StartPostUp() {
    std::lock_guard lk(mu_);
    postUpStarted_ = !stopping_;
    return postUpStarted_;
  }
  // Whether post-down is due (always when there is no post-up).
  bool Stop(bool hasPostUp) {
    std::lock_guard lk(mu_);
    stopping_ = true;
    return !hasPostUp || postUpStarted_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reload_ = false;
  bool stopping_ = false;
  bool postUpStarted_ = false;
};

// SIGHUP asks the main thread for a reload; SIGINT and SIGTERM end the
// engine from here.
[[noreturn]] void TakeSignals(sigset_t set, bool hasPostUp, std::string postDown, EngineSignals* signals) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      signals->HangUp();
      continue;
    }
    break;
  }
  const bool down = signals->Stop(hasPostUp);
  hub::Shutdown();
  if (down && !postDown.empty()) {
    auto out = ExecShell(postDown);
    if (!out) log::Errorln("post-down script error: {}", out.error());
  }
  // Listeners and connections end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Flags flags;
  ParseResult pr = ParseFlags(args, ProcessEnv(), &flags);
  const char* program = argc > 0 ? argv[0] : "veltrane-core";
  if (pr.outcome == ParseOutcome::kHelp) {
    fmt::print(stderr, "{}", Usage(program));
    return 0;
  }
  if (pr.outcome == ParseOutcome::kError) {
    fmt::print(stderr, "{}\n{}", pr.message, Usage(program));
    return 2;
  }

  if (!args.empty() && args[0] == "convert-ruleset") return rules::provider::ConvertMain({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "age") return age::Main({args.begin() + 1, args.end()}, std::cin, std::cout, std::cerr);
  if (!args.empty() && args[0] == "check-geo") {
    // check-geo KIND FILE: exit 0 when the engine would load the file.
    if (args.size() != 3) {
      fmt::print(stderr, "usage: {} check-geo mmdb|asn|geosite|geoip FILE\n", program);
      return 2;
    }
    if (Error e = updater::CheckGeoFile(args[1], args[2])) {
      fmt::print(stderr, "{}\n", e.Message());
      return 1;
    }
    return 0;
  }
  if (!args.empty() && args[0] == "generate") return generator::Main({args.begin() + 1, args.end()}, std::cout, std::cerr);

  if (flags.Version) {
    PrintVersion();
    return 0;
  }

  if (!flags.HomeDir.empty()) constant::SetHomeDir(Absolute(flags.HomeDir));
  if (flags.GeodataMode) config::SetGeodataMode(true);
  if (!flags.AgeSecretKey.empty()) {
    // The error never holds the key; the key is kept either way.
    if (Error err = age::VeritySecretKeys({flags.AgeSecretKey})) log::Errorln("Parse age-secret-key error: {}", err);
    age::SetGlobalSecretKeys({flags.AgeSecretKey});
  }

  std::string bytes;
  if (!flags.ConfigString.empty()) {
    auto decoded = base64::Decode(flags.ConfigString);
    if (!decoded) log::Fatalln("Initial configuration error: {}", "illegal base64 data");
    bytes = std::move(*decoded);
  } else if (flags.ConfigFile == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) log::Fatalln("Initial configuration error: {}", "read standard input");
  } else {
    std::string file = flags.ConfigFile.empty() ? constant::JoinPath({constant::Path().HomeDir(), "config.yaml"})
                                                : Absolute(flags.ConfigFile);
    constant::SetConfig(file);
    if (Error err = config::Init(constant::Path().HomeDir())) {
      log::Fatalln("Initial configuration directory error: {}", err);
    }
  }

  if (flags.TestConfig) {
    if (!bytes.empty()) {
      auto cfg = config::Parse(bytes);
      if (!cfg) {
        log::Errorln("{}", cfg.error());
        fmt::print("configuration test failed\n");
        return 1;
      }
    } else {
      auto cfg = hub::ParseWithPath(constant::Path().Config());
      if (!cfg) {
        log::Errorln("{}", cfg.error());
        fmt::print("configuration file {} test failed\n", constant::Path().Config());
        return 1;
      }
    }
    fmt::print("configuration file {} test is successful\n", constant::Path().Config());
    return 0;
  }

  // The signals are taken by a thread of their own; every other thread
  // inherits the mask. A stop is honoured whatever the main thread is doing:
  // a provider that never answers can hold the first apply for long, and a
  // post-up script as long as it likes.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static EngineSignals signals;
  std::thread(TakeSignals, set, !flags.PostUp.empty(), flags.PostDown, &signals).detach();

  RaiseOpenFilesLimit();
  runtime::Workers workers;
  workers.Start();
  listener::UseWorkers(&workers);
  tunnel::UseWorkers(&workers);
  dns::server::UseWorkers(&workers);
  // Process rules find a socket's owner through socket diagnostics and /proc.
  tunnel::SetProcessLookup({[](std::string_view network, const netip::IPAddr& ip, uint16_t port,
                               std::span<const netip::AddrPort> peers) -> Result<tunnel::ProcessInfo> {
                              auto owner = process::FindProcessName(network, ip, port, peers);
                              if (!owner) return owner.error();
                              return tunnel::ProcessInfo{owner->uid, std::move(owner->path)};
                            },
                            process::FindPackageName});
  // The DNS log names the public name of an answer's ECH configuration.
  dns::SetECHPublicNameParser(&ech::echparser::FirstPublicName);
  // The engine's own HTTP requests enter the tunnel as inner connections.
  http::SetTunnelDial([](const asio::any_io_executor& ex, std::string_view address, std::string_view proxy) {
    return listener::inner::HandleTcp(ex, listener::inner::GetTunnel(), address, proxy);
  });

  std::vector<hub::Option> overrides = Overrides(flags);
  hub::SetControllerHook(hub::route::ApplyController);
  hub::route::Updaters updaters;
  updaters.Geo = updater::UpdateGeoDatabases;
  updaters.Core = updater::UpdateCore;
  updaters.UI = [] {
    auto ui = updater::CurrentUI();
    if (!ui) return Error::New("no configuration is applied yet");
    return ui->DownloadUI();
  };
  hub::route::SetUpdaters(updaters);
  if (Error err = hub::Parse(bytes, overrides)) log::Fatalln("Parse config error: {}", err);
  // Started once; later reloads change only the settings it reads.
  if (updater::GeoAutoUpdate()) updater::RegisterGeoUpdater();
  if (!flags.PostUp.empty() && signals.StartPostUp()) {
    auto out = ExecShell(flags.PostUp);
    if (!out) log::Fatalln("post-up script error: {}", out.error());
  }

  for (;;) {
    signals.WaitForHangUp();
    if (Error err = hub::Parse(bytes, overrides)) log::Errorln("Parse config error: {}", err);
  }
}

}  // namespace veltrane::cmd
