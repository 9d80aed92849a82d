#include "core/component/ech/ech.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/component/ech/echparser/echparser.h"
#include "core/constant/path.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace veltrane::ech {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ListOf(const GeneratedECH& g) {
  auto raw = base64::Decode(g.ConfigList);
  EXPECT_TRUE(raw.ok());
  return Bytes(raw->begin(), raw->end());
}

TEST(GenECHConfig, WritesTheConfigurationAndItsKey) {
  auto g = GenECHConfig("example.com");
  ASSERT_TRUE(g.ok()) << g.error().Message();
  Bytes list = ListOf(*g);
  ASSERT_EQ(list.size(), 72u);
  EXPECT_EQ(Bytes(list.begin(), list.begin() + 11), (Bytes{0x00, 0x46, 0xFE, 0x0D, 0x00, 0x42, 0x00, 0x00, 0x20, 0x00, 0x20}));

  auto configs = echparser::ParseECHConfigList(list);
  ASSERT_TRUE(configs.ok());
  ASSERT_EQ(configs->size(), 1u);
  const auto& c = configs->front();
  EXPECT_EQ(std::string(c.PublicName.begin(), c.PublicName.end()), "example.com");
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<echparser::ECHCipher>{{1, 1}, {1, 2}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 0);
  EXPECT_TRUE(c.Extensions.empty());

  // The PEM given back as text yields one key for that very record.
  tls::Config cfg;
  ASSERT_FALSE(LoadECHKey(g->KeysPEM, cfg));
  ASSERT_TRUE(cfg.GetEncryptedClientHelloKeys);
  auto keys = cfg.GetEncryptedClientHelloKeys(tls::ClientHelloInfo{});
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].Config, Bytes(list.begin() + 2, list.end()));
  EXPECT_FALSE((*keys)[0].SendAsRetry);
  ASSERT_EQ((*keys)[0].PrivateKey.size(), 32u);
  auto pub = crypto::x25519::PublicFromPrivate(std::span<const uint8_t, 32>((*keys)[0].PrivateKey.data(), 32));
  EXPECT_EQ(Bytes(pub.begin(), pub.end()), c.PublicKey);
}

TEST(GenECHConfig, PublicNameLengths) {
  auto empty = GenECHConfig("");
  ASSERT_TRUE(empty.ok());
  Bytes list = ListOf(*empty);
  EXPECT_EQ(list.size(), 61u);
  EXPECT_EQ(list[list.size() - 3], 0);  // public_name length, then the empty extensions

  EXPECT_TRUE(GenECHConfig(std::string(255, 'a')).ok());
  auto tooLong = GenECHConfig(std::string(256, 'a'));
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().Message(), "ech: public name longer than 255 bytes");
}

TEST(UnmarshalECHKeys, Blobs) {
  struct Case {
    const char* name;
    Bytes blob;
    std::string err;
    size_t keys;
  };
  const Case cases[] = {
      {"empty", {}, "empty ECH keys", 0},
      {"key past the end", {0, 5, 1, 2}, "error parsing private key", 0},
      {"odd byte", {0}, "error parsing private key", 0},
      {"no config", {0, 1, 9}, "error parsing config", 0},
      {"config past the end", {0, 1, 9, 0, 3, 1}, "error parsing config", 0},
      {"two entries", {0, 1, 9, 0, 1, 8, 0, 0, 0, 0}, "", 2},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalECHKeys(c.blob);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    ASSERT_EQ(got->size(), c.keys) << c.name;
    EXPECT_EQ((*got)[0].PrivateKey, Bytes{9});
    EXPECT_EQ((*got)[0].Config, Bytes{8});
    EXPECT_TRUE((*got)[1].PrivateKey.empty());
  }
}

struct Home {
  testing::TempDir dir;
  constant::PathSettings paths{[this](const char* name) -> std::optional<std::string> {
                                 if (std::string_view(name) == "HOME") return dir.Path();
                                 return std::nullopt;
                               },
                               "/"};
  Home() { paths.SetHomeDir(dir.Path()); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream f(dir.File(name), std::ios::trunc);
    f << content;
  }
};

TEST(LoadECHKey, TextsThatAreNotOneKeysBlock) {
  auto g = GenECHConfig("a.example");
  ASSERT_TRUE(g.ok());
  std::string secret = g->KeysPEM.substr(g->KeysPEM.find('\n') + 1, 20);
  struct Case {
    const char* name;
    std::string text;
    std::string format_err;
  };
  const Case cases[] = {
      {"second block", g->KeysPEM + g->KeysPEM, "invalid ECH keys pem"},
      {"text after", g->KeysPEM + "x", "invalid ECH keys pem"},
      {"other type", tls::EncodePEM("PRIVATE KEY", Bytes{0, 1, 1, 0, 1, 2}), "invalid ECH keys pem"},
      {"empty blob", "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n", "parse ECH keys: empty ECH keys"},
      {"bad blob", tls::EncodePEM("ECH KEYS", Bytes{0, 9}), "parse ECH keys: error parsing private key"},
  };
  Home home;
  for (const auto& c : cases) {
    tls::Config cfg;
    Error err = LoadECHKey(c.text, cfg, home.paths);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), "parse ECH keys failed, maybe format error:" + c.format_err +
                                 ", or path error: ECH key text is not a file path")
        << c.name;
    EXPECT_EQ(err.Message().find(secret), std::string::npos) << c.name;
    EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys) << c.name;
  }
  tls::Config untouched;
  EXPECT_FALSE(LoadECHKey("", untouched, home.paths));
  EXPECT_FALSE(untouched.GetEncryptedClientHelloKeys);
}

TEST(LoadECHKey, PathErrors) {
  Home home;
  tls::Config cfg;
  Error unsafe = LoadECHKey("/etc/ech.pem", cfg, home.paths);
  ASSERT_TRUE(unsafe);
  EXPECT_TRUE(unsafe.Is(constant::ErrNotSafePathKind));
  EXPECT_EQ(unsafe.Message().rfind("parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: "
                                   "path is not subpath of home directory or SAFE_PATHS",
                                   0),
            0u)
      << unsafe.Message();

  Error missing = LoadECHKey("missing.pem", cfg, home.paths);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: read ECH key file: " +
                std::error_code(ENOENT, std::system_category()).message());

  home.Write("junk.pem", "not a key");
  Error junk = LoadECHKey("junk.pem", cfg, home.paths);
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk.Message(),
            "parse ECH keys failed, maybe format error:invalid ECH keys pem, or path error: invalid ECH keys pem");
  EXPECT_FALSE(cfg.GetEncryptedClientHelloKeys);
}

TEST(LoadECHKey, FileIsReloadedWhenRewritten) {
  Home home;
  auto first = GenECHConfig("one.example");
  auto second = GenECHConfig("two.example");
  ASSERT_TRUE(first.ok() && second.ok());
  home.Write("ech.pem", first->KeysPEM);
  tls::Config cfg;
  ASSERT_FALSE(LoadECHKey("ech.pem", cfg, home.paths));
  auto configOf = [&cfg] {
    auto keys = cfg.GetEncryptedClientHelloKeys(tls::ClientHelloInfo{});
    EXPECT_TRUE(keys.ok() && keys->size() == 1);
    return keys.ok() && !keys->empty() ? (*keys)[0].Config : Bytes{};
  };
  Bytes one = ListOf(*first), two = ListOf(*second);
  EXPECT_EQ(configOf(), Bytes(one.begin() + 2, one.end()));

  home.Write("ech.pem", second->KeysPEM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (configOf() != Bytes(two.begin() + 2, two.end()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(configOf(), Bytes(two.begin() + 2, two.end()));
}

// A source that records the name it was asked for.
struct Source {
  std::string asked;
  Result<Bytes> answer = Bytes{};
};
asio::awaitable<Result<Bytes>> Ask(Source* s, std::string name) {
  s->asked = std::move(name);
  co_return s->answer;
}
ConfigPtr FromSource(Source* s) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [s](Context::Ptr, std::string name) { return Ask(s, std::move(name)); };
  return c;
}

TEST(ClientHandle, InstallsTheListAndRaisesVersions) {
  struct Case {
    const char* name;
    uint16_t min, max, want_min, want_max;
  };
  const Case cases[] = {
      {"min 1.2, max default", tls::VersionTLS12, 0, tls::VersionTLS13, 0},
      {"both default", 0, 0, 0, 0},
      {"1.0 to 1.2", tls::VersionTLS10, tls::VersionTLS12, tls::VersionTLS13, tls::VersionTLS13},
      {"already 1.3", tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13, tls::VersionTLS13},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    Source src{"", Bytes{1, 2, 3}};
    tls::Config cfg;
    cfg.ServerName = "srv.example";
    cfg.MinVersion = c.min;
    cfg.MaxVersion = c.max;
    Error err = testing::RunCo(io, ClientHandle(FromSource(&src), Context::Background(), cfg));
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(src.asked, "srv.example") << c.name;
    EXPECT_EQ(cfg.EncryptedClientHelloConfigList, (Bytes{1, 2, 3})) << c.name;
    EXPECT_EQ(cfg.MinVersion, c.want_min) << c.name;
    EXPECT_EQ(cfg.MaxVersion, c.want_max) << c.name;
  }
}

TEST(ClientHandle, NoConfigAndFailures) {
  asio::io_context io;
  tls::Config cfg;
  cfg.MinVersion = tls::VersionTLS12;
  EXPECT_FALSE(testing::RunCo(io, ClientHandle(nullptr, Context::Background(), cfg)));
  EXPECT_EQ(cfg.MinVersion, tls::VersionTLS12);

  const Error boom = Error::New("no ECH config found in DNS records");
  Source src{"", boom};
  Error err = testing::RunCo(io, ClientHandle(FromSource(&src), Context::Background(), cfg));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "resolve ECH config error: no ECH config found in DNS records");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_TRUE(cfg.EncryptedClientHelloConfigList.empty());
  EXPECT_EQ(cfg.MinVersion, tls::VersionTLS12);

  // A fixed list is handed out whatever the name.
  tls::Config other;
  other.ServerName = "x";
  EXPECT_FALSE(testing::RunCo(io, ClientHandle(FixedConfig({7}), Context::Background(), other)));
  EXPECT_EQ(other.EncryptedClientHelloConfigList, Bytes{7});
}

}  // namespace
}  // namespace veltrane::ech
