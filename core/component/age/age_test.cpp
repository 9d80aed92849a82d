#include "core/component/age/age.h"

#include "core/common/crypto/vectors_test.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace veltrane::age {
namespace {

namespace vt = veltrane::testing;

struct Keys {
  KeyPair a = *GenX25519KeyPair(), b = *GenX25519KeyPair();
};

std::string Text(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(Age, RoundTripAcrossChunkSizes) {
  Keys k;
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 5}}) {
    auto enc = EncryptBytes(Text(n), {k.a.Public + "\n" + k.b.Public});
    ASSERT_TRUE(enc) << enc.error().Message();
    for (const auto& sk : {k.a.Secret, k.b.Secret}) {
      auto dec = DecryptBytes(*enc, {sk});
      ASSERT_TRUE(dec) << n << ": " << dec.error().Message();
      EXPECT_EQ(*dec, Text(n)) << n;
    }
  }
}

TEST(Age, PlainTextPassesUntouched) {
  // Even with a malformed key: no key is parsed for plain data.
  for (std::string plain : {std::string("mixed-port: 7890\n"), std::string(kArmorHeader.substr(0, 33)),
                            std::string(kBinaryIntro.substr(0, kBinaryIntro.size() - 1)), std::string()}) {
    auto r = DecryptBytes(plain, {"not a key"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, plain);
  }
}

TEST(Age, FailuresNameNoKey) {
  Keys k;
  auto enc = *EncryptBytes("secret: 1\n", {k.a.Public});
  std::string badKey = k.b.Secret;
  badKey[20] = badKey[20] == 'Q' ? 'P' : 'Q';  // checksum no longer holds
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> ids;
    const char* error;
  } cases[] = {
      {"no identity", enc, {}, "no identities specified"},
      {"other key", enc, {k.b.Secret}, "no identity matched any of the recipients"},
      {"broken key", enc, {badKey}, "malformed secret key at line 1"},
      {"public key given", enc, {k.a.Public}, "malformed secret key at line 1"},
      {"bad armor", std::string(kArmorHeader) + "\n!!!!\n" + std::string(kArmorFooter), {k.a.Secret},
       "armor: malformed base64"},
      {"stray bits", std::string(kArmorHeader) + "\nQR==\n" + std::string(kArmorFooter), {k.a.Secret},
       "armor: malformed base64"},
  };
  for (const auto& c : cases) {
    auto r = DecryptBytes(c.data, c.ids);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    for (const auto& key : {k.a.Secret, k.b.Secret, badKey, k.a.Public}) {
      EXPECT_EQ(r.error().Message().find(key.substr(16, 20)), std::string::npos) << c.name;
    }
  }
  EXPECT_EQ(VeritySecretKeys({k.a.Secret, badKey}).Message(), "malformed secret key at line 1");
  EXPECT_FALSE(VeritySecretKeys({k.a.Secret}));
}

TEST(Age, ArmorRules) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{48}, size_t{49}, size_t{5000}}) {
    auto back = Dearmor(Armor(Text(n)));
    ASSERT_TRUE(back) << n << ": " << back.error().Message();
    EXPECT_EQ(*back, Text(n)) << n;
  }
  // 200 bytes: four lines of 64 characters and a last one of 12.
  const std::string good = Armor(Text(200));
  auto edit = [&](std::string from, std::string to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string firstLine = good.substr(kArmorHeader.size() + 1, 64);
  const std::string lastLine = good.substr(good.size() - kArmorFooter.size() - 1 - 13, 12);
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads back as Text(200)
  } cases[] = {
      {"as written", good, nullptr},
      {"line ends with CRLF", [&] {
         std::string s;
         for (char c : good) c == '\n' ? s += "\r\n" : s += c;
         return s;
       }(), nullptr},
      {"space around", " \n\t" + good + "\n\n ", nullptr},
      {"stray CR in a line", edit(firstLine, firstLine.substr(0, 10) + "\r" + firstLine.substr(11)), "armor: malformed base64"},
      {"short line then more", edit(firstLine + "\n", firstLine.substr(0, 60) + "\n"), "armor: data after the last short line"},
      {"long line", edit(firstLine + "\n", firstLine + "AAAA\n"), "armor: line of wrong length"},
      {"empty line", edit(firstLine + "\n", firstLine + "\n\n"), "armor: line of wrong length"},
      {"padding mid-way", edit(firstLine, firstLine.substr(0, 62) + "=="), "armor: malformed base64"},
      {"partial group", edit(lastLine + "\n", lastLine.substr(0, 11) + "\n"), "armor: malformed base64"},
      {"no line break before the footer", edit("\n" + std::string(kArmorFooter), std::string(kArmorFooter)),
       "armor: invalid footer"},
      {"no footer", good.substr(0, good.size() - 10), "armor: invalid footer"},
  };
  for (const auto& c : cases) {
    auto r = Dearmor(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(*r, Text(200)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(Age, TamperingIsDetected) {
  Keys k;
  auto ids = *parseIdentities(k.a.Secret);
  auto bin = *Encrypt(Text(70000), *parseRecipients(k.a.Public));
  const size_t payload = bin.find("\n--- ") + 5 + 43 + 1;
  struct Case {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"header byte", [&] { auto f = bin; f[4] ^= 1; return f; }(), "not an age v1 file"},
      {"stanza share", [&] { auto f = bin; f[22 + 12] ^= 1; return f; }(), nullptr},
      {"mac", [&] { auto f = bin; f[payload - 3] = f[payload - 3] == 'A' ? 'B' : 'A'; return f; }(), nullptr},
      {"payload", [&] { auto f = bin; f[payload + 20] ^= 1; return f; }(), "payload chunk does not open"},
      {"cut after first chunk", bin.substr(0, payload + 16 + 65536 + 16), "payload chunk does not open (damaged or truncated)"},
      {"cut in the nonce", bin.substr(0, payload + 3), "payload nonce is missing"},
      {"extra chunk", bin + std::string(16, 'x'), "payload chunk does not open (damaged or truncated)"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.file, ids);
    ASSERT_FALSE(r) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(Age, Bech32) {
  // BIP 173's valid strings.
  for (const char* s : {"A12UEL5L", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw"}) {
    auto d = Bech32Decode(s);
    ASSERT_TRUE(d) << s;
    EXPECT_EQ(Bech32Encode(std::string(s).substr(0, std::string(s).rfind('1')), d->second), s);
  }
  for (const char* s : {"A12UEL5l", "a12uel5m", "1qzzfhee", "pzry9x0s0muk"}) EXPECT_FALSE(Bech32Decode(s)) << s;
}

std::string RunMain(std::vector<std::string> args, int& status, std::string* err = nullptr, std::string in = {}) {
  std::istringstream is(in);
  std::ostringstream os, es;
  status = Main(args, is, os, es);
  if (err) *err = es.str();
  return os.str();
}

TEST(AgeCommand, Table) {
  vt::TempDir dir;
  int st = -1;
  std::string err;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "Using: age keygen/keygen-pq/convert/decrypt/encrypt\n"},
      {{"decrypt", "k", "f"}, 2, "Using: age decrypt <secret_key> <source_file> <target_file>\n"},
      {{"encrypt", "k"}, 2, "Using: age encrypt <public_key> <source_file> <target_file>\n"},
      {{"convert", "AGE-SECRET-KEY-1XYZ"}, 2, "malformed secret key at line 1\n"},
      {{"encrypt", "age1nope", "-", "-"}, 2, "malformed recipient at line 1\n"},
      {{"decrypt", "k", dir.File("missing"), "-"}, 2, "open " + dir.File("missing") + ": cannot read the file\n"},
      {{"whatever"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::string out = RunMain(c.args, st, &err);
    EXPECT_EQ(st, c.status) << c.args.size();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, "");
  }

  std::string out = RunMain({"keygen"}, st);
  ASSERT_EQ(st, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("# created: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n"
                                                  "# public key: (age1[a-z0-9]{58})\n(AGE-SECRET-KEY-1[A-Z0-9]{58})\n")))
      << out;
  const std::string pub = m[2], sec = m[3];
  EXPECT_EQ(RunMain({"convert", sec}, st), pub + "\n");

  // Encrypt a file, decrypt it back; a plain source is refused, not copied.
  dir.Write("plain.yaml", "port: 7890\n");
  RunMain({"encrypt", pub, dir.File("plain.yaml"), dir.File("enc.age")}, st, &err);
  ASSERT_EQ(st, 0) << err;
  RunMain({"decrypt", sec, dir.File("enc.age"), dir.File("dec.yaml")}, st, &err);
  ASSERT_EQ(st, 0) << err;
  std::ifstream f(dir.File("dec.yaml"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "port: 7890\n");
  struct stat sb{};
  ASSERT_EQ(::stat(dir.File("dec.yaml").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(RunMain({"decrypt", sec, "-", "-"}, st, &err, "plain\n"), "");
  EXPECT_EQ(st, 2);
  EXPECT_EQ(err, "age: standard input is not an age file (neither binary \"age-encryption.org/v1\" nor armored)\n");

  // A failure writes nothing to the target.
  const std::string other = GenX25519KeyPair()->Secret;
  RunMain({"decrypt", other, dir.File("enc.age"), dir.File("none")}, st, &err);
  EXPECT_EQ(st, 2);
  EXPECT_NE(::stat(dir.File("none").c_str(), &sb), 0);
}

// Files that the npm package age-encryption wrote to hybrid recipients open
// with their identities, armored and binary; our public keys are its.
TEST(AgeHybrid, ReadsIndependentFiles) {
  using crypto::testvec::Bytes;
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  size_t seen = 0;
  for (const auto& r : crypto::testvec::Load("../age/hybrid.txt")) {
    if (!r.Count("identity")) continue;
    ++seen;
    const std::string identity = text(r.Get("identity"));
    const std::string plain = r.Count("plaintext") ? text(r.Get("plaintext")) : std::string(65537, 'x');
    EXPECT_EQ(*ToPublicKeys({identity}), std::vector<std::string>{text(r.Get("recipient"))});
    auto ids = parseIdentities(identity);
    ASSERT_TRUE(ids) << ids.error().Message();
    auto bin = Decrypt(text(r.Get("file")), *ids);
    ASSERT_TRUE(bin) << bin.error().Message();
    EXPECT_EQ(*bin, plain);
    if (r.Count("armored")) {
      auto dec = DecryptBytes(text(r.Get("armored")), {identity});
      ASSERT_TRUE(dec) << dec.error().Message();
      EXPECT_EQ(*dec, plain);
    }
    // Another hybrid identity, or an X25519 one, does not open it.
    auto other = DecryptBytes(Armor(text(r.Get("file"))), {GenHybridKeyPair()->Secret + "\n" + GenX25519KeyPair()->Secret});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().Message(), "no identity matched any of the recipients");
  }
  EXPECT_EQ(seen, 3u);
}

TEST(AgeHybrid, RoundTripAndRecipientRules) {
  auto a = GenHybridKeyPair(), b = GenHybridKeyPair();
  ASSERT_TRUE(a && b) << a.error().Message();
  EXPECT_TRUE(std::regex_match(a->Public, std::regex("age1pq1[a-z0-9]+")));
  EXPECT_TRUE(std::regex_match(a->Secret, std::regex("AGE-SECRET-KEY-PQ-1[A-Z0-9]{58}")));
  EXPECT_EQ(*ToPublicKeys({a->Secret}), std::vector<std::string>{a->Public});
  for (size_t n : {size_t{0}, size_t{65537}}) {
    auto enc = EncryptBytes(Text(n), {a->Public + "\n" + b->Public});
    ASSERT_TRUE(enc) << enc.error().Message();
    EXPECT_EQ(*DecryptBytes(*enc, {b->Secret}), Text(n));
    EXPECT_EQ(*DecryptBytes(*enc, {a->Secret}), Text(n));
  }
  // Post-quantum recipients stand alone in a file.
  auto mixed = EncryptBytes("x", {a->Public, GenX25519KeyPair()->Public});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Message(), "incompatible recipients: post-quantum recipients cannot be mixed with X25519 ones");
  // A damaged key names its line, never its text.
  std::string bad = a->Secret;
  bad[bad.size() - 3] = bad[bad.size() - 3] == 'Q' ? 'P' : 'Q';
  auto parsed = parseIdentities(bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "malformed secret key at line 1");
  auto cut = parseRecipients(a->Public.substr(0, a->Public.size() - 10));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "malformed recipient at line 1");
}

// The command with hybrid keys: keygen-pq, convert, encrypt and decrypt.
TEST(AgeCommand, HybridKeys) {
  vt::TempDir dir;
  int st = -1;
  std::string err;
  std::string out = RunMain({"keygen-pq"}, st);
  ASSERT_EQ(st, 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("# created: [^\n]+\n# public key: (age1pq1[a-z0-9]+)\n(AGE-SECRET-KEY-PQ-1[A-Z0-9]+)\n")))
      << out;
  const std::string pub = m[1], sec = m[2];
  EXPECT_EQ(RunMain({"convert", sec}, st), pub + "\n");
  dir.Write("plain.yaml", "port: 7890\n");
  RunMain({"encrypt", pub, dir.File("plain.yaml"), dir.File("enc.age")}, st, &err);
  ASSERT_EQ(st, 0) << err;
  EXPECT_EQ(RunMain({"decrypt", sec, dir.File("enc.age"), "-"}, st, &err), "port: 7890\n");
  EXPECT_EQ(st, 0) << err;
}

}  // namespace
}  // namespace veltrane::age
