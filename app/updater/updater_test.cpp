#include "app/updater/install.h"
#include "app/updater/manifest.h"
#include "app/updater/minisign.h"
#include "app/updater/updater.h"

#include "app/process/child.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tamrix::updater {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}
std::string Base64(std::string_view s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}
int Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tamrix-updater-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A key pair of the minisign CLI, and signatures made with it.
struct Signer {
  TempDir dir;
  fs::path pub = dir.path / "key.pub", sec = dir.path / "key.sec";
  Signer() {
    EXPECT_EQ(Run(std::string(MINISIGN_BIN) + " -G -W -p " + pub.string() + " -s " + sec.string()), 0);
  }
  // The public-key file in Base64, as the build carries it.
  std::string PubkeyB64() const { return Base64(ReadFile(pub)); }
  std::string Sign(const fs::path& file, bool legacy = false, std::string trusted = "timestamp:1 file:artefact") const {
    fs::path sig = file.string() + ".minisig";
    EXPECT_EQ(Run(std::string(MINISIGN_BIN) + " -S" + (legacy ? " -l" : "") + " -s " + sec.string() + " -t '" + trusted + "' -x " + sig.string() +
                  " -m " + file.string()),
              0);
    return ReadFile(sig);
  }
};

struct TarEntry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  unsigned mode = 0755;
};
std::string MakeTar(const std::vector<TarEntry>& entries) {
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.mode);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.content.c_str());
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Runs the task that make builds on a loop of its own until it ends.
template <typename F>
auto RunTask(F make) {
  boost::asio::io_context io;
  auto task = make(asio::any_io_executor(io.get_executor()));
  using T = typename decltype(task)::value_type;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  io.run();
  return std::move(*out);
}

TEST(Minisign, SignaturesOfTheCliVerifyInBothForms) {
  Signer s, other;
  TempDir d;
  fs::path file = d.path / "artefact";
  WriteFile(file, std::string(100000, 'x') + "payload");
  auto key = ParsePublicKey(s.PubkeyB64());
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "plain" : "pre-hashed");
    auto sig = ParseSignature(Base64(s.Sign(file, legacy)));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1 file:artefact");
    EXPECT_TRUE(Verify(*key, *sig, ReadFile(file)));
    // The same signature as the file text itself.
    EXPECT_TRUE(ParseSignature(ReadFile(file.string() + ".minisig")));

    std::string tampered = ReadFile(file);
    tampered[5] ^= 1;
    EXPECT_EQ(Verify(*key, *sig, tampered).error(), "signature does not match the file");
    auto other_key = ParsePublicKey(ReadFile(other.pub));
    ASSERT_TRUE(other_key);
    EXPECT_EQ(Verify(*other_key, *sig, ReadFile(file)).error(), "signature was made with another key");
    auto forged = *sig;
    forged.trusted_comment = "timestamp:2 file:other";
    EXPECT_EQ(Verify(*key, forged, ReadFile(file)).error(), "trusted comment signature does not match");
  }
}

TEST(Minisign, PublicKeyForms) {
  Signer s;
  std::string file = ReadFile(s.pub);
  std::string line = file.substr(file.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  auto a = ParsePublicKey(s.PubkeyB64()), b = ParsePublicKey(file), c = ParsePublicKey(line);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->key, c->key);
  EXPECT_EQ(a->key_id, c->key_id);
  // The whole file, comment line included (minisign writes the key id in
  // that comment without leading zeros, so its length varies).
  EXPECT_EQ(s.PubkeyB64().size(), (file.size() + 2) / 3 * 4);

  struct Case {
    std::string in, error;
  };
  std::string raw42 = "Ed" + std::string(40, 'k');
  for (const auto& [in, error] : std::vector<Case>{
           {"", "public key: 0 bytes, expected 42"},
           {"!!!!", "public key: invalid Base64"},
           {Base64("Ed12345678"), "public key: 10 bytes, expected 42"},
           {Base64("XX" + std::string(40, 'k')), "public key: not an Ed25519 key"},
           {Base64("hello world, this is not a minisign file at all, really not at all"), "public key: not a minisign file"},
           {"untrusted comment: only\n", "public key: no key line"},
           {Base64(raw42), ""},
       }) {
    auto k = ParsePublicKey(in);
    if (error.empty()) EXPECT_TRUE(k) << in;
    else EXPECT_EQ(k ? "" : k.error(), error) << in;
  }
}

TEST(Minisign, SignatureErrors) {
  std::string sig74 = "ED" + std::string(72, 's');
  std::string global = Base64(std::string(64, 'g'));
  auto file = [&](std::string line2, std::string trusted, std::string g) {
    return "untrusted comment: x\n" + line2 + "\n" + trusted + "\n" + g + "\n";
  };
  struct Case {
    std::string in, error;
  };
  for (const auto& [in, error] : std::vector<Case>{
           {"", "signature: not a minisign file"},
           {"$$$", "signature: invalid Base64"},
           {"untrusted comment: x\nabc\n", "signature: expected four lines"},
           {file(Base64("ED123"), "trusted comment: t", global), "signature: 5 bytes, expected 74"},
           {file(Base64("Xx" + std::string(72, 's')), "trusted comment: t", global), "signature: unknown algorithm"},
           {file(Base64(sig74), "comment: t", global), "signature: no trusted comment"},
           {file(Base64(sig74), "trusted comment: t", Base64("short")), "signature: global signature is not 64 bytes"},
           {file(Base64(sig74), "trusted comment: t", "%%"), "signature: global signature: invalid Base64"},
           {Base64(file(Base64(sig74), "trusted comment: t", global)), ""},
       }) {
    auto s = ParseSignature(in);
    if (error.empty()) EXPECT_TRUE(s) << in;
    else EXPECT_EQ(s ? "" : s.error(), error) << in;
  }
}

TEST(Manifest, ReadsTheLinuxEntry) {
  auto r = ParseManifest(R"({"version":"v0.3.0","notes":"### Features\n- x","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"windows-x86_64":{"url":"https://w","signature":"s"},"linux-x86_64":{"url":"https://h/a.tar.gz","signature":"sig"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.3.0");
  EXPECT_EQ(r->notes, "### Features\n- x");
  EXPECT_EQ(r->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(r->url, "https://h/a.tar.gz");
  EXPECT_EQ(r->signature, "sig");
  EXPECT_TRUE(boost::json::parse(r->raw_json).is_object());

  struct Case {
    std::string json, error;
  };
  for (const auto& [json, error] : std::vector<Case>{
           {"[]", "manifest: not a JSON object"},
           {"{", "manifest: invalid JSON: "},
           {R"({"platforms":{}})", "manifest: missing `version`"},
           {R"({"version":"1.2","platforms":{}})", "manifest: `version` \"1.2\" is not a version"},
           {R"({"version":"1.2.3"})", "manifest: missing `platforms`"},
           {R"({"version":"1.2.3","platforms":{"darwin-aarch64":{}}})", "manifest: no entry for platform linux-x86_64"},
           {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"signature":"s"}}})", "manifest: linux-x86_64 has no `url`"},
           {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"https://x","signature":""}}})", "manifest: linux-x86_64 has no `signature`"},
       }) {
    auto m = ParseManifest(json);
    ASSERT_FALSE(m) << json;
    EXPECT_EQ(m.error().substr(0, error.size()), error) << json;
  }
}

TEST(Manifest, OnlyNewerVersionsCount) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  };
  for (const auto& c : std::vector<Case>{
           {"0.2.12", "0.2.11", true},
           {"0.10.0", "0.9.9", true},
           {"v1.0.0", "0.2.11", true},
           {"0.2.11", "0.2.11", false},
           {"0.2.10", "0.2.11", false},
           {"0.3.0-beta.1", "0.2.11", true},
           {"0.3.0-beta.1", "0.3.0", false},
           {"0.3.0", "0.3.0-beta.2", true},
           {"0.3.0-beta.10", "0.3.0-beta.9", true},
           {"0.3.0-alpha", "0.3.0-beta", false},
           {"0.3.0-1", "0.3.0-alpha", false},
           {"0.3.0+build.5", "0.3.0", false},
           {"0.3", "0.2.11", false},
           {"x.y.z", "0.2.11", false},
           {"99999999999999999999.0.0", "0.2.11", false},
       }) {
    EXPECT_EQ(IsNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(Manifest, AddressesMustBeHttps) {
  struct Case {
    const char* url;
    bool release, test;
  };
  for (const auto& c : std::vector<Case>{
           {"https://code.tamrix.org/latest.json", true, true},
           {"HTTPS://code.tamrix.org/a", true, true},
           {"http://code.tamrix.org/latest.json", false, false},
           {"http://127.0.0.1:8080/latest.json", false, true},
           {"http://127.1.2.3/x", false, true},
           {"http://localhost:9/x", false, true},
           {"http://[::1]:9/x", false, true},
           {"http://127.0.0.1.evil.example/x", false, false},
           {"http://user@127.0.0.1@evil.example/x", false, false},
           {"http://1270.0.0.1/x", false, false},
           {"ftp://127.0.0.1/x", false, false},
           {"file:///etc/passwd", false, false},
           {"https://", false, false},
           {"latest.json", false, false},
       }) {
    EXPECT_EQ(static_cast<bool>(CheckUrl(c.url, {false})), c.release) << c.url;
    EXPECT_EQ(static_cast<bool>(CheckUrl(c.url, {true})), c.test) << c.url;
  }
}

class Install : public ::testing::Test {
 protected:
  TempDir dir;
  void SetUp() override {
    WriteFile(dir.path / "tamrix", "old program");
    WriteFile(dir.path / "veltrane-core", "old engine");
    WriteFile(dir.path / "keep", "untouched");
  }
  void ExpectUnchanged() {
    EXPECT_EQ(ReadFile(dir.path / "tamrix"), "old program");
    EXPECT_EQ(ReadFile(dir.path / "veltrane-core"), "old engine");
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++n;
    EXPECT_EQ(n, 3u) << "a staging folder was left behind";
  }
};

TEST_F(Install, ReplacesEveryFileOfTheArchive) {
  auto names = InstallArchive(MakeTar({{"./", "", AE_IFDIR}, {"./tamrix", "new program"}, {"veltrane-core", "new engine", AE_IFREG, 0700}}), dir.path);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"tamrix", "veltrane-core"}));
  EXPECT_EQ(ReadFile(dir.path / "tamrix"), "new program");
  EXPECT_EQ(ReadFile(dir.path / "veltrane-core"), "new engine");
  EXPECT_EQ(ReadFile(dir.path / "keep"), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "tamrix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir.path / "veltrane-core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Install, RefusesWhatWouldLeaveTheFolderOrIsNoPlainFile) {
  struct Case {
    std::string bytes, error;
  };
  for (const auto& [bytes, error] : std::vector<Case>{
           {MakeTar({{"tamrix", "new"}, {"../escape", "x"}}), "archive entry ../escape is not a plain file name"},
           {MakeTar({{"tamrix", "new"}, {"/etc/x", "x"}}), "archive entry /etc/x is not a plain file name"},
           {MakeTar({{"bin/tamrix", "new"}}), "archive entry bin/tamrix is not a plain file name"},
           {MakeTar({{"tamrix", "new"}, {"veltrane-core", "/bin/sh", AE_IFLNK}}), "archive entry veltrane-core is not a regular file"},
           {MakeTar({{"sub", "", AE_IFDIR}}), "archive entry sub/ is not a regular file"},
           {MakeTar({{"tamrix", "a"}, {"./tamrix", "b"}}), "archive holds tamrix twice"},
           {MakeTar({}), "archive holds no files"},
           {"this is not an archive at all", "archive: "},
           {MakeTar({{"tamrix", std::string(4000, 'n')}}).substr(0, 1500), "archive: "},
       }) {
    auto r = InstallArchive(bytes, dir.path);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error().substr(0, error.size()), error);
    ExpectUnchanged();
  }
}

// The release server of release_server.py on a directory of its own.
class ReleaseServer {
 public:
  TempDir dir;
  std::string url;
  ReleaseServer() {
    process::Command cmd;
    cmd.argv = {"/usr/bin/python3", RELEASE_SERVER, dir.path.string()};
    cmd.in = process::Stdio::Pipe;
    cmd.out = process::Stdio::Pipe;
    cmd.err = process::Stdio::Inherit;
    auto child = process::Child::Spawn(io_.get_executor(), cmd);
    if (!child) throw std::runtime_error(child.error().message());
    child_.emplace(std::move(child).value());
    stdin_ = child_->TakeStdin();
    int out = child_->TakeStdout();
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out);
    url = std::string(boost::json::parse(line).at("url").as_string());
  }
  ~ReleaseServer() {
    if (stdin_ >= 0) ::close(stdin_);
    child_.reset();
  }

 private:
  boost::asio::io_context io_;
  std::optional<process::Child> child_;
  int stdin_ = -1;
};

class UpdaterFlow : public ::testing::Test {
 protected:
  Signer signer;
  ReleaseServer server;
  std::string artefact = MakeTar({{"tamrix", "program v0.3.0"}, {"veltrane-core", "engine v0.3.0"}});

  // Publishes version with an artefact (signed as published unless
  // tampered afterwards) and answers the updater pointed at it.
  Updater Publish(const std::string& version, bool tamper = false, std::string path = "artefact.tar") {
    WriteFile(server.dir.path / "artefact.tar", artefact);
    std::string sig = Base64(signer.Sign(server.dir.path / "artefact.tar"));
    if (tamper) WriteFile(server.dir.path / "artefact.tar", artefact + "x");
    boost::json::object m{{"version", version}, {"notes", "### Features\n- new"}, {"pub_date", "2026-12-01T00:00:00Z"}};
    m["platforms"] = boost::json::object{{"linux-x86_64", boost::json::object{{"url", server.url + "/" + path}, {"signature", sig}}}};
    WriteFile(server.dir.path / "latest.json", boost::json::serialize(m));
    Settings s;
    s.endpoint = server.url + "/latest.json";
    s.pubkey = signer.PubkeyB64();
    s.current_version = "0.2.11";
    s.policy.allow_loopback_http = true;
    return Updater(s);
  }
  std::optional<std::string> Check(Updater& u) {
    auto r = RunTask([&](asio::any_io_executor ex) { return u.Check(ex, std::chrono::seconds(10)); });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::nullopt;
  }
  Expected<void, std::string> Download(Updater& u, uint32_t rid, std::vector<std::string>* events = nullptr) {
    return RunTask([&](asio::any_io_executor ex) {
      return u.Download(ex, rid, [events](std::string_view e) {
        if (events) events->emplace_back(e);
      });
    });
  }
};

TEST_F(UpdaterFlow, ChecksDownloadsVerifiesAndInstalls) {
  auto u = Publish("0.3.0");
  auto found = Check(u);
  ASSERT_TRUE(found);
  auto v = boost::json::parse(*found).as_object();
  EXPECT_EQ(v.at("version").as_string(), "0.3.0");
  EXPECT_EQ(v.at("currentVersion").as_string(), "0.2.11");
  EXPECT_EQ(v.at("date").as_string(), "2026-12-01T00:00:00Z");
  EXPECT_EQ(v.at("body").as_string(), "### Features\n- new");
  uint32_t rid = static_cast<uint32_t>(v.at("rid").as_int64());

  std::vector<std::string> events;
  auto d = Download(u, rid, &events);
  ASSERT_TRUE(d) << d.error();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":)" + std::to_string(artefact.size()) + "}}");
  EXPECT_EQ(events.back(), R"({"event":"Finished"})");
  uint64_t sum = 0;
  for (size_t i = 1; i + 1 < events.size(); ++i) sum += boost::json::parse(events[i]).at("data").at("chunkLength").as_int64();
  EXPECT_EQ(sum, artefact.size());

  TempDir install;
  WriteFile(install.path / "tamrix", "program v0.2.11");
  auto names = u.Install(rid, install.path);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(ReadFile(install.path / "tamrix"), "program v0.3.0");
  EXPECT_EQ(ReadFile(install.path / "veltrane-core"), "engine v0.3.0");

  EXPECT_TRUE(u.Close(rid));
  EXPECT_FALSE(u.Close(rid));
  EXPECT_EQ(u.Install(rid, install.path).error(), "unknown update resource " + std::to_string(rid));
}

TEST_F(UpdaterFlow, ReportsNothingForTheSameOrAnOlderVersion) {
  for (const char* version : {"0.2.11", "0.2.9", "v0.2.11"}) {
    auto u = Publish(version);
    EXPECT_FALSE(Check(u)) << version;
  }
}

TEST_F(UpdaterFlow, ATamperedArtefactFailsTheDownloadAndInstallsNothing) {
  auto u = Publish("0.3.0", true);
  auto found = Check(u);
  ASSERT_TRUE(found);
  uint32_t rid = static_cast<uint32_t>(boost::json::parse(*found).at("rid").as_int64());
  std::vector<std::string> events;
  auto d = Download(u, rid, &events);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "signature verification failed: signature does not match the file");
  EXPECT_NE(events.back(), R"({"event":"Finished"})");
  TempDir install;
  EXPECT_EQ(u.Install(rid, install.path).error(), "the update has not been downloaded");
  EXPECT_TRUE(fs::is_empty(install.path));
}

TEST_F(UpdaterFlow, FollowsRedirectsAndNamesHttpFailures) {
  auto u = Publish("0.3.0", false, "redirect/artefact.tar");
  auto found = Check(u);
  ASSERT_TRUE(found);
  uint32_t rid = static_cast<uint32_t>(boost::json::parse(*found).at("rid").as_int64());
  EXPECT_TRUE(Download(u, rid));

  auto missing = Publish("0.3.0", false, "missing.tar");
  found = Check(missing);
  ASSERT_TRUE(found);
  rid = static_cast<uint32_t>(boost::json::parse(*found).at("rid").as_int64());
  EXPECT_EQ(Download(missing, rid).error(), "GET " + server.url + "/missing.tar: HTTP 404");
}

TEST_F(UpdaterFlow, AnUnknownLengthStillDownloads) {
  auto u = Publish("0.3.0", false, "nolength/artefact.tar");
  auto found = Check(u);
  ASSERT_TRUE(found);
  std::vector<std::string> events;
  ASSERT_TRUE(Download(u, static_cast<uint32_t>(boost::json::parse(*found).at("rid").as_int64()), &events));
  EXPECT_EQ(events.front(), R"({"event":"Started","data":{"contentLength":null}})");
}

TEST_F(UpdaterFlow, PlainHttpIsRefusedOutsideTheTestBuild) {
  auto u = Publish("0.3.0");
  Settings s = u.settings();
  s.policy.allow_loopback_http = false;
  Updater release(s);
  auto r = RunTask([&](asio::any_io_executor ex) { return release.Check(ex, std::chrono::seconds(5)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update address must use https: " + s.endpoint);
}

TEST(UpdaterSettings, TheEnvironmentCountsOnlyForTheTestBuildWithItsBridge) {
  auto plugins = boost::json::parse(R"({"updater":{"endpoints":["https://a/latest.json"],"pubkey":"KEY"}})").as_object();
  ::setenv("VELTRANE_UPDATER_ENDPOINT", "http://127.0.0.1:1/latest.json", 1);
  ::setenv("VELTRANE_UPDATER_PUBKEY", "TESTKEY", 1);
  auto release = SettingsFrom(plugins, "0.2.11", false);
  EXPECT_EQ(release.endpoint, "https://a/latest.json");
  EXPECT_EQ(release.pubkey, "KEY");
  EXPECT_FALSE(release.policy.allow_loopback_http);
  auto test = SettingsFrom(plugins, "0.2.11", true);
  EXPECT_EQ(test.endpoint, "http://127.0.0.1:1/latest.json");
  EXPECT_EQ(test.pubkey, "TESTKEY");
  EXPECT_TRUE(test.policy.allow_loopback_http);
  ::unsetenv("VELTRANE_UPDATER_ENDPOINT");
  ::unsetenv("VELTRANE_UPDATER_PUBKEY");
}

}  // namespace
}  // namespace tamrix::updater
