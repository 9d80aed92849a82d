#include "core/component/tls/hello.h"

#include "core/component/tls/handshake_io.h"

#include "core/common/netip/netip.h"

#include <openssl/rand.h>

#include <algorithm>

namespace veltrane::tls::own::hello {
namespace {

using namespace wire;

uint16_t GreaseValue(uint8_t r) {
  uint16_t v = uint16_t((r & 0xf0) | 0x0a);
  return uint16_t(v << 8 | v);
}

void Resolve(std::vector<uint16_t>& v, uint16_t g) {
  for (auto& x : v)
    if (x == kGrease) x = g;
}

bool Movable(uint16_t type) {
  return !IsGrease(type) && type != kExtPadding && type != kExtPreSharedKey;
}

}  // namespace

bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

bool Profile::Has(uint16_t type) const {
  return std::any_of(extensions.begin(), extensions.end(), [type](const Extension& e) { return e.type == type; });
}

Layout Instantiate(const Profile& profile, std::mt19937_64& rng) {
  Layout l;
  l.p = profile;
  Profile& p = l.p;
  std::uniform_int_distribution<int> byte(0, 255);
  const uint16_t g_suite = GreaseValue(uint8_t(byte(rng)));
  const uint16_t g_group = GreaseValue(uint8_t(byte(rng)));
  const uint16_t g_sig = GreaseValue(uint8_t(byte(rng)));
  const uint16_t g_version = GreaseValue(uint8_t(byte(rng)));
  const uint16_t g_ext1 = GreaseValue(uint8_t(byte(rng)));
  uint16_t g_ext2 = GreaseValue(uint8_t(byte(rng)));
  if (g_ext2 == g_ext1) g_ext2 ^= 0x1010;  // two extensions of one type are refused
  Resolve(p.suites, g_suite);
  Resolve(p.groups, g_group);
  Resolve(p.key_shares, g_group);
  Resolve(p.signature_algorithms, g_sig);
  Resolve(p.versions, g_version);
  for (auto& e : p.extensions) {
    if (e.type == kGreaseExt1) {
      e.type = g_ext1;
      e.body.clear();
    } else if (e.type == kGreaseExt2) {
      e.type = g_ext2;
      e.body = {0};
    }
  }
  if (p.order == Order::kShuffle) {
    std::vector<size_t> slots;
    for (size_t i = 0; i < p.extensions.size(); ++i)
      if (Movable(p.extensions[i].type)) slots.push_back(i);
    std::vector<Extension> moved;
    for (size_t i : slots) moved.push_back(p.extensions[i]);
    std::shuffle(moved.begin(), moved.end(), rng);
    for (size_t k = 0; k < slots.size(); ++k) p.extensions[slots[k]] = std::move(moved[k]);
    p.order = Order::kFixed;
  }
  if (p.grease_ech && p.Has(kExtEncryptedClientHello)) {
    const auto& g = *p.grease_ech;
    size_t payload = g.payload_lengths.empty()
                         ? 144
                         : g.payload_lengths[std::uniform_int_distribution<size_t>(0, g.payload_lengths.size() - 1)(rng)];
    Bytes& b = l.grease_ech_body;
    Put8(b, 0);  // outer
    Put16(b, g.kdf);
    Put16(b, g.aead);
    Put8(b, byte(rng));  // config id
    Bytes enc(32), pl(payload);
    RAND_bytes(enc.data(), int(enc.size()));
    RAND_bytes(pl.data(), int(pl.size()));
    Put16(b, enc.size());
    PutBytes(b, enc);
    Put16(b, pl.size());
    PutBytes(b, pl);
  }
  return l;
}

void OnlyHTTP11(Layout& l) {
  l.p.alpn = {"http/1.1"};
  if (!l.p.Has(kExtALPN)) {
    // Last, but before padding and pre_shared_key, which must stay at the end.
    auto it = std::find_if(l.p.extensions.begin(), l.p.extensions.end(), [](const Extension& e) {
      return e.type == kExtPadding || e.type == kExtPreSharedKey;
    });
    l.p.extensions.insert(it, Extension{kExtALPN, {}});
  }
}

void RemoveGroup(Layout& l, uint16_t group) {
  std::erase(l.p.groups, group);
  std::erase(l.p.key_shares, group);
}

namespace {

// The extensions block; padding_len < 0 leaves padding out.
Bytes Extensions(const Layout& l, const Inputs& in, int padding_len) {
  const Profile& p = l.p;
  Bytes e;
  auto ext = [&e](uint16_t type, auto fill) {
    Put16(e, type);
    Prefixed(e, 2, fill);
  };
  bool ech_done = false;
  for (const auto& x : p.extensions) {
    switch (x.type) {
      case kExtServerName:
        if (in.server_name.empty() || netip::IPAddr::Parse(in.server_name)) break;
        ext(x.type, [&](Bytes& b) {
          Prefixed(b, 2, [&](Bytes& l2) {
            Put8(l2, 0);
            Prefixed(l2, 2, [&](Bytes& n) { PutBytes(n, in.server_name); });
          });
        });
        break;
      case kExtSupportedGroups: ext(x.type, [&](Bytes& b) { PutU16List(b, 2, p.groups); }); break;
      case kExtECPointFormats:
        ext(x.type, [&](Bytes& b) { Prefixed(b, 1, [&](Bytes& l2) { PutBytes(l2, p.point_formats); }); });
        break;
      case kExtSignatureAlgorithms: ext(x.type, [&](Bytes& b) { PutU16List(b, 2, p.signature_algorithms); }); break;
      case kExtDelegatedCredentials: ext(x.type, [&](Bytes& b) { PutU16List(b, 2, p.delegated_credentials); }); break;
      case kExtALPN:
        if (p.alpn.empty()) break;
        ext(x.type, [&](Bytes& b) { PutProtocols(b, p.alpn); });
        break;
      case kExtApplicationSettingsOld:
      case kExtApplicationSettings: ext(x.type, [&](Bytes& b) { PutProtocols(b, p.application_settings); }); break;
      case kExtCompressCertificate: ext(x.type, [&](Bytes& b) { PutU16List(b, 1, p.cert_compression); }); break;
      case kExtRecordSizeLimit:
        ext(x.type, [&](Bytes& b) { Put16(b, p.record_size_limit); });
        break;
      case kExtSupportedVersions: ext(x.type, [&](Bytes& b) { PutU16List(b, 1, p.versions); }); break;
      case kExtPSKModes:
        ext(x.type, [&](Bytes& b) { Prefixed(b, 1, [&](Bytes& l2) { PutBytes(l2, p.psk_modes); }); });
        break;
      case kExtKeyShare:
        ext(x.type, [&](Bytes& b) {
          Prefixed(b, 2, [&](Bytes& l2) {
            if (in.retry) {
              // The one group the server asked for.
              for (const auto& share : in.shares) {
                Put16(l2, share.first);
                Prefixed(l2, 2, [&](Bytes& k) { PutBytes(k, share.second); });
              }
              return;
            }
            for (uint16_t g : p.key_shares) {
              if (IsGrease(g)) {
                Put16(l2, g);
                Put16(l2, 1);
                Put8(l2, 0);
                continue;
              }
              for (const auto& share : in.shares)
                if (share.first == g) {
                  Put16(l2, g);
                  Prefixed(l2, 2, [&](Bytes& k) { PutBytes(k, share.second); });
                }
            }
          });
        });
        if (!in.cookie.empty())
          ext(kExtCookie, [&](Bytes& b) { Prefixed(b, 2, [&](Bytes& c) { PutBytes(c, in.cookie); }); });
        break;
      case kExtEncryptedClientHello:
        if (in.ech) {
          ext(x.type, [&](Bytes& b) { PutBytes(b, *in.ech); });
          ech_done = true;
        } else if (!l.grease_ech_body.empty()) {
          ext(x.type, [&](Bytes& b) { PutBytes(b, l.grease_ech_body); });
        }
        break;
      case kExtPadding:
        if (padding_len >= 0) ext(x.type, [&](Bytes& b) { b.resize(b.size() + size_t(padding_len), 0); });
        break;
      case kExtPreSharedKey:
      case kExtCookie:
        break;  // written by the rules below and above
      default:
        ext(x.type, [&](Bytes& b) { PutBytes(b, x.body); });
        break;
    }
  }
  if (in.ech && !ech_done) ext(kExtEncryptedClientHello, [&](Bytes& b) { PutBytes(b, *in.ech); });
  if (in.psk && p.psk) ext(kExtPreSharedKey, [&](Bytes& b) { PutBytes(b, *in.psk); });
  return e;
}

Bytes Message(const Layout& l, const Inputs& in, const Bytes& exts) {
  const Profile& p = l.p;
  Bytes m;
  Put8(m, 1);
  Prefixed(m, 3, [&](Bytes& b) {
    Put16(b, p.legacy_version);
    PutBytes(b, in.random);
    Put8(b, in.session_id.size());
    PutBytes(b, in.session_id);
    PutU16List(b, 2, p.suites);
    Put8(b, 1);
    Put8(b, 0);
    Prefixed(b, 2, [&](Bytes& e) { PutBytes(e, exts); });
  });
  return m;
}

}  // namespace

Bytes Encode(const Layout& l, const Inputs& in) {
  Bytes m = Message(l, in, Extensions(l, in, -1));
  if (l.p.padding == Padding::kBoring && l.p.Has(kExtPadding)) {
    // Some middleboxes hang on hellos of 256 to 511 bytes.
    const size_t len = m.size();
    if (len > 0xff && len < 0x200) {
      size_t pad = 0x200 - len;
      pad = pad >= 4 + 1 ? pad - 4 : 1;
      m = Message(l, in, Extensions(l, in, int(pad)));
    }
  }
  return m;
}

std::optional<std::pair<size_t, size_t>> FindExtension(std::span<const uint8_t> m, uint16_t type) {
  size_t at = 4 + 2 + 32;
  auto need = [&](size_t n) { return at + n <= m.size(); };
  if (!need(1)) return std::nullopt;
  at += 1 + m[at];
  if (!need(2)) return std::nullopt;
  at += 2 + (size_t(m[at]) << 8 | m[at + 1]);
  if (!need(1)) return std::nullopt;
  at += 1 + m[at];
  if (!need(2)) return std::nullopt;
  size_t end = at + 2 + (size_t(m[at]) << 8 | m[at + 1]);
  at += 2;
  if (end > m.size()) return std::nullopt;
  while (at + 4 <= end) {
    uint16_t t = uint16_t(m[at] << 8 | m[at + 1]);
    size_t n = size_t(m[at + 2]) << 8 | m[at + 3];
    if (at + 4 + n > end) return std::nullopt;
    if (t == type) return std::make_pair(at + 4, n);
    at += 4 + n;
  }
  return std::nullopt;
}

Profile Randomized(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto coin = [&rng](double p = 0.5) { return std::bernoulli_distribution(p)(rng); };
  auto subset = [&](std::vector<uint16_t> pool, size_t min) {
    std::shuffle(pool.begin(), pool.end(), rng);
    size_t n = std::uniform_int_distribution<size_t>(min, pool.size())(rng);
    pool.resize(n);
    return pool;
  };
  Profile p;
  p.client = "Randomized";
  p.version = "0";
  const bool grease = coin();
  p.suites = subset({0x1301, 0x1302, 0x1303}, 1);
  for (uint16_t s : subset({0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                            0x0035},
                           0))
    p.suites.push_back(s);
  if (grease) p.suites.insert(p.suites.begin(), kGrease);

  // The first key share is X25519 or the hybrid, never P-256.
  const uint16_t first = coin(0.3) ? uint16_t(0x11EC) : uint16_t(29);
  p.key_shares = {first};
  std::vector<uint16_t> others;
  for (uint16_t g : {uint16_t(29), uint16_t(0x11EC), uint16_t(23), uint16_t(24)})
    if (g != first) others.push_back(g);
  others = subset(others, 0);
  // X25519 and P-256 are always offered: every TLS 1.3 server has one of them.
  for (uint16_t must : {uint16_t(29), uint16_t(23)})
    if (must != first && std::find(others.begin(), others.end(), must) == others.end()) others.push_back(must);
  p.groups = {first};
  p.groups.insert(p.groups.end(), others.begin(), others.end());
  if (first == 0x11EC) {
    // As browsers do: the hybrid share comes with a plain X25519 one.
    p.key_shares.push_back(29);
    std::erase(others, uint16_t(29));
    others.insert(others.begin(), 29);
  } else if (!others.empty() && coin(0.3)) {
    p.key_shares.push_back(others.front());
  }
  if (grease) {
    p.groups.insert(p.groups.begin(), kGrease);
    p.key_shares.insert(p.key_shares.begin(), kGrease);
  }
  // What the usual certificates need (ECDSA P-256, RSA-PSS), then more.
  p.signature_algorithms = {0x0403, 0x0804, 0x0805, 0x0806};
  for (uint16_t s : subset({0x0503, 0x0603, 0x0807, 0x0401, 0x0501, 0x0601}, 0)) p.signature_algorithms.push_back(s);
  std::shuffle(p.signature_algorithms.begin(), p.signature_algorithms.end(), rng);
  p.versions = {0x0304};
  if (coin(0.7)) p.versions.push_back(0x0303);
  if (grease) p.versions.insert(p.versions.begin(), kGrease);
  if (coin()) p.alpn = coin() ? std::vector<std::string>{"h2", "http/1.1"} : std::vector<std::string>{"http/1.1"};
  p.psk_modes = {1};
  p.record_size_limit = 0x4001;
  p.cert_compression = {2};

  std::vector<uint16_t> exts = {kExtServerName, kExtSupportedGroups, kExtSignatureAlgorithms, kExtSupportedVersions,
                                kExtKeyShare};
  for (uint16_t t : {kExtStatusRequest, kExtECPointFormats, kExtSCT, kExtExtendedMasterSecret, kExtSessionTicket,
                     kExtPSKModes, kExtRenegotiationInfo, kExtRecordSizeLimit, kExtCompressCertificate,
                     kExtEncryptedClientHello})
    if (coin()) exts.push_back(t);
  if (!p.alpn.empty()) exts.push_back(kExtALPN);
  std::shuffle(exts.begin(), exts.end(), rng);
  for (uint16_t t : exts) {
    Extension e{t, {}};
    if (t == kExtStatusRequest) e.body = {1, 0, 0, 0, 0};
    if (t == kExtRenegotiationInfo) e.body = {0};
    p.extensions.push_back(std::move(e));
  }
  if (grease) {
    p.extensions.insert(p.extensions.begin(), Extension{kGreaseExt1, {}});
    p.extensions.push_back(Extension{kGreaseExt2, {0}});
  }
  if (coin()) {
    p.extensions.push_back(Extension{kExtPadding, {}});
    p.padding = Padding::kBoring;
  }
  if (p.Has(kExtEncryptedClientHello)) p.grease_ech = GreaseECH{1, 1, {144, 176, 208, 240}};
  return p;
}

}  // namespace veltrane::tls::own::hello
