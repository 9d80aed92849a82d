// AnyTLS streams against plain TLS connections in the same run, OpenSSL on
// both ends with the same configurations, so both negotiate one suite. Each flow
// is writer -> X -> reader with X a TLS connection of its own (plain) or a
// stream of one AnyTLS session over one TLS connection; 1 and 100 flows,
// the writers (client side) on one io thread and the readers (server side)
// on another. Padding applies to the first packets only, as it does on the
// wire. The Relay rows read as the engine's relay (net::Copy) does: into a
// pooled buffer, or the piece the connection lends in its place.
#include "core/common/net/tcp.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/testcerts.h"
#include "core/transport/anytls/session.h"

#include "core/testing/async.h"

#include "bench/support/flows.h"
#include "bench/support/goals.h"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace veltrane;
using bench::Loop;
using bench::ReadN;
using bench::RelayReadN;

// Each write of a flow's writer.
constexpr size_t kWrite = 32 << 10;
namespace at = transport::anytls;

constexpr size_t kPerIteration = 64 << 20;  // bytes over all flows

struct Pki {
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("bench.example", {"bench.example"}, nullptr);
  std::shared_ptr<tls::Config> Client() const {
    auto c = std::make_shared<tls::Config>();
    c->ServerName = "bench.example";
    c->InsecureSkipVerify = true;
    return c;
  }
  std::shared_ptr<tls::Config> Server() const {
    auto c = std::make_shared<tls::Config>();
    c->Certificates = {tls::Certificate{{leaf.Cert}, leaf.Key}};
    c->SessionTicketsDisabled = true;
    return c;
  }
};
const Pki& P() {
  static const Pki p;
  return p;
}

using veltrane::testing::StartCo;

// A TLS connection over loopback: the client end on a, the server end on b.
std::pair<net::ConnPtr, net::ConnPtr> TLSPair(asio::io_context& a, asio::io_context& b) {
  asio::ip::tcp::acceptor acc(b, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket c(a);
  c.connect(acc.local_endpoint());
  auto s = acc.accept();
  c.set_option(asio::ip::tcp::no_delay(true));
  s.set_option(asio::ip::tcp::no_delay(true));
  net::ConnPtr rc = std::make_shared<net::TcpConn>(std::move(c)), rs = std::make_shared<net::TcpConn>(std::move(s));
  auto fs = StartCo(b, tls::AcceptContext(Context::Background(), rs, P().Server()));
  auto fc = StartCo(a, tls::DialContext(Context::Background(), rc, P().Client()));
  auto cc = fc.get();
  auto sc = fs.get();
  if (!cc || !*cc || !sc || !*sc) throw std::runtime_error("TLS handshake failed");
  return {net::ConnPtr(**cc), net::ConnPtr(**sc)};
}

struct Flow {
  net::ConnPtr writer, reader;
};

void Drive(benchmark::State& state, Loop& wl, Loop& rl, const std::vector<Flow>& flows, bool relay) {
  size_t per = kPerIteration / flows.size();
  auto round = [&] {
    std::latch done(static_cast<std::ptrdiff_t>(2 * flows.size()));
    for (const auto& f : flows) {
      asio::co_spawn(wl.io, bench::WriteN(f.writer, per, &done, kWrite), asio::detached);
      if (relay) {
        asio::co_spawn(rl.io, RelayReadN(f.reader, per, &done), asio::detached);
      } else {
        asio::co_spawn(rl.io, ReadN(f.reader, per, &done), asio::detached);
      }
    }
    done.wait();
  };
  round();
  for (auto _ : state) round();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per * flows.size()));
}

void RunPlainTLS(benchmark::State& state, bool relay) {
  Loop wl, rl;
  std::vector<Flow> flows;
  for (int i = 0; i < state.range(0); ++i) {
    auto [c, s] = TLSPair(wl.io, rl.io);
    flows.push_back({c, s});
  }
  Drive(state, wl, rl, flows, relay);
  for (auto& f : flows) {
    f.writer->Close();
    f.reader->Close();
  }
}
void BM_PlainTLS(benchmark::State& state) { RunPlainTLS(state, false); }
BENCHMARK(BM_PlainTLS)->ArgName("flows")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void RunAnyTLS(benchmark::State& state, bool relay) {
  Loop wl, rl;
  const int n = static_cast<int>(state.range(0));
  auto [c, s] = TLSPair(wl.io, rl.io);
  std::mutex mu;
  std::map<uint32_t, at::session::StreamPtr> accepted;
  std::latch opened(n);
  auto server = at::session::Session::NewServer(s, at::NewDefaultPaddingHolder(),
                                                [&](at::session::StreamPtr st) -> asio::awaitable<void> {
                                                  uint8_t first[1];
                                                  co_await net::ReadFull(*st, first);
                                                  co_await st->HandshakeSuccess();
                                                  {
                                                    std::lock_guard lk(mu);
                                                    accepted[st->ID()] = st;
                                                  }
                                                  opened.count_down();
                                                });
  asio::co_spawn(rl.io, [server]() -> asio::awaitable<void> { co_await server->Run(); }, asio::detached);
  auto client = at::session::Session::NewClient(c, at::NewDefaultPaddingHolder(), "bench");
  StartCo(wl.io, client->Run()).get();
  std::vector<at::session::StreamPtr> streams;
  for (int i = 0; i < n; ++i) {
    auto st = StartCo(wl.io, client->OpenStream()).get();
    if (!st || !*st) {
      state.SkipWithError("open failed");
      return;
    }
    const uint8_t one[] = {1};
    StartCo(wl.io, (**st)->Write(one)).get();
    streams.push_back(**st);
  }
  opened.wait();
  std::vector<Flow> flows;
  for (auto& st : streams) flows.push_back({st, accepted[st->ID()]});
  Drive(state, wl, rl, flows, relay);
  client->Close();
  server->Close();
}
void BM_AnyTLS(benchmark::State& state) { RunAnyTLS(state, false); }
BENCHMARK(BM_AnyTLS)->ArgName("flows")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RelayPlainTLS(benchmark::State& state) { RunPlainTLS(state, true); }
BENCHMARK(BM_RelayPlainTLS)->ArgName("flows")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_RelayAnyTLS(benchmark::State& state) { RunAnyTLS(state, true); }
BENCHMARK(BM_RelayAnyTLS)->ArgName("flows")->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The relay rows' goal: AnyTLS streams at 0.85 of as many TLS connections.
int main(int argc, char** argv) {
  std::vector<veltrane::bench::Goal> goals;
  for (const char* n : {"1", "100"}) {
    goals.push_back({std::string("AnyTLS relay, ") + n + " flows / TLS", std::string("BM_RelayAnyTLS/flows:") + n,
                     std::string("BM_RelayPlainTLS/flows:") + n, "", 0.85});
  }
  return veltrane::bench::RunWithGoals(argc, argv, goals);
}
