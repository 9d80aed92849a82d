#include "core/transport/tlsmirror/traffic.h"

#include "core/common/crypto/cipher.h"
#include "core/common/netip/netip.h"
#include "core/common/runtime/runtime.h"
#include "core/common/textfmt/textfmt.h"

#include <limits>

namespace veltrane::transport::tlsmirror {
namespace {

// The carrier as the HTTP transports see it: they may close it when they
// are done with it, but only the generator decides when the carrier ends.
class KeptConn final : public net::WrapperConn {
 public:
  using WrapperConnT::WrapperConnT;
  std::error_code Close() override { return {}; }
};

// A signal that fires when ctx ends.
struct ContextSignal {
  SignalPtr sig = NewSignal();
  std::shared_ptr<Context::AfterFuncHandle> handle;
  ContextSignal(const Context::Ptr& ctx, const asio::any_io_executor& ex) {
    if (ctx->CanEnd()) handle = ctx->AfterFunc(ex, [s = sig] { s->Fire(); });
  }
  ~ContextSignal() {
    if (handle) handle->Stop();
  }
};

asio::awaitable<void> DrainBody(httpclient::BodyPtr body) {
  std::vector<uint8_t> b(16384);
  for (;;) {
    auto r = co_await body->Read(b);
    if (r.ec) break;
  }
  body->Close();
}

std::string RequestHost(std::string_view authority) {
  std::string_view host, port;
  if (netip::SplitHostPort(authority, host, port)) return std::string(host);
  return std::string(authority);
}

Result<uint64_t> RandomBelow(uint64_t n) {
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % n;
  for (;;) {
    uint64_t v = 0;
    crypto::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % n;
  }
}

asio::awaitable<Result<net::ConnPtr>> GiveCarrier(std::shared_ptr<KeptConn> c, std::shared_ptr<bool> given) {
  if (*given) co_return Error::New("tlsmirror: carrier connection is no longer usable");
  *given = true;
  co_return net::ConnPtr(c);
}

}  // namespace

Result<httpclient::RoundTripperPtr> newTrafficHTTPTransport(net::ConnPtr conn, std::string_view alpn) {
  auto kept = std::make_shared<KeptConn>(std::move(conn));
  // The carrier is handed out once: a request that finds it unusable fails
  // instead of dialling anew.
  auto given = std::make_shared<bool>(false);
  httpclient::DialFunc dial = [kept, given](Context::Ptr) -> asio::awaitable<Result<net::ConnPtr>> {
    return GiveCarrier(kept, given);
  };
  if (alpn == "h2") return httpclient::NewHTTP2Transport(std::move(dial));
  if (alpn.empty() || alpn == "http/1.1") return httpclient::NewHTTP1Transport(std::move(dial));
  return Error::Format("tlsmirror: unknown carrier ALPN {}", textfmt::Quote(alpn));
}

asio::awaitable<Error> waitTrafficStep(Context::Ptr ctx, std::chrono::nanoseconds d) {
  auto ex = co_await asio::this_coro::executor;
  ContextSignal ended(ctx, ex);
  net::deadline::PipeDeadline timer;
  timer.Set(net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(d));
  std::vector<SignalPtr> sigs{timer.Wait(), ended.sig};
  const size_t i = co_await WaitAny(sigs);
  if (i == 1) co_return ctx->Err();
  co_return Error();
}

asio::awaitable<Error> runTrafficStepWithClock(Context::Ptr ctx, httpclient::RoundTripperPtr transport,
                                               std::string alpn, TrafficClock clock, TrafficWait wait,
                                               const TrafficStep& step) {
  httpclient::Request req;
  req.method = step.Method;
  req.scheme = "https";
  req.host = step.Host;
  req.path = step.Path;
  req.hostHeader = RequestHost(step.Host);
  req.ctx = ctx;
  for (const auto& h : step.Headers) {
    if (h.Name.empty()) continue;
    const std::string name = textfmt::CanonicalHeaderKey(h.Name);
    if (!h.Value.empty()) req.header.Add(name, h.Value);
    for (const auto& v : h.Values) req.header.Add(name, v);
  }
  const net::TimePoint start = clock();
  auto resp = co_await transport->RoundTrip(std::move(req));
  if (!resp) co_return resp.error();
  if (step.H2DoNotWaitForDownloadFinish && alpn == "h2") {
    auto ex = co_await asio::this_coro::executor;
    runtime::Spawn(ex, DrainBody(resp->body), "tlsmirror traffic body");
  } else {
    std::vector<uint8_t> b(16384);
    Error readErr;
    for (;;) {
      auto r = co_await resp->body->Read(b);
      if (IsEOFCode(r.ec)) break;
      if (r.ec) {
        readErr = Error(r.ec);
        break;
      }
    }
    resp->body->Close();
    if (readErr) co_return readErr;
  }
  auto d = Duration(step.WaitTime);
  if (!d) co_return d.error();
  const auto want = std::chrono::nanoseconds(*d);
  const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - start);
  if (spent >= want) co_return Error();
  const auto rest = want - spent;
  co_return co_await wait(ctx, rest);
}

Result<NextStep> chooseNextTrafficStep(int64_t current, const TrafficStep& step) {
  if (step.NextStep.empty()) return NextStep{current, false};
  int32_t sum = 0;
  for (const auto& c : step.NextStep) sum = int32_t(uint32_t(sum) + uint32_t(c.Weight));
  if (sum <= 0) return Error::Format("tlsmirror: invalid next-step weight total {}", sum);
  auto r = RandomBelow(uint64_t(sum));
  if (!r) return r.error();
  int64_t running = 0;
  for (const auto& c : step.NextStep) {
    running += c.Weight;
    if (running > int64_t(*r)) return NextStep{c.GotoLocation, true};
  }
  return NextStep{step.NextStep.back().GotoLocation, true};
}

asio::awaitable<void> runTrafficGenerator(Context::Ptr ctx, net::ConnPtr carrier,
                                          std::optional<TrafficGenerator> generator, std::string alpn,
                                          std::function<void()> ready, SignalPtr recall) {
  if (!generator || generator->Steps.empty()) {
    // The carrier carries nothing of its own; what the site sends is read
    // so that it never stalls the session.
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto r = co_await carrier->Read(b);
      if (r.ec) co_return;
    }
  }
  auto transport = newTrafficHTTPTransport(carrier, alpn);
  if (!transport) {
    carrier->Close();
    co_return;
  }
  const auto& steps = generator->Steps;
  bool readyCalled = false;
  TrafficClock clock = [] { return net::Clock::now(); };
  TrafficWait wait = [](Context::Ptr c, std::chrono::nanoseconds d) { return waitTrafficStep(std::move(c), d); };
  int64_t index = 0;
  while (!ctx->Done()) {
    if (index < 0 || index >= int64_t(steps.size())) {
      carrier->Close();
      break;
    }
    const TrafficStep& step = steps[size_t(index)];
    if (Error err = co_await runTrafficStepWithClock(ctx, *transport, alpn, clock, wait, step)) break;
    if (step.ConnectionReady && !readyCalled) {
      readyCalled = true;
      if (ready) ready();
    }
    if (step.ConnectionRecallExit && (ctx->Done() || (recall && recall->Fired()))) {
      carrier->Close();
      break;
    }
    auto next = chooseNextTrafficStep(index, step);
    if (!next) break;
    index = next->jump ? next->index : index + 1;
  }
  httputils::CloseTransport(**transport);
}

}  // namespace veltrane::transport::tlsmirror
