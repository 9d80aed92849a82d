// Runs the real engine binary: command line, configuration test, sources,
// reload on hang-up and traffic through its mixed port.
#include "core/testing/process.h"
#include "core/common/base64/base64.h"
#include "core/component/geodata/fixture/fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using veltrane::testing::Process;
using veltrane::testing::RunResult;
using veltrane::testing::TempDir;

const std::string kEngine = VELTRANE_ENGINE_BINARY;

RunResult Exec(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::string in = {}) {
  return veltrane::testing::Run(std::move(argv), limit, std::move(in));
}

std::string Base64(const std::string& in) { return veltrane::base64::Encode(in); }

// Waits until the file holds text (the engine's log goes to a file).
bool WaitForText(const std::function<std::string()>& read, const std::string& text,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(EngineCommandLine, VersionLinesWinOverTest) {
  for (std::vector<std::string> argv : {std::vector<std::string>{kEngine, "-v"},
                                        std::vector<std::string>{kEngine, "-t", "-v", "-f", "/nonexistent/x.yaml"}}) {
    RunResult r = Exec(argv);
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_EQ(first.rfind("Kelvan Orbis v1.1.4 linux amd64 with ", 0), 0u) << first;
    EXPECT_EQ(second, "Use tags: with_gvisor");
  }
}

TEST(EngineCommandLine, MalformedFlagsAndHelp) {
  RunResult bad = Exec({kEngine, "-nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("specify configuration file"), std::string::npos);
  RunResult help = Exec({kEngine, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("show current version of kelvan"), std::string::npos);
}

// check-geo is what the application runs on a geodata download before it
// replaces the file in use: its exit status alone decides.
TEST(EngineCommandLine, CheckGeoLoadsTheFileOrSaysWhyNot) {
  namespace fx = veltrane::geodata::fixture;
  namespace router = veltrane::geodata::router;
  TempDir dir;
  auto mmdb = [](const char* type) {
    fx::MmdbWriter w(type);
    w.Insert("192.0.2.0/24", std::string_view(type) == "GeoLite2-ASN" ? fx::GeoLite2ASN(64500, "Example Net")
                                                                      : fx::CountryRecord("ZZ"));
    return w.Bytes();
  };
  auto sites = [](const char* code) {
    router::GeoSiteList l;
    l.entry.push_back({code, {fx::Dom(router::Domain::Domain_, "example.cn")}});
    return fx::Encode(l);
  };
  auto ips = [](const char* code) {
    router::GeoIPList l;
    l.entry.push_back({code, {fx::MakeCIDR("192.0.2.0/24")}});
    return fx::Encode(l);
  };
  std::string noise;
  for (int i = 0; i < 50000; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  const std::string asn = mmdb("GeoLite2-ASN");
  dir.Write("country.mmdb", mmdb("GeoLite2-Country"));
  dir.Write("asn.mmdb", asn);
  dir.Write("half.mmdb", asn.substr(0, asn.size() / 2));
  dir.Write("geosite.dat", sites("cn"));
  dir.Write("geosite-jp.dat", sites("jp"));
  dir.Write("geoip.dat", ips("cn"));
  dir.Write("geoip-jp.dat", ips("jp"));
  dir.Write("noise", noise);
  dir.Write("empty", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr, or its start when it ends in "…"
  } cases[] = {
      {{"mmdb", "country.mmdb"}, 0, ""},
      {{"asn", "asn.mmdb"}, 0, ""},
      {{"geosite", "geosite.dat"}, 0, ""},
      {{"geoip", "geoip.dat"}, 0, ""},
      {{"mmdb", "noise"}, 1, "open " + dir.File("noise") + ": …"},
      {{"asn", "half.mmdb"}, 1, "open " + dir.File("half.mmdb") + ": …"},
      {{"mmdb", "geosite.dat"}, 1, "open " + dir.File("geosite.dat") + ": …"},
      {{"geosite", "noise"}, 1, "…"},
      {{"geosite", "geosite-jp.dat"}, 1, "list cn not found\n"},
      {{"geoip", "geoip-jp.dat"}, 1, "country cn not found\n"},
      {{"geosite", "empty"}, 1, "the file is empty\n"},
      {{"geoip", "missing.dat"}, 1, "open " + dir.File("missing.dat") + ": No such file or directory\n"},
      {{"dat", "geoip.dat"}, 1, "unknown geodata kind dat\n"},
      {{"mmdb"}, 2, "usage: " + kEngine + " check-geo mmdb|asn|geosite|geoip FILE\n"},
      {{"mmdb", "country.mmdb", "asn.mmdb"}, 2, "usage: " + kEngine + " check-geo mmdb|asn|geosite|geoip FILE\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kEngine, "check-geo"};
    for (size_t i = 0; i < c.args.size(); ++i) argv.push_back(i == 0 ? c.args[i] : dir.File(c.args[i]));
    RunResult r = Exec(argv);
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string ell = "…";
    if (c.err.size() >= ell.size() && c.err.compare(c.err.size() - ell.size(), ell.size(), ell) == 0) {
      const std::string head = c.err.substr(0, c.err.size() - ell.size());
      EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), head.size() + 1) << "the reason is named: " << r.err;
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(EngineTest, SuccessAndFailureLines) {
  TempDir dir;
  struct Case {
    std::string content;  // "" with create=false: the file is missing
    bool create;
    int status;
    std::string line;
    std::string log;
  };
  std::string path = dir.File("c.yaml");
  const Case cases[] = {
      {"mixed-port: 7890\n", true, 0, "configuration file " + path + " test is successful", ""},
      {"", false, 0, "configuration file " + path + " test is successful", "Can't find config, create a initial config file"},
      {"", true, 1, "configuration file " + path + " test failed", "configuration file " + path + " is empty"},
      {"mode: sideways\n", true, 1, "configuration file " + path + " test failed", "invalid mode"},
      {"rules:\n  - MATCH,NOPE\n", true, 1, "configuration file " + path + " test failed",
       "rules[0] [MATCH,NOPE] error: proxy [NOPE] not found"},
      {"proxy-groups:\n  - {name: A, type: select, proxies: [B]}\n  - {name: B, type: select, proxies: [A]}\n", true,
       1, "configuration file " + path + " test failed",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      // A port out of range would pass and leave no listener: the key is named.
      {"mixed-port: 99999\n", true, 1, "configuration file " + path + " test failed",
       "mixed-port: 99999 is out of range 0 to 65535"},
      {"listeners:\n  - {name: m, type: mixed, port: 70000}\n", true, 1, "configuration file " + path + " test failed",
       "listener [m] (mixed): port: invalid range: 70000"},
      // A certificate beside REALITY would fail only at start.
      {"listeners:\n  - {name: edge, type: vless, port: 8443, certificate: c.pem, private-key: k.pem, users: "
       "[{username: a, uuid: b831381d-6324-4d53-ad4f-8cda48b30811}], reality-config: {dest: 'example.com:443', "
       "private-key: sVxGy4Ofs0xWeDmDzJ0QAHGt-tuf7tq6GBnTjzBM4UI, short-id: [a1b2], server-names: [example.com]}}\n",
       true, 1, "configuration file " + path + " test failed",
       "listener [edge] (vless): certificate and private-key cannot be used with reality-config"},
      // A record without a name is named by its index and type.
      {"proxies:\n  - {type: vmess, server: 127.0.0.1, port: 1, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, "
       "cipher: auto}\n",
       true, 1, "configuration file " + path + " test failed", "proxy 0 (vmess): "},
      {"tunnels: ['tcp,127.0.0.1:80000,127.0.0.1:80']\n", true, 1, "configuration file " + path + " test failed",
       "tunnels[0].address: 80000 is out of range 0 to 65535"},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    if (c.create) dir.Write("c.yaml", c.content);
    RunResult r = Exec({kEngine, "-d", dir.Path(), "-f", path, "-t"});
    EXPECT_EQ(r.status, c.status) << c.content << r.out;
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
  }
  std::ifstream starter(path);
  EXPECT_TRUE(starter.good());
}

TEST(EngineTest, SourcePrecedence) {
  TempDir dir;
  // The inline text wins over -f: the file is neither read nor created.
  std::string missing = dir.File("never.yaml");
  RunResult inl = Exec({kEngine, "-d", dir.File("home"), "-f", missing, "-config", Base64("mode: direct\n"), "-t"});
  EXPECT_EQ(inl.status, 0) << inl.out;
  EXPECT_NE(inl.out.find("configuration file config.yaml test is successful\n"), std::string::npos) << inl.out;
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.File("home").c_str(), F_OK), 0);

  RunResult broken = Exec({kEngine, "-config", Base64("mode: sideways\n"), "-t"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("configuration test failed\n"), std::string::npos) << broken.out;

  RunResult not64 = Exec({kEngine, "-config", "***", "-t"});
  EXPECT_EQ(not64.status, 1);
  EXPECT_NE(not64.out.find("Initial configuration error: "), std::string::npos) << not64.out;

  RunResult in = Exec({kEngine, "-f", "-", "-t"}, std::chrono::seconds(30), "log-level: nonsense\n");
  EXPECT_EQ(in.status, 1);
  EXPECT_NE(in.out.find("invalid log-level"), std::string::npos) << in.out;

  // A relative -f is taken from the working directory, not the home directory.
  dir.Write("rel.yaml", "mode: rule\n");
  RunResult rel = Exec({"/bin/sh", "-c", "cd '" + dir.Path() + "' && exec '" + kEngine + "' -d home -f rel.yaml -t"});
  EXPECT_EQ(rel.status, 0) << rel.out;
  EXPECT_NE(rel.out.find("configuration file " + dir.File("rel.yaml") + " test is successful"), std::string::npos)
      << rel.out;
}

TEST(EngineRun, ServesReloadsOnHangUpAndKeepsSecretsOutOfTheLog) {
  if (!veltrane::testing::HaveProgram("curl")) FAIL() << "curl is missing: install the package curl";
  if (!veltrane::testing::HaveProgram("python3")) FAIL() << "python3 is missing: install the package python3";
  TempDir dir;
  ::mkdir(dir.File("www").c_str(), 0755);
  dir.Write("www/hello.txt", "hello through the engine\n");
  uint16_t origin_port = veltrane::testing::FreePort();
  Process origin({"python3", "-m", "http.server", std::to_string(origin_port), "--bind", "127.0.0.1", "--directory",
                  dir.File("www")});
  ASSERT_TRUE(veltrane::testing::WaitForPort(origin_port, std::chrono::seconds(20)));

  uint16_t port = veltrane::testing::FreePort();
  std::string file = dir.File("config.yaml");
  // Everything goes through a select group whose only member is DIRECT.
  dir.Write("config.yaml", "mixed-port: " + std::to_string(port) +
                               "\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [DIRECT]}\n"
                               "rules:\n  - DOMAIN,blocked.example,REJECT\n  - MATCH,PROXY\n");
  Process engine({kEngine, "-d", dir.Path(), "-f", file, "-secret", "TOPSECRET-1", "-post-up",
                  "touch '" + dir.File("up") + "'", "-post-down", "touch '" + dir.File("down") + "'"});
  ASSERT_TRUE(veltrane::testing::WaitForPort(port, std::chrono::seconds(20))) << engine.Output();
  EXPECT_TRUE(WaitForText([&] { return std::string(::access(dir.File("up").c_str(), F_OK) == 0 ? "up" : ""); }, "up"));

  std::string url = "http://127.0.0.1:" + std::to_string(origin_port) + "/hello.txt";
  for (std::string proxy : {"http://127.0.0.1:", "socks5h://127.0.0.1:"}) {
    RunResult got = Exec({"curl", "-sS", "-m", "20", "-x", proxy + std::to_string(port), url});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "hello through the engine\n");
  }

  dir.Write("config.yaml", "mixed-port: " + std::to_string(port) + "\nmode: sideways\n");
  ASSERT_EQ(::kill(engine.Pid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForText([&] { return engine.Output(); }, "Parse config error: invalid mode")) << engine.Output();
  RunResult still = Exec({"curl", "-sS", "-m", "20", "-x", "http://127.0.0.1:" + std::to_string(port), url});
  EXPECT_EQ(still.out, "hello through the engine\n") << still.err;

  ASSERT_EQ(::kill(engine.Pid(), SIGTERM), 0);
  std::optional<int> status = engine.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(engine.Output().find("Kelvan shutting down"), std::string::npos);
  EXPECT_EQ(::access(dir.File("down").c_str(), F_OK), 0);
  EXPECT_EQ(engine.Output().find("TOPSECRET-1"), std::string::npos);
  EXPECT_EQ(engine.Errors().find("TOPSECRET-1"), std::string::npos);
}

// A stop is honoured while the first apply still waits for a provider
// whose server takes the connection and never answers (the fetch gives up
// only after its 20 s deadline). A post-up script that never started is not
// started any more, and leaves post-down nothing to undo.
TEST(EngineRun, StopsWhileTheFirstApplyWaits) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  for (bool postUp : {false, true}) {
    SCOPED_TRACE(postUp ? "with post-up" : "post-down alone");
    TempDir dir;
    dir.Write("config.yaml", "proxy-providers:\n  slow:\n    type: http\n    url: http://127.0.0.1:" +
                                 std::to_string(ntohs(a.sin_port)) +
                                 "/sub.yaml\n    path: ./slow.yaml\n    interval: 3600\nrules:\n  - MATCH,DIRECT\n");
    std::vector<std::string> argv = {kEngine, "-d", dir.Path(), "-post-down", "touch '" + dir.File("down") + "'"};
    if (postUp) argv.insert(argv.end(), {"-post-up", "touch '" + dir.File("up") + "'"});
    Process engine(argv);
    ASSERT_TRUE(WaitForText([&] { return engine.Output(); }, "Start initial provider slow")) << engine.Output();
    ASSERT_EQ(::kill(engine.Pid(), SIGTERM), 0);
    std::optional<int> status = engine.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << engine.Output();
    EXPECT_EQ(*status, 0);
    EXPECT_NE(engine.Output().find("Kelvan shutting down"), std::string::npos) << engine.Output();
    EXPECT_EQ(engine.Output().find("initial proxy provider slow error"), std::string::npos) << engine.Output();
    EXPECT_NE(::access(dir.File("up").c_str(), F_OK), 0);
    EXPECT_EQ(::access(dir.File("down").c_str(), F_OK) == 0, !postUp);
  }
  ::close(silent);
}

TEST(EngineRun, FatalStartErrors) {
  TempDir dir;
  dir.Write("bad.yaml", "mode: sideways\n");
  RunResult r = Exec({kEngine, "-d", dir.Path(), "-f", dir.File("bad.yaml")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Parse config error: invalid mode"), std::string::npos) << r.out;

  dir.Write("ok.yaml", "mode: rule\n");
  RunResult up = Exec({kEngine, "-d", dir.Path(), "-f", dir.File("ok.yaml"), "-post-up", "exit 4", "-post-down",
                      "touch '" + dir.File("down") + "'"});
  EXPECT_EQ(up.status, 1);
  EXPECT_NE(up.out.find("post-up script error: exit status 4, "), std::string::npos) << up.out;
  EXPECT_NE(::access(dir.File("down").c_str(), F_OK), 0);
}

}  // namespace
