// Proxy providers against real servers: an HTTP provider downloading from
// nginx (first load, a refresh answered 304 through the stored ETag, a
// changed list, the subscription header's figures, the restart from the
// cached file), a file provider reloading after its file changes, a base64
// share-link subscription whose socks and http links become working
// outbounds through microsocks and tinyproxy, and age-encrypted content.
#include "tests/groups/peers.h"

#include "core/adapter/provider/parse.h"
#include "core/adapter/provider/provider.h"
#include "core/common/base64/base64.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

namespace veltrane::peers {
namespace {

namespace pv = adapter::provider;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Base64(const std::string& in) {
  return base64::Encode(in, base64::Alphabet::kStd, base64::Padding::kPadded);
}

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p->Name());
  return out;
}

// nginx serving www/ on loopback; /sub/ answers with the subscription
// header; every request's status goes to the access log.
class Nginx {
 public:
  static constexpr const char* kUserInfo = "upload=1024; download=2048; total=1073741824; expire=1767225600";

  Nginx() : port_(vt::FreePort()) {
    ::mkdir(dir_.File("www").c_str(), 0755);
    ::mkdir(dir_.File("www/sub").c_str(), 0755);
    ::mkdir(dir_.File("tmp").c_str(), 0700);
    std::string d = dir_.Path();
    std::string temps;
    for (const char* k : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      temps += std::string("  ") + k + "_temp_path " + d + "/tmp/" + k + ";\n";
    }
    dir_.Write("nginx.conf", "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                 "/nginx.pid;\nerror_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                                 "http {\n  log_format st '$status $request_uri';\n  access_log " + d +
                                 "/access.log st;\n" + temps + "  server {\n    listen 127.0.0.1:" +
                                 std::to_string(port_) + ";\n    root " + d +
                                 "/www;\n    location /sub/ { add_header subscription-userinfo \"" + kUserInfo +
                                 "\" always; }\n  }\n}\n");
    proc_ = std::make_unique<vt::Process>(std::vector<std::string>{Program(), "-p", d, "-c", dir_.File("nginx.conf")});
    if (!vt::WaitForPort(port_, 20s)) {
      throw std::runtime_error("nginx did not start: " + proc_->Errors() + ReadAll(dir_.File("error.log")));
    }
  }
  static std::string Program() { return vt::HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx"; }
  static bool Available() { return vt::HaveProgram("nginx") || ::access("/usr/sbin/nginx", X_OK) == 0; }

  // Writes a served file in one step, so a request never sees half of it.
  void Serve(const std::string& path, const std::string& content) {
    dir_.Write("www/" + path + ".tmp", content);
    std::rename(dir_.File("www/" + path + ".tmp").c_str(), dir_.File("www/" + path).c_str());
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
  // The statuses of the requests so far, in order.
  std::vector<std::string> Statuses() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir_.File("access.log")));
    std::string status, uri;
    while (in >> status >> uri) out.push_back(status);
    return out;
  }

 private:
  vt::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<vt::Process> proc_;
};

// The engine's home for the whole binary: the cache file opens there once.
class Home : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<vt::TempDir>();
    constant::SetHomeDir(dir_->Path());
    resource::SetETag(true);
  }
  void TearDown() override { dir_.reset(); }
  static std::string Path() { return constant::Path().HomeDir(); }

 private:
  std::unique_ptr<vt::TempDir> dir_;
};
[[maybe_unused]] auto* const kHome = ::testing::AddGlobalTestEnvironment(new Home);

// An io_context running on its own thread for the providers' pull loops,
// file watches and downloads.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor Executor() { return io_.get_executor(); }
  template <typename T>
  T Run(asio::awaitable<T> aw) {
    std::promise<T> done;
    auto fut = done.get_future();
    asio::co_spawn(io_, std::move(aw), [&done](std::exception_ptr e, T v) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(v));
      }
    });
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

constant::provider::ProxyProviderPtr Provider(Loop& loop, const std::string& name, const std::string& options) {
  auto v = yaml::Parse(options);
  if (!v) throw std::runtime_error(v.error().Message());
  auto p = pv::ParseProxyProvider(name, v->AsMapping(), nullptr, loop.Executor());
  if (!p) throw std::runtime_error(p.error().Message());
  return *p;
}

// Lines the engine logs while a test runs.
class LogLines {
 public:
  LogLines() {
    log::SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogLines() { log::SetOutput(nullptr); }
  bool Has(const std::string& text) {
    std::lock_guard lk(mu_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr const char* kListV1 = "proxies:\n  - {name: d1, type: direct}\n  - {name: d2, type: direct}\n";
constexpr const char* kListV2 = "proxies:\n  - {name: d3, type: direct}\n";

TEST(ProviderPeer, HTTPProviderFromNginx) {
  if (!Nginx::Available()) FAIL() << "nginx is missing: install the Debian package nginx-light";
  Nginx web;
  web.Serve("sub/list.yaml", kListV1);
  const std::string url = web.URL("sub/list.yaml");
  Loop loop;
  {
    auto p = Provider(loop, "nx", "{type: http, url: '" + url + "', interval: 0}");
    auto* set = dynamic_cast<pv::ProxySetProvider*>(p.get());
    ASSERT_NE(set, nullptr);
    Error e = loop.Run(p->Initial());
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(p->Version(), 1u);
    EXPECT_EQ(set->GetSubscriptionInfo(), (pv::SubscriptionInfo{1024, 2048, 1073741824, 1767225600}));
    EXPECT_EQ(cachefile::Cache()->GetSubscriptionInfo("nx"), Nginx::kUserInfo);
    // The download is cached under proxies/, named by the URL's digest, private.
    std::string cached = constant::Path().GetPathByHash("proxies", url);
    EXPECT_EQ(ReadAll(cached), kListV1);
    struct stat st{};
    ASSERT_EQ(::stat(cached.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unchanged: the stored ETag goes back and nginx answers 304.
    e = loop.Run(p->Update());
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(web.Statuses(), (std::vector<std::string>{"200", "304"}));
    EXPECT_EQ(p->Version(), 1u);

    // A changed list replaces the proxies.
    web.Serve("sub/list.yaml", kListV2);
    e = loop.Run(p->Update());
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(web.Statuses().back(), "200");
    EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"d3"});
    EXPECT_EQ(p->Version(), 2u);
    EXPECT_EQ(ReadAll(cached), kListV2);

    // A list that does not parse is refused; the proxies stay.
    web.Serve("sub/list.yaml", "proxies: []\n");
    e = loop.Run(p->Update());
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "file doesn't have any proxy");
    EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"d3"});
    auto json = set->MarshalJSON();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("vehicleType":"HTTP")"), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("subscriptionInfo":{"Upload":1024,"Download":2048,"Total":1073741824,"Expire":1767225600})"),
              std::string::npos)
        << *json;
    set->Close();
  }
  // A restart within the interval loads the cached file and the stored
  // subscription information without downloading.
  size_t requests = web.Statuses().size();
  auto again = Provider(loop, "nx", "{type: http, url: '" + url + "', interval: 3600}");
  Error e = loop.Run(again->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(Names(again->Proxies()), std::vector<std::string>{"d3"});
  EXPECT_EQ(dynamic_cast<pv::ProxySetProvider*>(again.get())->GetSubscriptionInfo(),
            (pv::SubscriptionInfo{1024, 2048, 1073741824, 1767225600}));
  std::this_thread::sleep_for(200ms);  // a download would have started at once
  EXPECT_EQ(web.Statuses().size(), requests);
  dynamic_cast<pv::ProxySetProvider*>(again.get())->Close();
}

TEST(ProviderPeer, FileProviderReloadsAfterTheFileChanges) {
  Loop loop;
  LogLines logs;
  std::string rel = "lists-" + std::to_string(::getpid()) + ".yaml";
  std::string file = Home::Path() + "/" + rel;
  auto write = [&](const std::string& content) {
    std::ofstream(file, std::ios::trunc) << content;
  };
  write(kListV1);
  auto p = Provider(loop, "fp", "{type: file, path: " + rel + ", payload: [{name: seed, type: direct}]}");
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"seed"});
  Error e = loop.Run(p->Initial());
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(p->Version(), 1u);
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"d1", "d2"}));

  // Two writes in quick succession: one reload, shortly after the last.
  write("proxies:\n  - {name: half, type: direct}\n");
  write(kListV2);
  EXPECT_TRUE(WaitFor([&] { return p->Version() == 2u; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p->Version(), 2u);
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"d3"});
  EXPECT_TRUE(logs.Has("[Provider] fp's content update"));

  // A removed file is a pull error; the list stays.
  ::unlink(file.c_str());
  write("");  // recreated empty: the parser refuses it
  EXPECT_TRUE(WaitFor([&] { return logs.Has("[Provider] fp pull error: "); }, 10s));
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"d3"});
  EXPECT_EQ(p->Version(), 2u);
  dynamic_cast<pv::ProxySetProvider*>(p.get())->Close();
  ::unlink(file.c_str());
}

TEST(ProviderPeer, Base64ShareLinkSubscriptionBuildsWorkingOutbounds) {
  if (!Nginx::Available()) FAIL() << "nginx is missing: install the Debian package nginx-light";
  Need("microsocks", "microsocks");
  Need("tinyproxy", "tinyproxy");
  Need("python3", "python3");
  Origin origin;
  Microsocks ms("127.0.0.2");
  Tinyproxy tp("127.0.0.4");
  Nginx web;
  web.Serve("sub/links.txt", Base64("socks5://127.0.0.1:" + std::to_string(ms.Port()) + "#via-socks\r\nhttp://127.0.0.1:" +
                                    std::to_string(tp.Port()) + "#via-http\r\n"));
  Loop loop;
  auto p = Provider(loop, "links", "{type: http, url: '" + web.URL("sub/links.txt") + "', exclude-type: Http}");
  Error e = loop.Run(p->Initial());
  ASSERT_FALSE(e) << e.Message();
  // exclude-type drops the record of type "http" (letter case ignored).
  EXPECT_EQ(Names(p->Proxies()), std::vector<std::string>{"via-socks"});

  auto all = Provider(loop, "links2", "{type: http, url: '" + web.URL("sub/links.txt") + "'}");
  e = loop.Run(all->Initial());
  ASSERT_FALSE(e) << e.Message();
  auto ps = all->Proxies();
  ASSERT_EQ(Names(ps), (std::vector<std::string>{"via-socks", "via-http"}));
  const std::string dest = "127.0.0.1:" + std::to_string(origin.Port());
  const std::string want[] = {"127.0.0.2", "127.0.0.4"};
  for (size_t i = 0; i < ps.size(); ++i) {
    std::string err;
    std::string who = loop.Run(GetThrough(ps[i], dest, "/who", &err));
    EXPECT_EQ(err, "") << ps[i]->Name();
    EXPECT_EQ(who, want[i]) << ps[i]->Name();
    EXPECT_EQ(ps[i]->ProxyInfo().ProviderName, "links2");
  }
  dynamic_cast<pv::ProxySetProvider*>(p.get())->Close();
  dynamic_cast<pv::ProxySetProvider*>(all.get())->Close();
}

// Content sealed by Debian's age opens with the provider's own key; under
// another key the provider says why and keeps its payload.
TEST(ProviderPeer, AgeEncryptedContentOpensWithTheProvidersKey) {
  Need("age", "age");
  Need("age-keygen", "age");
  vt::TempDir dir;
  auto secretOf = [&](const std::string& file, std::string* recipient) {
    auto key = vt::Run({"age-keygen", "-o", dir.File(file)});
    EXPECT_EQ(key.status, 0) << key.err;
    if (recipient) {
      *recipient = key.err.substr(key.err.find("age1"));
      *recipient = recipient->substr(0, recipient->find_first_of(" \r\n"));
    }
    std::string secret;
    std::istringstream lines(ReadAll(dir.File(file)));
    for (std::string l; std::getline(lines, l);) {
      if (l.starts_with("AGE-SECRET-KEY-")) secret = l;
    }
    return secret;
  };
  std::string recipient;
  std::string right = secretOf("key.txt", &recipient);
  std::string wrong = secretOf("other.txt", nullptr);
  ASSERT_FALSE(right.empty());
  ASSERT_FALSE(wrong.empty());
  dir.Write("plain.yaml", kListV1);
  auto enc = vt::Run({"age", "-a", "-r", recipient, "-o", dir.File("list.age"), dir.File("plain.yaml")});
  ASSERT_EQ(enc.status, 0) << enc.err;
  std::string rel = "age-" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(Home::Path() + "/" + rel) << ReadAll(dir.File("list.age"));

  Loop loop;
  auto open = [&](const std::string& secret) {
    return Provider(loop, "sealed",
                    "{type: file, path: " + rel + ", age-secret-key: '" + secret +
                        "', payload: [{name: seed, type: direct}]}");
  };
  auto p = open(right);
  Error e = loop.Run(p->Initial());
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(Names(p->Proxies()), (std::vector<std::string>{"d1", "d2"}));
  dynamic_cast<pv::ProxySetProvider*>(p.get())->Close();

  auto q = open(wrong);
  e = loop.Run(q->Initial());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("decrypt config error: ")) << e.Message();
  EXPECT_EQ(e.Message().find("AGE-SECRET-KEY-"), std::string::npos) << "no key text in the error";
  // Never read as share links or YAML: the provider keeps its payload.
  EXPECT_EQ(Names(q->Proxies()), std::vector<std::string>{"seed"});
  dynamic_cast<pv::ProxySetProvider*>(q.get())->Close();
}

}  // namespace
}  // namespace veltrane::peers
