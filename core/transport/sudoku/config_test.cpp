#include "core/transport/sudoku/config.h"

#include "core/common/keytext/sudoku.h"
#include "core/common/utils/hash.h"

#include <gtest/gtest.h>

namespace veltrane::sudoku {
namespace {

ProtocolConfig Good() {
  ProtocolConfig c;
  c.Table = *obfs::NewTableWithCustom("k", "prefer_entropy", "");
  c.Key = "k";
  return c;
}

TEST(SudokuConfig, ValidateInOrder) {
  struct Case {
    const char* name;
    std::function<void(ProtocolConfig&)> edit;
    std::string err;
  } cases[] = {
      {"no table beats all", [](ProtocolConfig& c) { c.Table = nullptr; c.Key = ""; c.PaddingMin = -1; }, "table cannot be nil (or provide tables)"},
      {"nil entry", [](ProtocolConfig& c) { c.Tables = {c.Table, nullptr}; }, "tables[1] cannot be nil"},
      {"empty key", [](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
      {"blank key", [](ProtocolConfig& c) { c.Key = " \t\xc2\xa0"; }, "key cannot be empty"},
      {"upper aead", [](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; }, "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"min", [](ProtocolConfig& c) { c.PaddingMin = 101; }, "padding-min must be between 0 and 100, got 101"},
      {"max", [](ProtocolConfig& c) { c.PaddingMax = -2; }, "padding-max must be between 0 and 100, got -2"},
      {"order", [](ProtocolConfig& c) { c.PaddingMin = 30; c.PaddingMax = 10; }, "padding-max (10) must be >= padding-min (30)"},
      {"timeout", [](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {"mode", [](ProtocolConfig& c) { c.HTTPMaskMode = "tls"; }, "invalid http-mask-mode: tls, must be one of: legacy, stream, poll, auto, ws"},
      {"ws ok", [](ProtocolConfig& c) { c.HTTPMaskMode = " WS "; }, ""},
      {"root ok", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/api/"; }, ""},
      {"root a/b", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; }, "invalid http-mask-path-root: must be a single path segment"},
      {"root /", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/"; }, "invalid http-mask-path-root: must be a single path segment"},
      {"root a.b", [](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a.b"; }, "invalid http-mask-path-root: contains invalid character '.'"},
      {"mux", [](ProtocolConfig& c) { c.Multiplex = "x"; }, "invalid multiplex: \"x\", must be one of: off, auto, on"},
      {"mask mux", [](ProtocolConfig& c) { c.HTTPMaskMultiplex = "y"; }, "invalid http-mask-multiplex: \"y\", must be one of: off, auto, on"},
      {"none ok", [](ProtocolConfig& c) { c.AEADMethod = "none"; }, ""},
  };
  for (const auto& c : cases) {
    auto cfg = Good();
    c.edit(cfg);
    auto e = cfg.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.name;
  }
  auto cfg = Good();
  EXPECT_EQ(cfg.ValidateClient().Message(), "server address cannot be empty");
  cfg.ServerAddress = "s:1";
  EXPECT_EQ(cfg.ValidateClient().Message(), "target address cannot be empty");
}

TEST(SudokuConfig, MultiplexAndTableTypes) {
  EXPECT_EQ(*NormalizeMultiplexMode(" Auto "), "auto");
  ProtocolConfig c;
  c.Multiplex = "off";
  c.HTTPMaskMultiplex = "on";
  EXPECT_EQ(c.MultiplexMode(), "on");
  c.HTTPMaskMultiplex = "bad";
  c.Multiplex = "on";
  EXPECT_EQ(c.MultiplexMode(), "off");
  EXPECT_EQ(*NormalizeTableType(""), "prefer_entropy");
  EXPECT_EQ(*NormalizeTableType("ascii"), "prefer_ascii");
  EXPECT_EQ(NormalizeTableType("x").error().Message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");

  std::vector<std::string> pats = {"xpxvvpvv", "vvvvppxx"};
  EXPECT_EQ(NewTablesWithCustomPatterns("k", "prefer_entropy", "", pats)->size(), 2u);
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "", pats);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->size(), 3u);
  EXPECT_EQ((*server)[0]->layout->name, "entropy");
  EXPECT_EQ(NewServerTablesWithCustomPatterns("k", "up_ascii_down_entropy", "", pats)->size(), 2u);
  auto ascii = NewTablesWithCustomPatterns("k", "prefer_ascii", "xpxvvpvv", {});
  ASSERT_TRUE(ascii);
  EXPECT_EQ((*ascii)[0]->layout->name, "ascii");
  auto bad = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xpxvvpvv", "xxxx"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "custom table must have 8 symbols, got 4");
}


TEST(SudokuSeeds, KeyFormsComeToOneSeed) {
  const std::string B = "5866666666666666666666666666666666666666666666666666666666666666";
  struct Case {
    std::string key, seed;
  } cases[] = {
      {"01" + std::string(126, '0'), B},  // split r = 1, k = 0
      {"02" + std::string(62, '0'), "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022"},
      {"ee" + std::string(60, 'f') + "7f", "01" + std::string(62, '0')},
      {"01" + std::string(60, '0') + "80", "01" + std::string(62, '0')},
      {"ec" + std::string(60, 'f') + "7f", "ec" + std::string(60, 'f') + "7f"},
      {"  " + std::string("5866666666666666666666666666666666666666666666666666666666666666") + "\n", B},
      {"not hex at all", "not hex at all"},
      {"abc", "abc"},
      {" \t ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAEADSeed(c.key), c.seed) << c.key;
    EXPECT_EQ(ServerAEADSeed(c.key), c.seed) << c.key;
  }
  // Upper-case public keys are the same key.
  std::string up = B;
  for (auto& ch : up) ch = static_cast<char>(toupper(ch));
  EXPECT_EQ(ClientAEADSeed(up), B);
  // A generated pair: split key and public key give one seed.
  auto kp = GenKeyPair();
  ASSERT_TRUE(kp);
  EXPECT_EQ(ClientAEADSeed(kp->Private), ServerAEADSeed(kp->Public));
  EXPECT_EQ(ClientAEADSeed(kp->Private), kp->Public);
  // A split key with a half not below the group order is a plain text.
  std::string badSplit = std::string(64, 'f') + std::string(64, '0');
  EXPECT_EQ(ClientAEADSeed(badSplit), badSplit);
}

}  // namespace
}  // namespace veltrane::sudoku
