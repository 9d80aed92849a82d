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
  r.Field("XPaddingBytes", &XHTTPOption::XPaddingBytes, R"(inbound:"x-padding-bytes,omitempty")");
  r.Field("XPaddingObfsMode", &XHTTPOption::XPaddingObfsMode, R"(inbound:"x-padding-obfs-mode,omitempty")");
  r.Field("XPaddingKey", &XHTTPOption::XPaddingKey, R"(inbound:"x-padding-key,omitempty")");
  r.Field("XPaddingHeader", &XHTTPOption::XPaddingHeader, R"(inbound:"x-padding-header,omitempty")");
  r.Field("XPaddingPlacement", &XHTTPOption::XPaddingPlacement, R"(inbound:"x-padding-placement,omitempty")");
  r.Field("XPaddingMethod", &XHTTPOption::XPaddingMethod, R"(inbound:"x-padding-method,omitempty")");
  r.Field("UplinkHTTPMethod", &XHTTPOption::UplinkHTTPMethod, R"(inbound:"uplink-http-method,omitempty")");
  r.Field("SessionPlacement", &XHTTPOption::SessionPlacement, R"(inbound:"session-placement,omitempty")");
  r.Field("SessionKey", &XHTTPOption::SessionKey, R"(inbound:"session-key,omitempty")");
  r.Field("SeqPlacement", &XHTTPOption::SeqPlacement, R"(inbound:"seq-placement,omitempty")");
  r.Field("SeqKey", &XHTTPOption::SeqKey, R"(inbound:"seq-key,omitempty")");
  r.Field("UplinkDataPlacement", &XHTTPOption::UplinkDataPlacement, R"(inbound:"uplink-data-placement,omitempty")");
  r.Field("UplinkDataKey", &XHTTPOption::UplinkDataKey, R"(inbound:"uplink-data-key,omitempty")");
  r.Field("UplinkChunkSize", &XHTTPOption::UplinkChunkSize, R"(inbound:"uplink-chunk-size,omitempty")");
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
