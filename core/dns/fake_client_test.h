// Upstream clients made up in tests: a scripted answer after an optional
// delay, with a count of the exchanges that reached it.
#pragma once

#include "core/dns/client.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace veltrane::dns::testfakes {

// An answer with one A record per address for the query's first question.
inline dnsmsg::Msg AnswerA(const dnsmsg::Msg& q, std::vector<std::string> ips, uint32_t ttl = 300) {
  dnsmsg::Msg r;
  r.SetReply(q);
  r.RecursionAvailable = true;
  for (const auto& ip : ips) {
    auto a = netip::IPAddr::Parse(ip);
    dnsmsg::RR rr;
    rr.Name = q.Question[0].Name;
    rr.Type = a->Is4() ? dnsmsg::TypeA : dnsmsg::TypeAAAA;
    rr.Ttl = ttl;
    rr.Data = dnsmsg::AddrData{*a};
    r.Answer.push_back(std::move(rr));
  }
  return r;
}

class FakeClient : public dnsClient {
 public:
  using Fn = std::function<Result<dnsmsg::Msg>(const dnsmsg::Msg&)>;
  FakeClient(std::string addr, Fn fn, std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : addr_(std::move(addr)), fn_(std::move(fn)), delay_(delay) {}

  std::string Address() const override { return addr_; }
  asio::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context::Ptr ctx, const dnsmsg::Msg& m) override {
    calls.fetch_add(1);
    dnsmsg::Msg q = m.Copy();
    if (delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay_);
      CancelOnDone cancel(ctx ? ctx : Context::Background(), t.get_executor());
      co_await t.async_wait(asio::bind_cancellation_slot(cancel.slot(), use_nothrow));
      if (ctx && ctx->Done()) co_return ctx->Err();
    }
    co_return fn_(q);
  }
  void ResetConnection() override { resets.fetch_add(1); }

  std::atomic<int> calls{0};
  std::atomic<int> resets{0};

 private:
  std::string addr_;
  Fn fn_;
  std::chrono::milliseconds delay_;
};

inline std::shared_ptr<FakeClient> Answering(std::string addr, std::vector<std::string> ips,
                                             std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                                             uint32_t ttl = 300) {
  return std::make_shared<FakeClient>(
      std::move(addr), [ips, ttl](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> { return AnswerA(q, ips, ttl); },
      delay);
}

inline std::shared_ptr<FakeClient> WithRcode(std::string addr, uint16_t rcode) {
  return std::make_shared<FakeClient>(std::move(addr), [rcode](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    dnsmsg::Msg r;
    r.SetRcode(q, rcode);
    return r;
  });
}

inline std::shared_ptr<FakeClient> Failing(std::string addr, Error e) {
  return std::make_shared<FakeClient>(std::move(addr), [e](const dnsmsg::Msg&) -> Result<dnsmsg::Msg> { return e; });
}

inline dnsmsg::Msg Query(std::string name, uint16_t type) {
  dnsmsg::Msg m;
  m.SetQuestion(std::move(name), type);
  return m;
}

}  // namespace veltrane::dns::testfakes
