#include "app/oauth/oauth.h"

#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/logging/log.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tamrix::oauth {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::oauth";

std::error_code LastError() { return std::error_code(errno, std::system_category()); }

AppError OAuthOs(std::string_view what, std::error_code ec) {
  return AppError::OAuth(std::string(what) + ": " + OsErrorText(ec));
}

std::string Page(std::string_view title, std::string_view heading, std::string_view line, bool failure) {
  std::string h = failure ? "color:#ff8585;" : "";
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title><style>"
         "html,body{height:100%;margin:0}"
         "body{display:flex;align-items:center;justify-content:center;background:#0c0e13;color:#e6e7ea;"
         "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif}"
         ".card{background:#14171f;border-radius:16px;padding:40px 56px;box-shadow:0 12px 40px rgba(0,0,0,.45);"
         "text-align:center}"
         "h1{font-size:18px;font-weight:600;margin:0 0 8px;" +
         h +
         "}"
         "p{font-size:13px;color:#9ba1ac;margin:0}"
         "</style></head><body><div class=\"card\"><h1>" +
         std::string(heading) + "</h1><p>" + std::string(line) + "</p></div></body></html>";
}

const std::string& SuccessPage() {
  static const std::string p = Page("Signed in", "You're signed in", "You can close this window and return to the app.", false);
  return p;
}
const std::string& FailurePage() {
  static const std::string p =
      Page("Sign-in failed", "Sign-in failed", "You can close this window and try again in the app.", true);
  return p;
}

// Writes the whole answer; a failure only ends the writing.
void SendLoopbackPage(int fd, const std::string& page) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string DecodeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out.push_back(' ');
    } else if (v[i] == '%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2])));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return json::Utf8Lossy(out);
}

std::string Base64Url(const unsigned char* data, size_t n) {
  std::vector<unsigned char> out(4 * ((n + 2) / 3) + 1);
  int len = EVP_EncodeBlock(out.data(), data, static_cast<int>(n));
  std::string s(reinterpret_cast<char*>(out.data()), static_cast<size_t>(len));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

bool Blank(std::string_view s) {
  if (!json::IsValidUtf8(s)) return false;
  for (size_t i = 0; i < s.size();) {
    size_t n = json::WhiteSpaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool Elapsed(std::chrono::steady_clock::time_point start, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) >= limit;
}

// The bytes of one request up to its first CR LF (or all that came), or
// none when reading failed.
std::optional<std::string> ReadRequestLine(int fd) {
  char buf[2048];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (std::string_view(buf, got).find("\r\n") != std::string_view::npos || got == sizeof buf) break;
  }
  std::string_view all(buf, got);
  return std::string(all.substr(0, all.find("\r\n")));
}

}  // namespace

std::string GoogleOAuthResult::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  w.Key("code").String(code);
  w.Key("code_verifier").String(code_verifier);
  w.Key("redirect_uri").String(redirect_uri);
  w.EndObject();
  return w.Take();
}

std::string GoogleAuthEndpoint() {
  const char* v = std::getenv("VELTRANE_GOOGLE_AUTH_URL");
  if (v && *v) return v;
  return std::string(kGoogleAuthEndpoint);
}

std::string RandomTokenB64(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    char err[256];
    ERR_error_string_n(ERR_get_error(), err, sizeof err);
    throw std::runtime_error(std::string("random source failed: ") + err);
  }
  return Base64Url(b.data(), n);
}

std::string CodeChallenge(std::string_view verifier) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
  return Base64Url(d, n);
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string AuthorizationUrl(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                             std::string_view challenge, std::string_view state) {
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", state},
      {"access_type", "online"},
      {"prompt", "select_account"},
  };
  std::string url(endpoint);
  url += "?";
  for (size_t i = 0; i < std::size(pairs); ++i) {
    if (i) url += "&";
    url += std::string(pairs[i].first) + "=" + PercentEncode(pairs[i].second);
  }
  return url;
}

std::optional<std::map<std::string, std::string>> ParseCallbackRequestLine(std::string_view line) {
  if (!json::IsValidUtf8(line)) return std::nullopt;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    params[std::string(piece.substr(0, eq))] = DecodeValue(piece.substr(eq + 1));
  }
  return params;
}

AppResult<GoogleOAuthResult> GoogleAuthorizeBlocking(Opener& opener, const std::string& client_id,
                                                     const GoogleOptions& opts) {
  std::string verifier = RandomTokenB64(64);
  std::string challenge = CodeChallenge(verifier);
  std::string state = RandomTokenB64(32);

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return Fail(OAuthOs("bind", LastError()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener.fd, 128) != 0) {
    return Fail(OAuthOs("bind", LastError()));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Fail(OAuthOs("local_addr", LastError()));
  }
  uint16_t port = ntohs(sa.sin_port);
  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port);
  std::string url = AuthorizationUrl(opts.endpoint, client_id, redirect_uri, challenge, state);

  log::Info(kTarget, "google oauth: opening browser", {{"port", std::to_string(port)}});
  if (auto opened = opener.Open(url); !opened) return Fail(AppError::OAuth("open browser: " + opened.error()));

  int flags = ::fcntl(listener.fd, F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(OAuthOs("nonblocking", LastError()));
  }
  auto start = std::chrono::steady_clock::now();
  const auto timed_out = [] { return AppError::OAuth("timed out waiting for google callback"); };
  for (;;) {
    int c = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Elapsed(start, opts.wait_limit)) return Fail(timed_out());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return Fail(OAuthOs("accept", LastError()));
    }
    Fd conn(c);
    int cf = ::fcntl(conn.fd, F_GETFL);
    if (cf < 0 || ::fcntl(conn.fd, F_SETFL, cf & ~O_NONBLOCK) != 0) return Fail(OAuthOs("nonblocking off", LastError()));
    timeval tv{static_cast<time_t>(opts.read_timeout.count()), 0};
    (void)::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    std::optional<std::map<std::string, std::string>> params;
    if (auto line = ReadRequestLine(conn.fd)) params = ParseCallbackRequestLine(*line);
    if (!params || (!params->count("code") && !params->count("error"))) {
      // A favicon, a probe or a silent connection: the wait goes on.
      SendLoopbackPage(conn.fd, FailurePage());
      if (Elapsed(start, opts.wait_limit)) return Fail(timed_out());
      continue;
    }
    auto st = params->find("state");
    if (st == params->end() || st->second != state) {
      SendLoopbackPage(conn.fd, FailurePage());
      return Fail(AppError::OAuth("state mismatch"));
    }
    if (auto err = params->find("error"); err != params->end()) {
      SendLoopbackPage(conn.fd, FailurePage());
      return Fail(AppError::OAuth("google: " + err->second));
    }
    SendLoopbackPage(conn.fd, SuccessPage());
    log::Info(kTarget, "google oauth: code received");
    return GoogleOAuthResult{params->at("code"), std::move(verifier), std::move(redirect_uri)};
  }
}

asio::awaitable<AppResult<GoogleOAuthResult>> GoogleOAuthAuthorize(AppHandle app, std::string client_id) {
  if (client_id.empty() || Blank(client_id)) co_return Fail(AppError::OAuth("google client_id is empty"));
  std::shared_ptr<Opener> opener = app->services().opener;
  if (!opener) co_return Fail(AppError::OAuth("open browser: no opener in this shell"));
  GoogleOptions opts;
  opts.endpoint = GoogleAuthEndpoint();
  try {
    // Through an optional: the pool's task needs a default-constructible result.
    auto job = [opener, client_id = std::move(client_id), opts] {
      return std::optional<AppResult<GoogleOAuthResult>>(GoogleAuthorizeBlocking(*opener, client_id, opts));
    };
    auto op = app->runtime().SpawnBlocking(std::move(job));
    auto r = co_await std::move(op);
    co_return std::move(*r);
  } catch (const std::exception& e) {
    co_return Fail(AppError::OAuth(std::string("join oauth task: ") + e.what()));
  }
}

AppResult<void> AppleOAuthOpen(App& app, const std::string& start_url) {
  if (start_url.rfind("https://", 0) != 0 && start_url.rfind("http://", 0) != 0) {
    return Fail(AppError::OAuth("apple_oauth_open: not an http(s) url"));
  }
  log::Info(kTarget, "apple oauth: opening browser to start url");
  const auto& opener = app.services().opener;
  if (!opener) return Fail(AppError::OAuth("open browser: no opener in this shell"));
  if (auto r = opener->Open(start_url); !r) return Fail(AppError::OAuth("open browser: " + r.error()));
  return {};
}

}  // namespace tamrix::oauth
