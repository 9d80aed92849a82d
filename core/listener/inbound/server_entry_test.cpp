// The protocol-server entries: the option record turned into the server
// record, Listen starting the server on every port, and the server's
// refusals passed on unchanged.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/testutil/direct_tunnel.h"

#include <gtest/gtest.h>

namespace veltrane::listener::inbound {
namespace {

Result<InboundListenerPtr> Parse(const std::string& text) {
  auto v = yaml::Parse(text);
  if (!v) throw std::runtime_error(v.error().Message());
  return ParseListener(v->AsMapping());
}

TEST(TrojanEntry, RecordListenAndClose) {
  auto in = Parse(
      "{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true,"
      " users: [{username: a, password: p}], ss-option: {enabled: true, password: s},"
      " mux-option: {padding: true}}");
  ASSERT_TRUE(in) << in.error().Message();
  auto* entry = dynamic_cast<ServerEntry<TrojanOption, config::TrojanServer>*>(in->get());
  ASSERT_NE(entry, nullptr);
  const auto& r = entry->ServerRecord();
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.Listen, "127.0.0.1:0,127.0.0.1:0");
  ASSERT_TRUE(r.Users);
  EXPECT_EQ((*r.Users)[0].Username, "a");
  EXPECT_TRUE(r.TrojanSSOption.Enabled);
  EXPECT_EQ(r.TrojanSSOption.Password, "s");
  EXPECT_TRUE(r.MuxOption.Padding);
  EXPECT_EQ((*in)->Address(), "");
  ASSERT_FALSE((*in)->Listen(std::make_shared<testutil::DirectTunnel>()));
  const std::string addr = (*in)->Address();
  EXPECT_EQ(std::count(addr.begin(), addr.end(), ','), 1) << addr;
  EXPECT_EQ(addr.find("127.0.0.1:0"), std::string::npos) << addr;
  EXPECT_FALSE((*in)->Close());
  // Equal records keep a listener across a reload; any change does not.
  auto same = Parse(
      "{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true,"
      " users: [{username: a, password: p}], ss-option: {enabled: true, password: s}, mux-option: {padding: true}}");
  auto other = Parse("{name: tj, type: trojan, listen: 127.0.0.1, port: '0,0', allow-insecure: true}");
  ASSERT_TRUE(same && other);
  EXPECT_TRUE((*in)->Config()->Equal(*(*same)->Config()));
  EXPECT_FALSE((*in)->Config()->Equal(*(*other)->Config()));
}

TEST(TrojanEntry, ServerRefusalsComeFromListen) {
  auto in = Parse("{name: tj, type: trojan, listen: 127.0.0.1, port: 0}");
  ASSERT_TRUE(in);  // the constructor checks nothing
  auto err = (*in)->Listen(std::make_shared<testutil::DirectTunnel>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config");
  EXPECT_FALSE((*in)->Close());
}

}  // namespace
}  // namespace veltrane::listener::inbound
