// The ClientHello profiles: the tables against hellos that chromium and
// firefox-esr sent (decoded by tshark, kept as a fixture), and every
// profile's hello as our engine sends it, captured on loopback, decoded by
// tshark and completed against openssl s_server; "randomized" against
// openssl and gnutls-serv for 200 seeds; names and layout edits.
#include "core/component/tls/fingerprint.h"

#include "core/common/netip/netip.h"
#include "core/component/tls/testcerts.h"
#include "core/testing/async.h"
#include "core/testing/process.h"

#include <gtest/gtest.h>

#include <map>

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::tls {
namespace {

using own::hello::IsGrease;
using own::hello::Profile;
namespace hello = own::hello;
using Bytes = std::vector<uint8_t>;

// The tshark fields each hello is decoded into, in this order.
const std::vector<std::string> kFields = {
    "tls.handshake.extensions_server_name",
    "tls.handshake.session_id_length",
    "tls.handshake.ciphersuite",
    "tls.handshake.extension.type",
    "tls.handshake.extension.len",
    "tls.handshake.extensions_supported_group",
    "tls.handshake.extensions_key_share_group",
    "tls.handshake.sig_hash_alg",
    "tls.handshake.extensions.supported_version",
    "tls.handshake.extensions_alpn_str",
    "tls.compress_certificate.algorithm",
    "tls.record_size_limit",
    "tls.handshake.length",
    "tls.handshake.extensions_ec_point_format",
    "tls.handshake.extensions.psk.identity.identity_length",
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

struct Decoded {
  std::string sni;
  int sid_len = -1;
  std::vector<uint16_t> suites, ext_types, ext_lens, groups, shares, sigs, versions, compress, points;
  std::vector<std::string> alpn;
  unsigned record_limit = 0;
  unsigned hs_len = 0;
  bool psk = false;
};

std::vector<uint16_t> Numbers(const std::string& s) {
  std::vector<uint16_t> out;
  if (s.empty()) return out;
  for (const auto& x : Split(s, ',')) out.push_back(uint16_t(std::stoul(x, nullptr, 0)));
  return out;
}

Decoded Parse(const std::vector<std::string>& f) {
  Decoded d;
  auto at = [&f](size_t i) { return i < f.size() ? f[i] : std::string(); };
  d.sni = at(0);
  d.sid_len = at(1).empty() ? -1 : std::stoi(at(1));
  d.suites = Numbers(at(2));
  d.ext_types = Numbers(at(3));
  d.ext_lens = Numbers(at(4));
  d.groups = Numbers(at(5));
  d.shares = Numbers(at(6));
  d.sigs = Numbers(at(7));
  d.versions = Numbers(at(8));
  if (!at(9).empty()) d.alpn = Split(at(9), ',');
  d.compress = Numbers(at(10));
  d.record_limit = at(11).empty() ? 0 : unsigned(std::stoul(at(11)));
  d.hs_len = at(12).empty() ? 0 : unsigned(std::stoul(at(12)));
  d.points = Numbers(at(13));
  d.psk = !at(14).empty();
  return d;
}

std::string Hex(const std::vector<uint16_t>& v) {
  std::string s;
  for (uint16_t x : v) s += fmt::format("{}{:04x}", s.empty() ? "" : ",", x);
  return s;
}

// A list with GREASE where the table says kGrease, the rest equal.
void ExpectList(const char* what, const std::vector<uint16_t>& table, const std::vector<uint16_t>& got) {
  bool ok = table.size() == got.size();
  for (size_t i = 0; ok && i < table.size(); ++i)
    ok = table[i] == hello::kGrease ? IsGrease(got[i]) : table[i] == got[i];
  EXPECT_TRUE(ok) << what << ": table " << Hex(table) << " sent " << Hex(got);
}

// The decoded hello against the table, field by field; shuffled orders by
// their set and their fixed places.
void ExpectMatches(const Profile& p, const Decoded& d, const std::string& sni) {
  EXPECT_EQ(d.sni, sni);
  EXPECT_EQ(d.sid_len, p.session_id ? 32 : 0);
  ExpectList("suites", p.suites, d.suites);
  ExpectList("groups", p.groups, d.groups);
  ExpectList("key shares", p.key_shares, d.shares);
  ExpectList("versions", p.versions, d.versions);
  if (!d.groups.empty() && !d.shares.empty() && IsGrease(d.groups.front()) && IsGrease(d.shares.front())) {
    EXPECT_EQ(d.groups.front(), d.shares.front()) << "one GREASE value for groups and key shares";
  }

  // The extensions the table expects on this connection.
  std::vector<uint16_t> want;
  for (const auto& e : p.extensions) {
    if (e.type == hello::kExtALPN && p.alpn.empty()) continue;
    if (e.type == hello::kExtPreSharedKey) continue;  // no ticket to resume
    if (e.type == hello::kExtPadding && std::find(d.ext_types.begin(), d.ext_types.end(), e.type) == d.ext_types.end())
      continue;
    want.push_back(e.type);
  }
  ASSERT_EQ(want.size(), d.ext_types.size()) << "table " << Hex(want) << " sent " << Hex(d.ext_types);
  auto grease_marker = [](uint16_t t) { return t == hello::kGreaseExt1 || t == hello::kGreaseExt2; };
  std::vector<uint16_t> moved_want, moved_got;
  for (size_t i = 0; i < want.size(); ++i) {
    const bool fixed_place = p.order == hello::Order::kFixed || grease_marker(want[i]) ||
                             want[i] == hello::kExtPadding;
    if (grease_marker(want[i])) {
      EXPECT_TRUE(IsGrease(d.ext_types[i])) << "GREASE extension at " << i;
      EXPECT_EQ(d.ext_lens[i], want[i] == hello::kGreaseExt1 ? 0 : 1);
    } else if (fixed_place) {
      EXPECT_EQ(want[i], d.ext_types[i]) << "extension at " << i << ": table " << Hex(want) << " sent "
                                         << Hex(d.ext_types);
    } else {
      moved_want.push_back(want[i]);
      moved_got.push_back(d.ext_types[i]);
    }
  }
  std::sort(moved_want.begin(), moved_want.end());
  std::sort(moved_got.begin(), moved_got.end());
  EXPECT_EQ(Hex(moved_want), Hex(moved_got)) << "the shuffled extensions";
  std::vector<uint16_t> greases;
  for (uint16_t t : d.ext_types)
    if (IsGrease(t)) greases.push_back(t);
  if (greases.size() == 2) { EXPECT_NE(greases[0], greases[1]); }

  // Signature algorithms, as they come in the extensions' order.
  std::vector<uint16_t> sigs;
  for (uint16_t t : d.ext_types) {
    if (t == hello::kExtSignatureAlgorithms)
      sigs.insert(sigs.end(), p.signature_algorithms.begin(), p.signature_algorithms.end());
    if (t == hello::kExtDelegatedCredentials)
      sigs.insert(sigs.end(), p.delegated_credentials.begin(), p.delegated_credentials.end());
  }
  ExpectList("signature algorithms", sigs, d.sigs);
  EXPECT_EQ(d.alpn, p.Has(hello::kExtALPN) ? p.alpn : std::vector<std::string>{});
  EXPECT_EQ(Hex(d.compress), Hex(p.Has(hello::kExtCompressCertificate) ? p.cert_compression : std::vector<uint16_t>{}));
  EXPECT_EQ(d.record_limit, p.Has(hello::kExtRecordSizeLimit) ? p.record_size_limit : 0u);
  if (p.Has(hello::kExtECPointFormats)) { EXPECT_EQ(Hex(d.points), "0000"); }
  EXPECT_FALSE(d.psk);

  // Padding: to 512 bytes when the hello would be 256 to 511; one that would
  // be within 4 bytes of 512 gets the rule's one-byte minimum and ends a few
  // bytes past it (a random profile meets that now and then).
  const bool padded = std::find(d.ext_types.begin(), d.ext_types.end(), hello::kExtPadding) != d.ext_types.end();
  if (padded) {
    EXPECT_TRUE(d.hs_len + 4 >= 512u && d.hs_len + 4 <= 516u) << "padded hello of " << d.hs_len + 4 << " bytes";
  } else if (p.padding == hello::Padding::kBoring && p.Has(hello::kExtPadding)) {
    EXPECT_TRUE(d.hs_len + 4 < 256 || d.hs_len + 4 >= 512) << "unpadded hello of " << d.hs_len + 4 << " bytes";
  }
  // The fake ECH: 42 bytes around a payload of one of the table's lengths.
  for (size_t i = 0; i < d.ext_types.size(); ++i) {
    if (d.ext_types[i] != hello::kExtEncryptedClientHello) continue;
    ASSERT_TRUE(p.grease_ech);
    const auto& lens = p.grease_ech->payload_lengths;
    EXPECT_NE(std::find(lens.begin(), lens.end(), d.ext_lens[i] - 42), lens.end()) << d.ext_lens[i];
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(HelloProfiles, TablesMatchTheCapturedBrowsers) {
  const std::string text = ReadFile(std::string(VELTRANE_TLS_TESTDATA) + "/browser_hellos.tsv");
  ASSERT_FALSE(text.empty());
  int seen = 0;
  for (const auto& line : Split(text, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    auto f = Split(line, '\t');
    SCOPED_TRACE(line.substr(0, 60));
    const Profile* p = hello::FindProfile(f[0]);
    ASSERT_NE(p, nullptr);
    f.erase(f.begin());
    Decoded d = Parse(f);
    ExpectMatches(*p, d, d.sni);
    ++seen;
  }
  EXPECT_EQ(seen, 4);
}

// tshark on the loopback interface for one port, until Stop.
class Capture {
 public:
  explicit Capture(uint16_t port) : file_(dir_.File("hellos.pcap")) {
    proc_.emplace(std::vector<std::string>{"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", file_});
    for (int i = 0; i < 200 && proc_->Running(); ++i) {
      if (proc_->Errors().find("Capturing on") != std::string::npos) {
        // The filter is in place a moment after the banner.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool Ready() const { return ready_; }
  // The hellos, one row of kFields each, in the order sent.
  std::vector<Decoded> Stop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    proc_->Kill(SIGINT);
    proc_->Wait(std::chrono::seconds(10));
    std::vector<std::string> argv = {"tshark",     "-r", file_, "-Y", "tls.handshake.type==1", "-T", "fields",
                                     "-E",         "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"};
    for (const auto& f : kFields) {
      argv.push_back("-e");
      argv.push_back(f);
    }
    auto r = testing::Run(argv);
    std::vector<Decoded> out;
    for (const auto& line : Split(r.out, '\n'))
      if (!line.empty()) out.push_back(Parse(Split(line, '\t')));
    return out;
  }

 private:
  testing::TempDir dir_;
  std::string file_;
  std::optional<testing::Process> proc_;
  bool ready_ = false;
};

struct Peer {
  testing::TempDir dir;
  uint16_t port = testing::FreePort();
  std::optional<testing::Process> proc;
  // openssl s_server or gnutls-serv with an ECDSA certificate for hello.test.
  explicit Peer(bool gnutls) {
    auto leaf = testcerts::Make({"hello.test", {"hello.test"}});
    dir.Write("c.pem", leaf.CertPEM);
    dir.Write("k.pem", leaf.KeyPEM);
    if (gnutls) {
      proc.emplace(std::vector<std::string>{"gnutls-serv", "--port", std::to_string(port), "--x509certfile",
                                            dir.File("c.pem"), "--x509keyfile", dir.File("k.pem"), "--echo"});
    } else {
      proc.emplace(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                            "-cert", dir.File("c.pem"), "-key", dir.File("k.pem"), "-quiet",
                                            "-naccept", "100000"});
    }
  }
};

asio::awaitable<Error> Handshake(uint16_t port, std::string sni, own::hello::Layout layout, ConnectionState* st) {
  auto ex = co_await asio::this_coro::executor;
  const netip::AddrPort to{*netip::IPAddr::Parse("127.0.0.1"), port};
  auto raw = co_await net::DialTCP(ex, to);
  if (!raw) co_return raw.error();
  auto cfg = std::make_shared<Config>();
  cfg->ServerName = std::move(sni);
  cfg->InsecureSkipVerify = true;
  auto c = UClient(*raw, cfg, std::move(layout));
  Error err = co_await c->HandshakeContext(Context::Background());
  if (st) *st = c->State();
  c->Close();
  co_return err;
}

std::string SniOf(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '_', '-');
  return s + ".hello.test";
}

TEST(HelloProfiles, EveryProfileOnTheWireMatchesItsTableAndCompletes) {
  if (!testing::HaveProgram("tshark") || !testing::HaveProgram("openssl")) GTEST_SKIP() << "tshark or openssl missing";
  Peer server(false);
  ASSERT_TRUE(testing::WaitForPort(server.port));
  asio::io_context io;
  std::vector<std::string> names(hello::ProfileNames().begin(), hello::ProfileNames().end());
  names.emplace_back("randomized");
  // Under load the capture can miss a hello sent right after it starts:
  // the profiles it missed are sent again under a new capture.
  std::map<std::string, Profile> sent;
  std::map<std::string, Decoded> seen;
  for (int attempt = 0; attempt < 3 && seen.size() < names.size(); ++attempt) {
    Capture cap(server.port);
    if (!cap.Ready()) GTEST_SKIP() << "tshark cannot capture on lo here";
    for (const auto& name : names) {
      if (seen.count(name)) continue;
      SCOPED_TRACE(name);
      auto [id, ok] = GetFingerprint(name);
      ASSERT_TRUE(ok);
      auto layout = HelloLayout(id);
      ASSERT_TRUE(layout.ok());
      sent.insert_or_assign(name, name == "randomized" ? hello::Randomized(*id.Seed) : *hello::FindProfile(name));
      ConnectionState st;
      Error err = testing::RunCo(io, Handshake(server.port, SniOf(name), std::move(*layout), &st));
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(st.Version, VersionTLS13);
    }
    auto decoded = cap.Stop();
    for (const auto& name : names) {
      if (seen.count(name)) continue;
      auto it = std::find_if(decoded.begin(), decoded.end(), [&](const Decoded& d) { return d.sni == SniOf(name); });
      if (it != decoded.end()) seen.insert_or_assign(name, *it);
    }
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto it = seen.find(name);
    ASSERT_NE(it, seen.end()) << "not captured";
    ExpectMatches(sent.at(name), it->second, SniOf(name));
  }
}

TEST(HelloProfiles, RandomizedCompletesFor200SeedsWithOpenSSLAndGnuTLS) {
  for (bool gnutls : {false, true}) {
    if (!testing::HaveProgram(gnutls ? "gnutls-serv" : "openssl")) continue;
    SCOPED_TRACE(gnutls ? "gnutls-serv" : "openssl s_server");
    Peer server(gnutls);
    ASSERT_TRUE(testing::WaitForPort(server.port));
    asio::io_context io;
    std::mt19937_64 rng(1);
    for (uint64_t seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE(seed);
      Profile p = hello::Randomized(seed);
      ASSERT_EQ(hello::Randomized(seed).suites, p.suites) << "a seed gives one shape";
      ASSERT_FALSE(p.key_shares.empty());
      const uint16_t first = IsGrease(p.key_shares.front()) ? p.key_shares[1] : p.key_shares.front();
      ASSERT_NE(first, CurveP256);
      Error err = testing::RunCo(io, Handshake(server.port, "hello.test", hello::Instantiate(p, rng), nullptr));
      ASSERT_FALSE(err) << err.Message() << " suites " << Hex(p.suites) << " groups " << Hex(p.groups) << " shares "
                        << Hex(p.key_shares) << " sigs " << Hex(p.signature_algorithms) << " versions "
                        << Hex(p.versions) << " exts " << [&] {
                             std::vector<uint16_t> t;
                             for (const auto& e : p.extensions) t.push_back(e.type);
                             return Hex(t);
                           }();
    }
  }
}

TEST(Fingerprints, NamesAndTheRandomChoice) {
  struct Case {
    const char* name;
    bool found;
    const char* client;
    const char* version;
  };
  const Case cases[] = {
      {"chrome", true, "Chrome", "133"},
      {"firefox", true, "Firefox", "120"},
      {"safari", true, "Safari", "16.0"},
      {"ios", true, "iOS", "14"},
      {"android", true, "Android", "11"},
      {"edge", true, "Edge", "85"},
      {"360", true, "360Browser", "7.5"},
      {"qq", true, "QQBrowser", "11.1"},
      {"chrome120", true, "Chrome", "120"},
      {"firefox120", true, "Firefox", "120"},
      {"safari16", true, "Safari", "16.0"},
      {"chrome_psk", true, "Chrome", "100_PSK"},
      {"chrome_psk_shuffle", true, "Chrome", "106"},
      {"chrome_padding_psk_shuffle", true, "Chrome", "114_PSK"},
      {"chrome_pq", true, "Chrome", "115_PQ"},
      {"chrome_pq_psk", true, "Chrome", "115_PQ_PSK"},
      {"randomized", true, "Randomized", "0"},
      {"Chrome", false, "", ""},
      {"none", false, "", ""},
      {"", false, "", ""},
      {"opera", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, found] = GetFingerprint(c.name);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(id.Client, c.client);
    EXPECT_EQ(id.Version, c.version);
  }
  auto [a, fa] = GetFingerprint("random");
  auto [b, fb] = GetFingerprint("random");
  EXPECT_TRUE(fa && fb);
  EXPECT_EQ(a.Name, b.Name);
  int counts[4] = {};
  for (unsigned i = 0; i < 12; ++i) {
    auto n = RandomProfileName(i);
    counts[n == "chrome" ? 0 : n == "safari" ? 1 : n == "ios" ? 2 : 3]++;
  }
  EXPECT_EQ(counts[0], 6);
  EXPECT_EQ(counts[1], 3);
  EXPECT_EQ(counts[2], 2);
  EXPECT_EQ(counts[3], 1);
}

TEST(HelloLayouts, WebSocketAlpnAndRemovedHybridGroup) {
  std::mt19937_64 rng(7);
  auto chrome = hello::Instantiate(*hello::FindProfile("chrome"), rng);
  BuildWebsocketHandshakeState(chrome);
  EXPECT_EQ(chrome.p.alpn, std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(std::count_if(chrome.p.extensions.begin(), chrome.p.extensions.end(),
                          [](const auto& e) { return e.type == hello::kExtALPN; }),
            1);
  BuildRemovedX25519MLKEM768HandshakeState(chrome);
  EXPECT_EQ(std::count(chrome.p.groups.begin(), chrome.p.groups.end(), X25519MLKEM768), 0);
  EXPECT_EQ(std::count(chrome.p.key_shares.begin(), chrome.p.key_shares.end(), X25519MLKEM768), 0);
  EXPECT_EQ(std::count(chrome.p.key_shares.begin(), chrome.p.key_shares.end(), X25519), 1);

  // Without ALPN the extension is added last, before padding.
  Profile bare = *hello::FindProfile("chrome_psk");
  std::erase_if(bare.extensions, [](const auto& e) { return e.type == hello::kExtALPN; });
  auto l = hello::Instantiate(bare, rng);
  BuildWebsocketHandshakeState(l);
  const auto& ex = l.p.extensions;
  ASSERT_GE(ex.size(), 3u);
  EXPECT_EQ(ex[ex.size() - 3].type, hello::kExtALPN);
  EXPECT_EQ(ex[ex.size() - 2].type, hello::kExtPadding);
  EXPECT_EQ(ex.back().type, hello::kExtPreSharedKey);

  // The encoded hello carries exactly "http/1.1".
  std::array<uint8_t, 32> random{}, sid{};
  hello::Inputs in;
  in.random = random;
  in.session_id = sid;
  in.server_name = "a.test";
  in.shares = {{X25519, Bytes(32, 1)}};
  Bytes m = hello::Encode(l, in);
  auto at = hello::FindExtension(m, hello::kExtALPN);
  ASSERT_TRUE(at);
  EXPECT_EQ(Bytes(m.begin() + long(at->first), m.begin() + long(at->first + at->second)),
            (Bytes{0, 9, 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}));
}

}  // namespace
}  // namespace veltrane::tls
