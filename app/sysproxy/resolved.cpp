// The system DNS hooks on systemd-resolved: the engine's TUN link gets the
// pinned resolver, the routing domain "~." and the default route, and a
// reset reverts the link. Calls go over the system bus without interactive
// authorisation; a refusal is logged by name and the takeover goes on (the
// engine's own DNS hijack still answers inside the TUN). The setting lives
// on the link, so it ends with the TUN device when the engine ends.
#include "app/json/reader.h"
#include "app/kernel_api/client.h"
#include "app/logging/log.h"
#include "app/sysproxy/sysproxy.h"

#include <gio/gio.h>

#include <net/if.h>
#include <sys/socket.h>

#include <mutex>

namespace tamrix::sysproxy {
namespace {

constexpr const char* kBusName = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr int kCallTimeoutMs = 3000;

// The device the engine's /configs names for its TUN, or why there is none.
asio::awaitable<Expected<std::string, std::string>> TunDevice(const AppHandle& app) {
  auto req = kernel_api::NewControllerRequest("/configs");
  if (!req) co_return Fail(req.error().Display());
  auto call = kernel_api::ControllerCall(kernel_api::ControlPipe::ForApp(*app), std::move(req).value());
  auto answer = co_await std::move(call);
  if (!answer) co_return Fail(answer.error().Display());
  auto v = json::Read(answer->body);
  if (!v || !v->is_object()) co_return Fail(std::string("GET /configs: no JSON object"));
  const auto* tun = v->as_object().if_contains("tun");
  const auto* dev = tun && tun->is_object() ? tun->as_object().if_contains("device") : nullptr;
  if (!dev || !dev->is_string() || dev->as_string().empty()) co_return Fail(std::string("the engine names no TUN device"));
  co_return std::string(dev->as_string());
}

// One Manager call; the error is GLib's text.
Expected<void, std::string> Call(const char* method, GVariant* params) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(params));
    std::string text = err ? err->message : "no system bus";
    if (err) g_error_free(err);
    return Fail(text);
  }
  GVariant* r = g_dbus_connection_call_sync(bus, kBusName, kPath, kManager, method, params, nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  if (!r) {
    std::string text = err ? err->message : "no reply";
    if (err) g_error_free(err);
    return Fail(text);
  }
  g_variant_unref(r);
  return {};
}

GVariant* DnsParams(int ifindex, const guint8 (&addr)[4]) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, addr, 4, 1);
  g_variant_builder_add(&list, "(i@ay)", AF_INET, bytes);
  return g_variant_new("(ia(iay))", ifindex, &list);
}

GVariant* DomainParams(int ifindex) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sb)"));
  g_variant_builder_add(&list, "(sb)", ".", TRUE);
  return g_variant_new("(ia(sb))", ifindex, &list);
}

class ResolvedDnsHooks : public DnsHooks {
 public:
  asio::awaitable<std::optional<std::string>> Capture(AppHandle) override {
    // The setting is per link and dies with it: nothing to carry over.
    co_return std::nullopt;
  }

  asio::awaitable<void> Set(AppHandle app, std::string dns) override {
    guint8 addr[4];
    GInetAddress* ip = g_inet_address_new_from_string(dns.c_str());
    bool v4 = ip && g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV4;
    if (v4) std::memcpy(addr, g_inet_address_to_bytes(ip), 4);
    if (ip) g_object_unref(ip);
    if (!v4) {
      log::Warn(kTarget, "tun dns: not an IPv4 resolver address; system DNS left alone", {{"dns", dns}});
      co_return;
    }
    auto dev = TunDevice(app);
    auto device = co_await std::move(dev);
    if (!device) {
      log::Warn(kTarget, "tun dns: no TUN link to point at the resolver (continuing without it)",
                {{"error", device.error()}});
      co_return;
    }
    unsigned idx = if_nametoindex(device->c_str());
    if (idx == 0) {
      log::Warn(kTarget, "tun dns: TUN link not found (continuing without it)", {{"device", *device}});
      co_return;
    }
    {
      std::lock_guard lk(mu_);
      device_ = *device;
    }
    const int i = static_cast<int>(idx);
    auto steps = [i, &addr]() -> Expected<void, std::pair<std::string, std::string>> {
      if (auto r = Call("SetLinkDNS", DnsParams(i, addr)); !r) return Fail(std::pair{std::string("SetLinkDNS"), r.error()});
      if (auto r = Call("SetLinkDomains", DomainParams(i)); !r) return Fail(std::pair{std::string("SetLinkDomains"), r.error()});
      if (auto r = Call("SetLinkDefaultRoute", g_variant_new("(ib)", i, TRUE)); !r) {
        return Fail(std::pair{std::string("SetLinkDefaultRoute"), r.error()});
      }
      return {};
    };
    auto done = co_await app->runtime().SpawnBlocking(steps);
    if (!done) {
      log::Warn(kTarget, "tun dns: systemd-resolved refused the TUN link's DNS (continuing without it)",
                {{"call", done.error().first}, {"device", *device}, {"error", done.error().second}});
      co_return;
    }
    log::Info(kTarget, "tun dns: TUN link resolves through the pinned resolver", {{"device", *device}, {"dns", dns}});
  }

  asio::awaitable<void> Reset(AppHandle app) override {
    std::string device;
    {
      std::lock_guard lk(mu_);
      device = std::move(device_);
      device_.clear();
    }
    if (device.empty()) {
      auto dev = TunDevice(app);
      auto named = co_await std::move(dev);
      if (named) device = *named;
    }
    unsigned idx = device.empty() ? 0 : if_nametoindex(device.c_str());
    if (idx == 0) {
      // The link is gone, and its DNS setting with it.
      log::Debug(kTarget, "tun dns: no TUN link left to revert", {{"device", device}});
      co_return;
    }
    const int i = static_cast<int>(idx);
    auto revert = [i] { return Call("RevertLink", g_variant_new("(i)", i)); };
    auto done = co_await app->runtime().SpawnBlocking(revert);
    if (!done) {
      log::Warn(kTarget, "tun dns: systemd-resolved refused RevertLink", {{"device", device}, {"error", done.error()}});
    }
  }

 private:
  std::mutex mu_;
  std::string device_;
};

}  // namespace

std::shared_ptr<DnsHooks> ResolvedHooks() {
  static auto hooks = std::make_shared<ResolvedDnsHooks>();
  return hooks;
}

}  // namespace tamrix::sysproxy
