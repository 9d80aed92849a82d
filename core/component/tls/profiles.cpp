// The browser ClientHello tables. "chrome" and "firefox" were read off
// hellos of Debian's chromium 156 and firefox-esr 153 captured on loopback;
// the others follow what those browsers are known to have sent in the
// versions the names stand for.
#include "core/component/tls/hello.h"

#include <array>
#include <map>

namespace veltrane::tls::own::hello {
namespace {

constexpr uint16_t G = kGrease;
constexpr uint16_t kMLKEM = 0x11EC, kX25519 = 29, kP256 = 23, kP384 = 24, kP521 = 25;

Extension E(uint16_t type, Bytes body = {}) { return Extension{type, std::move(body)}; }
const Bytes kStatus = {1, 0, 0, 0, 0};  // OCSP, no responder ids, no extensions
const Bytes kReneg = {0};

// Chromium's root store trust anchor ids, as chromium 156 sent them.
const Bytes kChromeTrustAnchors = {
    0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05, 0x82, 0xdf, 0x13, 0x02,
    0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x12,
    0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
    0x01, 0x07, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01,
    0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0b,
    0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08,
    0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04, 0xd6,
    0x79, 0x09, 0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79, 0x09, 0x05, 0x04, 0xd6, 0x79, 0x09, 0x06, 0x04,
    0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09, 0x08, 0x04, 0xd6, 0x79, 0x09, 0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b,
    0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09, 0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};

const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};

// Chromium from 83 to 114: the extension set before ECH and ML-KEM.
Profile ChromeBase(std::string version, bool alps, Order order, bool psk) {
  Profile p;
  p.client = "Chrome";
  p.version = std::move(version);
  p.suites = kChromeSuites;
  p.extensions = {E(kGreaseExt1),         E(kExtServerName),       E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo, kReneg), E(kExtSupportedGroups), E(kExtECPointFormats),
                  E(kExtSessionTicket),   E(kExtALPN),             E(kExtStatusRequest, kStatus),
                  E(kExtSignatureAlgorithms), E(kExtSCT),          E(kExtKeyShare),
                  E(kExtPSKModes),        E(kExtSupportedVersions), E(kExtCompressCertificate)};
  if (alps) p.extensions.push_back(E(kExtApplicationSettingsOld));
  p.extensions.push_back(E(kGreaseExt2));
  p.extensions.push_back(E(kExtPadding));
  if (psk) p.extensions.push_back(E(kExtPreSharedKey));
  p.order = order;
  p.groups = {G, kX25519, kP256, kP384};
  p.key_shares = {G, kX25519};
  p.signature_algorithms = kChromeSigs;
  p.versions = {G, 0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  if (alps) p.application_settings = {"h2"};
  p.cert_compression = {2};
  p.psk_modes = {1};
  p.padding = Padding::kBoring;
  p.psk = psk;
  return p;
}

// Chromium 156 as captured: ML-KEM first, GREASE signature algorithm and
// ML-DSA schemes, trust anchor ids, the new ALPS code point, fake ECH.
Profile Chrome() {
  Profile p;
  p.client = "Chrome";
  p.version = "133";
  p.suites = kChromeSuites;
  p.extensions = {E(kGreaseExt1),
                  E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo, kReneg),
                  E(kExtCompressCertificate),
                  E(kExtSCT),
                  E(kExtALPN),
                  E(kExtStatusRequest, kStatus),
                  E(kExtSupportedGroups),
                  E(kExtECPointFormats),
                  E(kExtSignatureAlgorithms),
                  E(kExtSupportedVersions),
                  E(kExtSessionTicket),
                  E(kExtKeyShare),
                  E(kExtTrustAnchors, kChromeTrustAnchors),
                  E(kExtServerName),
                  E(kExtEncryptedClientHello),
                  E(kExtPSKModes),
                  E(kExtApplicationSettings),
                  E(kGreaseExt2),
                  E(kExtPadding)};
  p.order = Order::kShuffle;
  p.groups = {G, kMLKEM, kX25519, kP256, kP384};
  p.key_shares = {G, kMLKEM, kX25519};
  p.signature_algorithms = {G, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  p.versions = {G, 0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.application_settings = {"h2"};
  p.cert_compression = {2};
  p.psk_modes = {1};
  p.padding = Padding::kBoring;
  p.grease_ech = GreaseECH{1, 1, {144, 176, 208, 240}};
  return p;
}

// Chromium 115 to 131 (Kyber era): fake ECH, ALPS, shuffled. The hybrid
// group is sent as X25519MLKEM768, the standard form of its key share.
Profile ChromePQ(std::string version, bool pq, bool psk) {
  Profile p = ChromeBase(std::move(version), true, Order::kShuffle, psk);
  auto at = std::find_if(p.extensions.begin(), p.extensions.end(),
                         [](const Extension& e) { return e.type == kGreaseExt2; });
  p.extensions.insert(at, E(kExtEncryptedClientHello));
  p.grease_ech = GreaseECH{1, 1, {144, 176, 208, 240}};
  if (pq) {
    p.groups = {G, kMLKEM, kX25519, kP256, kP384};
    p.key_shares = {G, kMLKEM, kX25519};
  }
  return p;
}

// firefox-esr 153 as captured: fixed order, no GREASE, three key shares,
// fake ECH with ChaCha20-Poly1305.
Profile Firefox() {
  Profile p;
  p.client = "Firefox";
  p.version = "120";
  p.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
              0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {E(kExtServerName),        E(kExtExtendedMasterSecret), E(kExtRenegotiationInfo, kReneg),
                  E(kExtSupportedGroups),   E(kExtECPointFormats),       E(kExtSessionTicket),
                  E(kExtALPN),              E(kExtStatusRequest, kStatus), E(kExtDelegatedCredentials),
                  E(kExtSCT),               E(kExtKeyShare),             E(kExtSupportedVersions),
                  E(kExtSignatureAlgorithms), E(kExtPSKModes),           E(kExtRecordSizeLimit),
                  E(kExtCompressCertificate), E(kExtEncryptedClientHello)};
  p.groups = {kMLKEM, kX25519, kP256, kP384, kP521, 0x0100, 0x0101};
  p.key_shares = {kMLKEM, kX25519, kP256};
  p.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  p.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  p.versions = {0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.cert_compression = {1, 2, 3};
  p.record_size_limit = 0x4001;
  p.psk_modes = {1};
  p.grease_ech = GreaseECH{1, 3, {239}};
  return p;
}

// Firefox 120: no hybrid group and no certificate compression yet.
Profile Firefox120() {
  Profile p = Firefox();
  p.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
              0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::erase_if(p.extensions, [](const Extension& e) { return e.type == kExtCompressCertificate || e.type == kExtSCT; });
  p.groups = {kX25519, kP256, kP384, kP521, 0x0100, 0x0101};
  p.key_shares = {kX25519, kP256};
  p.cert_compression.clear();
  p.grease_ech = GreaseECH{1, 1, {223}};
  return p;
}

// Safari 16 on macOS: GREASE, fixed order, legacy suites, a doubled
// RSA-PSS entry, zlib certificate compression.
Profile Safari(std::string client, std::string version, bool compress) {
  Profile p;
  p.client = std::move(client);
  p.version = std::move(version);
  p.suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
              0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  p.extensions = {E(kGreaseExt1),         E(kExtServerName),       E(kExtExtendedMasterSecret),
                  E(kExtRenegotiationInfo, kReneg), E(kExtSupportedGroups), E(kExtECPointFormats),
                  E(kExtALPN),            E(kExtStatusRequest, kStatus), E(kExtSignatureAlgorithms),
                  E(kExtSCT),             E(kExtKeyShare),         E(kExtPSKModes),
                  E(kExtSupportedVersions)};
  if (compress) p.extensions.push_back(E(kExtCompressCertificate));
  p.extensions.push_back(E(kGreaseExt2));
  p.extensions.push_back(E(kExtPadding));
  p.groups = {G, kX25519, kP256, kP384, kP521};
  p.key_shares = {G, kX25519};
  p.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  p.alpn = {"h2", "http/1.1"};
  p.cert_compression = {1};
  p.psk_modes = {1};
  p.padding = Padding::kBoring;
  return p;
}

// iOS 14: Safari's shape before certificate compression, with the CBC-SHA2 suites.
Profile IOS() {
  Profile p = Safari("iOS", "14", false);
  p.suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8,
              0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c,
              0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  return p;
}

// Android 11's platform stack (OkHttp over Conscrypt): no GREASE, no
// shuffle, padding.
Profile Android() {
  Profile p;
  p.client = "Android";
  p.version = "11";
  p.suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
              0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  p.extensions = {E(kExtServerName),      E(kExtExtendedMasterSecret), E(kExtRenegotiationInfo, kReneg),
                  E(kExtSupportedGroups), E(kExtECPointFormats),       E(kExtSessionTicket),
                  E(kExtALPN),            E(kExtStatusRequest, kStatus), E(kExtSignatureAlgorithms),
                  E(kExtKeyShare),        E(kExtPSKModes),             E(kExtSupportedVersions),
                  E(kExtPadding)};
  p.groups = {kX25519, kP256, kP384};
  p.key_shares = {kX25519};
  p.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  p.versions = {0x0304, 0x0303};
  p.alpn = {"h2", "http/1.1"};
  p.psk_modes = {1};
  p.padding = Padding::kBoring;
  return p;
}

// Chromium-based browsers of their time: 360 on Chromium 86 (no ALPS),
// QQ on Chromium 94 (ALPS, no shuffle).
Profile Chromium(std::string client, std::string version, bool alps) {
  Profile p = ChromeBase(std::move(version), alps, Order::kFixed, false);
  p.client = std::move(client);
  return p;
}

struct Entry {
  std::string_view name;
  Profile profile;
};

const std::vector<Entry>& Table() {
  static const std::vector<Entry> t = {
      {"chrome", Chrome()},
      {"firefox", Firefox()},
      {"safari", Safari("Safari", "16.0", true)},
      {"ios", IOS()},
      {"android", Android()},
      {"edge", Chromium("Edge", "85", false)},
      {"360", Chromium("360Browser", "7.5", false)},
      {"qq", Chromium("QQBrowser", "11.1", true)},
      {"chrome120", ChromePQ("120", false, false)},
      {"firefox120", Firefox120()},
      {"safari16", Safari("Safari", "16.0", true)},
      {"chrome_psk", ChromeBase("100_PSK", true, Order::kFixed, true)},
      {"chrome_psk_shuffle", ChromeBase("106", true, Order::kShuffle, true)},
      {"chrome_padding_psk_shuffle", ChromeBase("114_PSK", true, Order::kShuffle, true)},
      {"chrome_pq", ChromePQ("115_PQ", true, false)},
      {"chrome_pq_psk", ChromePQ("115_PQ_PSK", true, true)},
  };
  return t;
}

}  // namespace

const Profile* FindProfile(std::string_view name) {
  for (const auto& e : Table())
    if (e.name == name) return &e.profile;
  return nullptr;
}

std::span<const std::string_view> ProfileNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& e : Table()) v.push_back(e.name);
    return v;
  }();
  return names;
}

}  // namespace veltrane::tls::own::hello
