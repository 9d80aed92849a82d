#include "core/hub/route/router.h"

#include "core/common/convert/url.h"
#include "core/common/netip/netip.h"
#include "core/common/textfmt/textfmt.h"
#include "core/constant/version.h"
#include "core/hub/route/render.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

namespace veltrane::hub::route {

namespace http = listener::http;

namespace {

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (p.empty()) return out;
  for (;;) {
    auto slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool IsParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "content-type" as "Content-Type".
std::string CanonicalHeaderKey(std::string_view s) {
  std::string out(s);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// The CORS policy: origins (lower case, "*" or one wildcard each), the
// methods and headers a preflight may ask for, cached 300 seconds.
class CorsPolicy {
 public:
  explicit CorsPolicy(const Cors& c) : privateNetwork_(c.AllowPrivateNetwork) {
    if (c.AllowOrigins.empty()) all_ = true;
    for (const auto& o : c.AllowOrigins) {
      std::string lo = Lower(o);
      if (lo == "*") {
        all_ = true;
        break;
      }
      if (auto star = lo.find('*'); star != std::string::npos) {
        wild_.push_back({lo.substr(0, star), lo.substr(star + 1)});
      } else {
        exact_.push_back(std::move(lo));
      }
    }
  }

  bool OriginAllowed(std::string_view origin) const {
    if (all_) return true;
    const std::string lo = Lower(origin);
    if (std::find(exact_.begin(), exact_.end(), lo) != exact_.end()) return true;
    return std::any_of(wild_.begin(), wild_.end(), [&](const auto& w) {
      return lo.size() >= w.first.size() + w.second.size() && lo.compare(0, w.first.size(), w.first) == 0 &&
             lo.compare(lo.size() - w.second.size(), w.second.size(), w.second) == 0;
    });
  }

  static bool MethodAllowed(std::string_view m) {
    if (m == "OPTIONS") return true;
    for (std::string_view a : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if (http::EqualFold(a, m)) return true;
    }
    return false;
  }

  static bool HeaderAllowed(std::string_view canonical) {
    return canonical == "Content-Type" || canonical == "Authorization" || canonical == "Origin";
  }

  // Answers a preflight; returns whether the request was one.
  bool Preflight(const Request& req, ResponseWriter& w) const {
    if (req.Method != "OPTIONS" || !req.Headers.Has("Origin") || !req.Headers.Has("Access-Control-Request-Method")) {
      return false;
    }
    Header& h = w.Headers();
    h.Add("Vary", "Origin");
    h.Add("Vary", "Access-Control-Request-Method");
    h.Add("Vary", "Access-Control-Request-Headers");
    if (privateNetwork_) h.Add("Vary", "Access-Control-Request-Private-Network");
    const std::string origin = req.Headers.Get("Origin");
    const std::string method = req.Headers.Get("Access-Control-Request-Method");
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(method)) return true;
    std::vector<std::string> asked;
    for (const auto& v : req.Headers.Values("Access-Control-Request-Headers")) {
      for (const auto& item : http::SplitList(v)) {
        if (!item.empty()) asked.push_back(CanonicalHeaderKey(item));
      }
    }
    if (!std::all_of(asked.begin(), asked.end(), HeaderAllowed)) return true;
    h.Set("Access-Control-Allow-Origin", all_ ? std::string("*") : origin);
    std::string upper(method);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    h.Set("Access-Control-Allow-Methods", upper);
    if (!asked.empty()) {
      std::string joined;
      for (const auto& a : asked) joined += (joined.empty() ? "" : ", ") + a;
      h.Set("Access-Control-Allow-Headers", joined);
    }
    if (privateNetwork_ && req.Headers.Get("Access-Control-Request-Private-Network") == "true") {
      h.Set("Access-Control-Allow-Private-Network", "true");
    }
    h.Set("Access-Control-Max-Age", "300");
    return true;
  }

  void Actual(const Request& req, ResponseWriter& w) const {
    w.Headers().Add("Vary", "Origin");
    const std::string origin = req.Headers.Get("Origin");
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(req.Method)) return;
    w.Headers().Set("Access-Control-Allow-Origin", all_ ? std::string("*") : origin);
  }

 private:
  bool all_ = false;
  bool privateNetwork_;
  std::vector<std::string> exact_;
  std::vector<std::pair<std::string, std::string>> wild_;
};

bool Authorized(const Request& req, std::string_view secret) {
  if (req.Headers.Get("Upgrade") == "websocket") {
    std::string token = req.Query("token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  const std::string header = req.Headers.Get("Authorization");
  const auto blank = header.find(' ');
  if (blank == std::string::npos) return false;
  return std::string_view(header).substr(0, blank) == "Bearer" &&
         safeEqual(std::string_view(header).substr(blank + 1), secret);
}

// The host of a Host header, lower case, without port, brackets or one
// trailing dot.
std::string HostName(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (auto colon = h.find(':'); colon != std::string_view::npos && h.find(':', colon + 1) == h.npos) {
    h = h.substr(0, colon);
  }
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return Lower(h);
}

// Whether a request may be served under the Host it names. A request with
// no Host at all comes from no browser, so it cannot be a rebinding.
bool HostAllowed(const RouterOptions& o, const Request& req) {
  if (req.Host.empty()) return true;
  const std::string host = HostName(req.Host);
  if (host == "localhost") return true;
  if (!o.OwnHost.empty() && host == HostName(o.OwnHost)) return true;
  auto ip = netip::IPAddr::Parse(host);
  if (!ip) return false;
  const netip::IPAddr unmapped = ip->Unmap();
  if (unmapped.IsLoopback()) return true;
  const net::Address& local = req.Local.RawAddr();
  return local.IsValid() && local.IP().IsValid() && local.IP().Unmap() == unmapped;
}

// The file a UI path names: the path is cleaned first so that no "..",
// however written, leaves the directory.
std::string UIFile(const std::string& root, std::string_view rel) {
  std::vector<std::string> parts;
  for (const auto& seg : SplitPath(rel)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string path = root;
  for (const auto& p : parts) path += "/" + p;
  return path;
}

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string ext = Lower(path.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Reads a regular file whole; nothing when it is missing or not regular.
std::optional<std::string> ReadRegularFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  ::free(r);
  return out;
}

// Whether path, its links followed, still lies inside root: a link placed
// in the UI folder must not serve what lies elsewhere.
bool InsideRoot(const std::string& root, const std::string& path) {
  auto realRoot = RealPath(root);
  auto real = RealPath(path);
  if (!realRoot || !real) return false;
  if (*real == *realRoot) return true;
  const std::string prefix = *realRoot == "/" ? *realRoot : *realRoot + "/";
  return real->compare(0, prefix.size(), prefix) == 0;
}

asio::awaitable<void> ServeUI(const std::string& root, const Request& req, ResponseWriter& w) {
  auto decoded = convert::PathUnescape(std::string_view(req.RawPath).substr(3));  // after "/ui"
  if (!decoded || decoded->find('\0') != std::string::npos) {
    co_await SendText(w, 404, "404 page not found\n");
    co_return;
  }
  std::string path = UIFile(root, *decoded);
  if (IsDirectory(path)) {
    if (decoded->empty() || decoded->back() != '/') {
      // Relative links inside an index page need the directory's slash.
      const auto slash = req.RawPath.rfind('/');
      w.Headers().Set("Location", req.RawPath.substr(slash + 1) + "/");
      co_await w.Send(301, {});
      co_return;
    }
    path += "/index.html";
  }
  auto content = InsideRoot(root, path) ? ReadRegularFile(path) : std::nullopt;
  if (!content) {
    co_await SendText(w, 404, "404 page not found\n");
    co_return;
  }
  w.Headers().Set("Content-Type", std::string(ContentType(path)));
  co_await w.Send(200, *content);
}

}  // namespace

void RouteTable::Add(std::string_view method, std::string_view pattern, Handler h) {
  routes_.push_back(Route{std::string(method), SplitPath(pattern), h});
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::string getEscapeParam(std::string_view raw) {
  auto d = convert::PathUnescape(raw);
  return d ? std::move(*d) : std::string(raw);
}

namespace {

asio::awaitable<void> hello(Request&, ResponseWriter& w) {
  const boost::json::value body = boost::json::object{{"hello", "kelvan"}};
  co_await SendValue(w, 200, body);
}

asio::awaitable<void> version(Request&, ResponseWriter& w) {
  const std::string_view v = constant::EngineVersion;
  const boost::json::value body =
      boost::json::object{{"meta", true}, {"version", boost::json::string_view(v.data(), v.size())}};
  co_await SendValue(w, 200, body);
}

}  // namespace

Router::Router(RouterOptions opt) : opt_(std::move(opt)) {
  doh_ = !opt_.DohServer.empty() && opt_.DohServer.front() == '/';
  if (opt_.Routes) {
    table_ = *opt_.Routes;
    return;
  }
  table_.Add("GET", "/", hello);
  table_.Add("GET", "/version", version);
  AddStreamRoutes(table_);
  AddConfigRoutes(table_);
  AddProxyRoutes(table_);
  AddConnectionRoutes(table_);
  if (opt_.IsDebug) AddDebugRoutes(table_);
}

asio::awaitable<void> Router::Serve(Request& req, ResponseWriter& w) const {
  if (opt_.CheckHost && !HostAllowed(opt_, req)) {
    const std::string msg = "Host " + textfmt::Quote(req.Host) +
                            " is refused without a secret: open the controller by its address, or set a secret";
    co_await SendError(w, 403, msg);
    co_return;
  }
  CorsPolicy cors(opt_.cors);
  if (cors.Preflight(req, w)) {
    co_await w.Send(200, {});
    co_return;
  }
  cors.Actual(req, w);

  std::vector<std::string> segs = SplitPath(req.RawPath);
  // One trailing slash is the same path.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();
  std::vector<std::string> allowed;
  for (const auto& r : table_.routes_) {
    if (r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      if (IsParam(r.segments[i])) {
        if (segs[i].empty()) match = false;
        else params.emplace_back(r.segments[i].substr(1, r.segments[i].size() - 2), segs[i]);
      } else {
        match = segs[i] == r.segments[i] || getEscapeParam(segs[i]) == r.segments[i];
      }
    }
    if (!match) continue;
    if (r.method != req.Method) {
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
      continue;
    }
    if (!opt_.Secret.empty() && !Authorized(req, opt_.Secret)) {
      co_await SendError(w, 401, kUnauthorized);
      co_return;
    }
    req.Params = std::move(params);
    co_await r.handler(req, w);
    co_return;
  }

  if (!opt_.UIPath.empty()) {
    if (req.RawPath == "/ui") {
      if (req.Method == "GET") {
        w.Headers().Set("Location", "/ui/");
        co_await w.Send(307, {});
        co_return;
      }
      allowed.push_back("GET");
    } else if (req.RawPath.rfind("/ui/", 0) == 0) {
      if (req.Method == "GET") {
        co_await ServeUI(opt_.UIPath, req, w);
        co_return;
      }
      allowed.push_back("GET");
    }
  }

  if (doh_ && req.RawPath.rfind(opt_.DohServer, 0) == 0) {
    const size_t n = opt_.DohServer.size();
    if (req.RawPath.size() == n || req.RawPath[n] == '/' || opt_.DohServer.back() == '/') {
      co_await dohHandler(req, w);
      co_return;
    }
  }

  if (!allowed.empty()) {
    for (const auto& m : allowed) w.Headers().Add("Allow", m);
    co_await w.Send(405, {});
    co_return;
  }
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  co_await SendText(w, 404, "404 page not found\n");
}

}  // namespace veltrane::hub::route
