// The vless entry: its option record (and the XHTTP sub-record), turned
// field for field into the VLESS server record, and the server started at
// Listen.
#include "core/listener/inbound/registry.h"
#include "core/listener/inbound/server_entry.h"
#include "core/listener/inbound/server_options.h"
#include "core/listener/sing_vless/vless.h"

#include <boost/json.hpp>

namespace veltrane::listener::inbound {
namespace {

using VlessEntry = ServerEntry<VlessOption, config::VlessServer>;

Result<std::shared_ptr<VlessEntry>> NewVless(std::shared_ptr<VlessOption> option) {
  auto b = Base::NewBase(option->Base());
  if (!b) return b.error();
  auto record = option->Server(b->RawAddress());
  return std::make_shared<VlessEntry>(
      std::move(option), std::move(*b), std::move(record),
      [](const constant::InboundListenConfig* lc, const config::VlessServer& r, constant::TunnelPtr t,
         adapter::inbound::Additions a) { return sing_vless::New(WorkerExecutors(), lc, r, std::move(t), std::move(a)); },
      "Vless[{}] proxy listening at: {}");
}

}  // namespace

void XHTTPOption::Describe(structure::Record<XHTTPOption>& r) {
  r.Field("Path", &XHTTPOption::Path, R"(inbound:"path,omitempty")");
  r.Field("Host", &XHTTPOption::Host, R"(inbound:"host,omitempty")");
  r.Field("Mode", &XHTTPOption::Mode, R"(inbound:"mode,omitempty")");
#define VELTRANE_XHTTP_DESCRIBE(field, key) \
  r.Field(#field, &XHTTPOption::field, R"(inbound:")" key R"(,omitempty")");
  VELTRANE_XHTTP_KEYS_UP_TO_SESSION(VELTRANE_XHTTP_DESCRIBE)
  VELTRANE_XHTTP_KEYS_FROM_SEQ(VELTRANE_XHTTP_DESCRIBE)
#undef VELTRANE_XHTTP_DESCRIBE
  r.Field("NoSSEHeader", &XHTTPOption::NoSSEHeader, R"(inbound:"no-sse-header,omitempty")");
  r.Field("ScStreamUpServerSecs", &XHTTPOption::ScStreamUpServerSecs, R"(inbound:"sc-stream-up-server-secs,omitempty")");
  r.Field("ScMaxBufferedPosts", &XHTTPOption::ScMaxBufferedPosts, R"(inbound:"sc-max-buffered-posts,omitempty")");
  r.Field("ScMaxEachPostBytes", &XHTTPOption::ScMaxEachPostBytes, R"(inbound:"sc-max-each-post-bytes,omitempty")");
}

void VlessOption::Describe(structure::Record<VlessOption>& r) {
  r.Embed("BaseOption", &VlessOption::base);
  r.Field("Users", &VlessOption::Users, R"(inbound:"users,omitempty")");
  r.Field("Decryption", &VlessOption::Decryption, R"(inbound:"decryption,omitempty")");
  r.Field("XHTTPConfig", &VlessOption::XHTTPConfig, R"(inbound:"xhttp-config,omitempty")");
  r.Field("AllowInsecure", &VlessOption::AllowInsecure, R"(inbound:"allow-insecure,omitempty")");
  DescribeV2ServerKeys(r);
}

config::VlessServer VlessOption::Server(std::string listen) const {
  config::VlessServer s;
  s.Enable = true;
  s.Listen = std::move(listen);
  if (Users) s.Users.emplace(Users->begin(), Users->end());
  s.Decryption = Decryption;
  s.XHTTPConfig = XHTTPConfig;
  s.AllowInsecure = AllowInsecure;
  Fill(s);
  return s;
}

void VlessOption::WriteJSON(boost::json::object& o) const { WriteServerRecord(*this, o); }

VELTRANE_REGISTER(InboundKind, "vless", MakeInbound<VlessOption>(NewVless));

}  // namespace veltrane::listener::inbound
