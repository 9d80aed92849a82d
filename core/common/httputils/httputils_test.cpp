#include "core/common/httputils/httputils.h"

#include <gtest/gtest.h>

namespace veltrane::httputils {
namespace {

TEST(SetAddrFromRequest, RemoteTextForms) {
  struct Case { std::string text; std::string want; } cases[] = {
      {"[::ffff:1.2.3.4]:8080", "1.2.3.4:8080"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"example.com:80", ":80"},  // a name host: a TCP address without an IP
  };
  for (const auto& c : cases) {
    NetAddr a;
    SetAddrFromRequest(a, c.text, nullptr);
    EXPECT_EQ(a.RemoteAddr().String(), c.want) << c.text;
    EXPECT_EQ(a.RemoteAddr().Network(), "tcp");
    EXPECT_FALSE(a.LocalAddr().IsValid());
  }
}

TEST(SetAddrFromRequest, UnsplittableOrEmptyLeavesFieldsAlone) {
  NetAddr a;
  a.remoteAddr = net::Address::TCP({netip::IPAddr::V4(9, 9, 9, 9), 9});
  SetAddrFromRequest(a, "no-port", nullptr);
  EXPECT_EQ(a.RemoteAddr().String(), "9.9.9.9:9");
  NetAddr b;
  SetAddrFromRequest(b, "", Context::Background());
  EXPECT_FALSE(b.RemoteAddr().IsValid());
  EXPECT_FALSE(b.LocalAddr().IsValid());
}

TEST(SetAddrFromRequest, LocalAddressFromContext) {
  auto local = std::make_shared<net::Address>(net::Address::TCP({netip::IPAddr::V4(127, 0, 0, 1), 7890}));
  auto ctx = Context::WithValue(Context::Background(), LocalAddrContextKey, local);
  NetAddr a;
  SetAddrFromRequest(a, "", ctx);
  EXPECT_EQ(a.LocalAddr(), *local);
}

TEST(NewAddrContext, HookOverwritesBothFieldsEachTime) {
  auto addr = std::make_shared<NetAddr>();
  auto ctx = NewAddrContext(addr, Context::Background());
  auto l1 = net::Address::TCP({netip::IPAddr::V4(10, 0, 0, 1), 1000});
  auto r1 = net::Address::TCP({netip::IPAddr::V4(10, 0, 0, 2), 443});
  NotifyConnObtained(ctx, l1, r1);
  EXPECT_EQ(addr->LocalAddr(), l1);
  EXPECT_EQ(addr->RemoteAddr(), r1);
  auto l2 = net::Address::TCP({netip::IPAddr::V4(10, 0, 0, 1), 2000});
  NotifyConnObtained(ctx, l2, r1);
  EXPECT_EQ(addr->LocalAddr(), l2);
  NotifyConnObtained(Context::Background(), r1, l1);  // no hook: nothing happens
  EXPECT_EQ(addr->LocalAddr(), l2);
}

struct Http3Like : HTTPTransport, IdleConnectionsCloser, TransportCloser {
  std::vector<std::string> calls;
  void CloseIdleConnections() override { calls.push_back("idle"); }
  Error Close() override {
    calls.push_back("close");
    return Error::New("ignored");
  }
};
struct Http1Like : HTTPTransport, IdleConnectionsCloser, Http2ConnectionsCloser {
  std::vector<std::string> calls;
  void CloseIdleConnections() override { calls.push_back("idle"); }
  void CloseHttp2Connections() override { calls.push_back("h2"); }
};

TEST(CloseTransport, CallsWhatTheTransportOffersInOrder) {
  Http3Like h3;
  CloseTransport(h3);
  EXPECT_EQ(h3.calls, (std::vector<std::string>{"idle", "close"}));
  Http1Like h1;
  CloseTransport(h1);
  EXPECT_EQ(h1.calls, (std::vector<std::string>{"idle", "h2"}));
  HTTPTransport none;
  CloseTransport(none);
}

}  // namespace
}  // namespace veltrane::httputils
