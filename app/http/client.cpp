#include "app/http/client.h"
#include "app/http/stream.h"

#include "app/json/reader.h"
#include "app/json/utf8.h"
#include "app/json/writer.h"
#include "app/shell/app.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/value.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace tamrix::http {

std::string ApiError::Debug() const {
  switch (kind_) {
    case Kind::Network:
      return "Network(" + json::Quote(text_) + ")";
    case Kind::Decode:
      return "Decode(" + json::Quote(text_) + ")";
    case Kind::Server:
      return fmt::format("Server {{ status: {}, message: {} }}", status_, json::Quote(text_));
  }
  return {};
}

ApiError ApiErrorFromResponse(uint16_t status, std::string_view body) {
  std::string text = json::Utf8Lossy(body);
  if (auto v = json::Read(text); v && v->is_object()) {
    if (auto* m = v->as_object().if_contains("message"); m && m->is_string()) {
      return ApiError::Server(status, std::string(m->get_string()));
    }
  }
  constexpr size_t kLimit = 200;
  if (text.size() <= kLimit) return ApiError::Server(status, std::move(text));
  size_t cut = kLimit;
  // The text is valid UTF-8 now: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return ApiError::Server(status, std::move(text));
}

namespace {

std::mutex g_ca_mu;
std::string g_ca_file;

std::string TestCaFile() {
  std::lock_guard lk(g_ca_mu);
  return g_ca_file;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value the request may carry: no control character but tab.
bool HeaderValueOk(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The scheme of ref resolved against base, lower case; empty when either
// does not parse.
std::string ResolvedScheme(const char* base, std::string_view ref) {
  std::string out;
  CURLU* u = curl_url();
  std::string r(ref);
  if (curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK && curl_url_set(u, CURLUPART_URL, r.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) out = scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

void SetTestCaFile(std::string pem_path) {
  std::lock_guard lk(g_ca_mu);
  g_ca_file = std::move(pem_path);
}

std::string TestCaFileSetting() { return TestCaFile(); }

namespace detail {

// One transfer. Everything but construction and destruction happens on the
// transport's strand.
struct Request {
  explicit Request(std::shared_ptr<Transport> t, const asio::any_io_executor& strand)
      : transport(std::move(t)), signal(strand, asio::steady_timer::time_point::max()) {}
  ~Request() {
    // Never still in the multi handle here: Perform takes it out on the strand.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }

  std::shared_ptr<Transport> transport;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url, request_body, response_body;

  // The head being received: its status, whether it names a new location,
  // and whether it is the final one (not 1xx, not a redirect curl follows).
  long head_status = 0;
  bool head_location = false;
  bool final_head = false;
  bool saw_redirect = false;
  bool redirect_refused = false;

  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // Waits until the transfer is done; cancelled to wake the request.
  asio::steady_timer signal;
};

enum class HeadLine { Status, End, Other };
HeadLine TrackHead(Request& r, std::string_view line);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  explicit Transport(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)), timer_(strand_) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Transport::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Transport::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~Transport() {
    // Closes the pooled connections through OnCloseSocket.
    curl_multi_cleanup(multi_);
    for (auto& [fd, w] : watches_) w->d.release();
  }

  const asio::any_io_executor& strand() const { return strand_; }

  static asio::awaitable<void> Perform(std::shared_ptr<Transport> t, std::shared_ptr<Request> r);

  static curl_socket_t OnCloseSocketFd(void* clientp, curl_socket_t fd) {
    static_cast<Transport*>(clientp)->Forget(fd);
    return ::close(fd);
  }

 private:
  struct Watch {
    Watch(const asio::any_io_executor& ex, int fd) : d(ex), fd(fd) {}
    asio::posix::stream_descriptor d;
    int fd;
    int what = 0;  // CURL_POLL_*
    bool reading = false, writing = false, kicked = false;
  };

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Transport*>(userp);
    if (what == CURL_POLL_REMOVE) {
      self->Forget(fd);
      return 0;
    }
    auto& w = self->watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(self->strand_, fd);
      // No exception may cross curl: a socket that cannot be watched fails
      // its transfer.
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) {
        self->watches_.erase(fd);
        return -1;
      }
    }
    w->what = what;
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Transport*>(userp);
    if (ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto t = weak.lock()) t->Action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // The descriptor stays open: curl closes its sockets itself.
  void Forget(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    it->second->d.release();
    watches_.erase(it);
  }

  void Action(curl_socket_t fd, int ev) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, ev, &running);
    CheckDone();
    Rearm();
  }

  // Asio's reactor reports edges: a wait armed after curl left data unread
  // would sleep through it. So every wanted direction gets a wait, and a
  // socket that is ready already gets its action at once as well.
  void Rearm() {
    for (auto& entry : watches_) {
      std::shared_ptr<Watch> w = entry.second;
      short events = 0;
      if (w->what & CURL_POLL_IN) {
        events |= POLLIN;
        if (!w->reading) Arm(w, false);
      }
      if (w->what & CURL_POLL_OUT) {
        events |= POLLOUT;
        if (!w->writing) Arm(w, true);
      }
      if (events == 0 || w->kicked) continue;
      pollfd p{w->fd, events, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      int ev = ((p.revents & POLLIN) ? CURL_CSELECT_IN : 0) | ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((p.revents & (POLLERR | POLLHUP)) ? CURL_CSELECT_ERR : 0);
      if (ev == 0) continue;
      w->kicked = true;
      asio::post(strand_, [weak = weak_from_this(), w, ev] {
        w->kicked = false;
        auto t = weak.lock();
        if (!t || !t->Current(w)) return;
        t->Action(w->fd, ev);
      });
    }
  }

  void Arm(const std::shared_ptr<Watch>& w, bool write) {
    (write ? w->writing : w->reading) = true;
    w->d.async_wait(write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
                    [weak = weak_from_this(), w, write](boost::system::error_code ec) {
                      (write ? w->writing : w->reading) = false;
                      if (ec == asio::error::operation_aborted) return;
                      auto t = weak.lock();
                      if (!t || !t->Current(w)) return;
                      int ev = write ? CURL_CSELECT_OUT : CURL_CSELECT_IN;
                      if (ec) ev |= CURL_CSELECT_ERR;
                      t->Action(w->fd, ev);
                    });
  }

  bool Current(const std::shared_ptr<Watch>& w) const {
    auto it = watches_.find(w->fd);
    return it != watches_.end() && it->second == w;
  }

  void CheckDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Request* r = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &r);
      CURLcode code = m->data.result;
      curl_multi_remove_handle(multi_, m->easy_handle);
      if (!r) continue;
      r->added = false;
      r->done = true;
      r->result = code;
      r->signal.cancel();
    }
  }

  asio::any_io_executor strand_;
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
};

asio::awaitable<void> Transport::Perform(std::shared_ptr<Transport> t, std::shared_ptr<Request> r) {
  curl_multi_add_handle(t->multi_, r->easy);
  r->added = true;
  bool cancelled = false;
  try {
    co_await r->signal.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    // The signal ends the wait with operation_aborted too.
    cancelled = !r->done;
  }
  if (r->added) {
    curl_multi_remove_handle(t->multi_, r->easy);
    r->added = false;
    t->Rearm();
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  static_cast<Request*>(ud)->response_body.append(data, size * n);
  return size * n;
}

}  // namespace

// Follows the heads of a transfer: a status line starts one, the blank line
// ends it, and the end tells whether it is the final head.
HeadLine TrackHead(Request& r, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    auto sp = line.find(' ');
    r.head_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    r.head_location = false;
    r.final_head = false;
    return HeadLine::Status;
  }
  if (line == "\r\n" || line == "\n") {
    bool informational = r.head_status >= 100 && r.head_status < 200;
    bool redirect = r.head_status >= 300 && r.head_status < 400 && r.head_location;
    if (redirect) r.saw_redirect = true;
    r.final_head = !informational && !redirect;
    return HeadLine::End;
  }
  return HeadLine::Other;
}

namespace {

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Request*>(ud);
  std::string_view line(data, size * n);
  if (TrackHead(*r, line) != HeadLine::Other) {
    return size * n;
  } else if (StartsWithNoCase(line, "location:") && r->head_status >= 300 && r->head_status < 400) {
    std::string_view target = Trim(line.substr(9));
    if (!target.empty()) {
      r->head_location = true;
      // Never from https down to plain http: the request may carry a token.
      char* current = nullptr;
      curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &current);
      const char* base = current ? current : r->url.c_str();
      if (ResolvedScheme(base, base) == "https" && ResolvedScheme(base, target) != "https") {
        r->redirect_refused = true;
        return 0;
      }
    }
  }
  return size * n;
}

bool SetUp(Request& r, const ApiClient& c, const Call& call) {
  CURL* e = curl_easy_init();
  if (!e) return false;
  r.easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(c.timeout().count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Always straight to the service: the system proxy may point at the engine.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::string ca = TestCaFile(); !ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, (call.user_agent ? *call.user_agent : c.user_agent()).c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transport::OnCloseSocketFd);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, r.transport.get());
  r.headers = curl_slist_append(r.headers, ("Accept: " + (call.accept ? *call.accept : std::string("*/*"))).c_str());
  if (call.bearer) r.headers = curl_slist_append(r.headers, ("Authorization: Bearer " + *call.bearer).c_str());
  if (call.method == "POST") {
    r.request_body = call.json_body.value_or("");
    r.headers = curl_slist_append(r.headers, "Content-Type: application/json");
    r.headers = curl_slist_append(r.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.request_body.size()));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headers);
  return true;
}

// Whether url is an absolute http(s) URL with a host.
bool UsableUrl(const std::string& url) {
  std::string scheme;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *s = nullptr, *host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host) {
      scheme = s;
    }
    curl_free(s);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return scheme == "http" || scheme == "https";
}

}  // namespace

asio::awaitable<Expected<std::string, ApiError>> Fetch(ApiClient c, Call call) {
  std::shared_ptr<Transport> t = c.transport();
  auto r = std::make_shared<Request>(t, t->strand());
  r->url = c.base_url() + call.path;
  bool headers_ok = (!call.bearer || HeaderValueOk(*call.bearer)) && (!call.user_agent || HeaderValueOk(*call.user_agent));
  if (!UsableUrl(r->url) || !headers_ok || !SetUp(*r, c, call)) co_return Fail(ApiError::Network(std::string(kBuilderError)));

  auto op = asio::co_spawn(t->strand(), Transport::Perform(t, r), asio::use_awaitable);
  co_await std::move(op);

  // Everything of r is settled: the transfer left the multi handle.
  if (r->redirect_refused || r->result == CURLE_TOO_MANY_REDIRECTS ||
      (r->saw_redirect && !r->final_head &&
       (r->result == CURLE_UNSUPPORTED_PROTOCOL || r->result == CURLE_URL_MALFORMAT))) {
    co_return Fail(ApiError::Network(std::string(kRedirectError)));
  }
  if (r->result != CURLE_OK && !r->final_head) co_return Fail(ApiError::Network(std::string(kSendError)));
  long status = 0;
  curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
  if (r->result != CURLE_OK) {
    // The head arrived; the body did not come whole.
    if (status >= 200 && status < 300) co_return Fail(ApiError::Decode(std::string(kBodyError)));
    co_return Fail(ApiErrorFromResponse(static_cast<uint16_t>(status), ""));
  }
  if (status < 200 || status >= 300) co_return Fail(ApiErrorFromResponse(static_cast<uint16_t>(status), r->response_body));
  co_return std::move(r->response_body);
}

}  // namespace detail

ApiClient BuildApiClient(const asio::any_io_executor& ex, std::string_view origin, std::string user_agent) {
  ApiClient c;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  c.base_url_ = std::string(origin);
  c.user_agent_ = std::move(user_agent);
  c.transport_ = std::make_shared<detail::Transport>(ex);
  return c;
}

ApiClient BuildApiClient(App& app, std::string_view origin) {
  return BuildApiClient(app.runtime().Executor(), origin, "veltrane/" + app.context().version);
}

asio::awaitable<Expected<std::string, ApiError>> ApiGetText(ApiClient c, std::string path,
                                                             std::optional<std::string> bearer,
                                                             std::optional<std::string> user_agent) {
  detail::Call call{"GET",        std::move(path),
                    std::move(bearer), std::nullopt,
                    std::string("application/json, text/plain, */*"), std::move(user_agent)};
  auto op = detail::Fetch(std::move(c), std::move(call));
  auto body = co_await std::move(op);
  if (!body) co_return Fail(std::move(body).error());
  co_return json::Utf8Lossy(*body);
}

// The streamed GET.

std::string RedactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "***";
  out += url.substr(start + at);
  return out;
}

namespace detail {
namespace {

struct StreamRequest : Request {
  using Request::Request;
  StreamSink sink;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool head_called = false;
  bool sink_failed = false;
  bool no_follow = false;
  uint16_t bad_status = 0;
  std::function<void(std::string_view)> on_leaf;
};

std::optional<uint64_t> ParseLength(std::string_view v) {
  if (v.empty() || v.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// The peer's leaf certificate as PEM, from the chain curl kept (empty
// without TLS or without the chain).
std::string LeafPem(CURL* e) {
  struct curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CERTINFO, &ci) != CURLE_OK || !ci || ci->num_of_certs < 1) return {};
  constexpr std::string_view kCert = "Cert:";
  for (curl_slist* l = ci->certinfo[0]; l; l = l->next) {
    std::string_view field(l->data);
    if (field.rfind(kCert, 0) == 0) return std::string(field.substr(kCert.size()));
  }
  return {};
}

size_t OnStreamHeader(char* data, size_t size, size_t n, void* ud) {
  auto* r = static_cast<StreamRequest*>(ud);
  std::string_view line(data, size * n);
  HeadLine kind = TrackHead(*r, line);
  if (kind == HeadLine::Status) {
    r->content_length.reset();
    r->chunked = false;
  } else if (kind == HeadLine::End) {
    bool informational = r->head_status >= 100 && r->head_status < 200;
    if (!r->final_head && !(r->no_follow && !informational)) return size * n;
    if (r->head_status < 200 || r->head_status >= 300) {
      r->bad_status = static_cast<uint16_t>(r->head_status);
      return 0;
    }
    r->head_called = true;
    if (r->on_leaf) {
      if (auto leaf = LeafPem(r->easy); !leaf.empty()) r->on_leaf(leaf);
    }
    if (!r->sink.on_head(r->chunked ? std::nullopt : r->content_length)) {
      r->sink_failed = true;
      return 0;
    }
  } else if (StartsWithNoCase(line, "location:") && r->head_status >= 300 && r->head_status < 400) {
    if (!Trim(line.substr(9)).empty()) r->head_location = true;
  } else if (StartsWithNoCase(line, "content-length:")) {
    r->content_length = ParseLength(Trim(line.substr(15)));
  } else if (StartsWithNoCase(line, "transfer-encoding:")) {
    r->chunked = true;
  }
  return size * n;
}

size_t OnStreamBody(char* data, size_t size, size_t n, void* ud) {
  auto* r = static_cast<StreamRequest*>(ud);
  if (!r->head_called) return size * n;  // the body of a head curl follows past
  if (!r->sink.on_chunk(std::string_view(data, size * n))) {
    r->sink_failed = true;
    return 0;
  }
  return size * n;
}

}  // namespace
}  // namespace detail

asio::awaitable<Expected<void, StreamFailure>> StreamGet(asio::any_io_executor ex, std::string url,
                                                         StreamOptions opts, StreamSink sink) {
  using detail::StreamRequest;
  using Stage = StreamFailure::Stage;
  auto t = std::make_shared<detail::Transport>(ex);
  auto r = std::make_shared<StreamRequest>(t, t->strand());
  r->url = std::move(url);
  r->sink = std::move(sink);
  if (!HeaderValueOk(opts.user_agent)) co_return Fail(StreamFailure{Stage::Request, 0, "invalid User-Agent"});
  if (!detail::UsableUrl(r->url)) co_return Fail(StreamFailure{Stage::Request, 0, "URL rejected: Malformed input to a URL function"});
  CURL* e = curl_easy_init();
  if (!e) co_return Fail(StreamFailure{Stage::Request, 0, "curl_easy_init failed"});
  r->easy = e;
  curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<detail::Request*>(r.get()));
  curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, opts.protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, opts.protocols.c_str());
  r->no_follow = !opts.follow_redirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (opts.direct) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  } else if (!opts.proxy.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy.c_str());
    if (!opts.no_proxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, opts.no_proxy.c_str());
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (std::string ca = TestCaFile(); !ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  r->on_leaf = std::move(opts.on_leaf);
  if (r->on_leaf) curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &detail::OnStreamBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &detail::OnStreamHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r.get());
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &detail::Transport::OnCloseSocketFd);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.get());

  auto op = asio::co_spawn(t->strand(), detail::Transport::Perform(t, r), asio::use_awaitable);
  co_await std::move(op);

  if (r->result == CURLE_OK) co_return Expected<void, StreamFailure>{};
  // No conditional over strings in this coroutine: g++ 12 frees its
  // temporary wrongly.
  std::string text;
  if (r->errbuf[0]) {
    text = r->errbuf;
  } else {
    text = curl_easy_strerror(r->result);
  }
  if (r->sink_failed) co_return Fail(StreamFailure{Stage::Sink, 0, std::move(text)});
  if (r->bad_status) co_return Fail(StreamFailure{Stage::Status, r->bad_status, std::move(text)});
  if (r->head_called) co_return Fail(StreamFailure{Stage::Body, 0, std::move(text)});
  co_return Fail(StreamFailure{Stage::Request, 0, std::move(text)});
}

}  // namespace tamrix::http
