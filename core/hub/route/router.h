// The control API's root router: the CORS layer in front of everything,
// the bearer-secret check of the authenticated routes, the route table with
// its path parameters, the web UI files and the DNS-over-HTTPS mount.
#pragma once

#include "core/hub/route/http.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

using Handler = asio::awaitable<void> (*)(Request&, ResponseWriter&);
class RouteTable;

struct RouterOptions {
  bool IsDebug = false;
  std::string Secret;
  std::string DohServer;
  Cors cors;
  std::string UIPath;  // empty: no web UI
  // Refuse (403) a request whose Host is not a loopback address,
  // "localhost", OwnHost or the address the connection came in on: without
  // a secret, a web page could otherwise reach the API by DNS rebinding.
  bool CheckHost = false;
  std::string OwnHost;  // the host of the configured listen address
  // Replaces the engine's routes (tests and fuzzing).
  std::shared_ptr<const RouteTable> Routes;
};

// The routes of one area, added by path pattern: literal segments and
// "{name}" segments that take one path segment as a parameter. A pattern
// also matches its path with one trailing "/".
class RouteTable {
 public:
  void Add(std::string_view method, std::string_view pattern, Handler h);

 private:
  friend class Router;
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Each area's routes.
void AddStreamRoutes(RouteTable& t);      // /traffic, /memory, /logs
void AddConfigRoutes(RouteTable& t);      // /configs, /restart, /upgrade
void AddProxyRoutes(RouteTable& t);       // /proxies, /group, /providers
void AddConnectionRoutes(RouteTable& t);  // /connections, /rules, /dns, /cache, /storage
void AddDebugRoutes(RouteTable& t);       // /debug

// The DNS-over-HTTPS handler (mounted at the configured path).
asio::awaitable<void> dohHandler(Request& req, ResponseWriter& w);

class Router {
 public:
  explicit Router(RouterOptions opt);
  const RouterOptions& Options() const { return opt_; }
  // Answers one request (the handler may take the connection over).
  asio::awaitable<void> Serve(Request& req, ResponseWriter& w) const;

 private:
  RouterOptions opt_;
  RouteTable table_;
  bool doh_ = false;
};

// Equal texts, compared in time that depends only on their lengths.
bool safeEqual(std::string_view a, std::string_view b);

// A path segment decoded ("+" stays "+"); the text itself when it does not
// decode.
std::string getEscapeParam(std::string_view raw);

}  // namespace veltrane::hub::route
