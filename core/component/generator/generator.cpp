#include "core/component/generator/generator.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/common/keytext/sudoku.h"
#include "core/common/keytext/vless.h"
#include "core/common/utils/uuid.h"
#include "core/component/ech/ech.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ostream>

namespace veltrane::generator {

Result<X25519KeyPair> GenX25519PrivateKey() {
  X25519KeyPair kp;
  if (RAND_bytes(kp.Private.data(), static_cast<int>(kp.Private.size())) != 1) {
    return Error::New("read random bytes failed");
  }
  kp.Private[0] &= 0xf8;
  kp.Private[31] = static_cast<uint8_t>((kp.Private[31] & 0x7f) | 0x40);
  kp.Public = crypto::x25519::PublicFromPrivate(kp.Private);
  return kp;
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto fail = [&](const std::string& text) {
    err << text << "\n";
    return 2;
  };
  if (args.empty()) {
    return fail("Using: generate uuid/reality-keypair/wg-keypair/ech-keypair/vless-mlkem768/vless-x25519/sudoku-keypair");
  }
  const std::string& kind = args[0];
  if (kind == "uuid") {
    out << utils::NewUUIDV4().String() << "\n";
  } else if (kind == "reality-keypair" || kind == "wg-keypair") {
    auto kp = GenX25519PrivateKey();
    if (!kp) return fail(kp.error().Message());
    const auto a = kind == "wg-keypair" ? base64::Alphabet::kStd : base64::Alphabet::kURL;
    const auto p = kind == "wg-keypair" ? base64::Padding::kPadded : base64::Padding::kUnpadded;
    out << "PrivateKey: " << base64::Encode(kp->Private, a, p) << "\n";
    out << "PublicKey: " << base64::Encode(kp->Public, a, p) << "\n";
    OPENSSL_cleanse(kp->Private.data(), kp->Private.size());
  } else if (kind == "ech-keypair") {
    if (args.size() < 2) return fail("Using: generate ech-keypair <plain_server_name>");
    auto g = ech::GenECHConfig(args[1]);
    if (!g) return fail(g.error().Message());
    out << "Config: " << g->ConfigList << "\n";
    out << "Key: " << g->KeysPEM << "\n";
  } else if (kind == "vless-x25519" || kind == "vless-mlkem768") {
    const bool x = kind == "vless-x25519";
    const std::string operand = args.size() > 1 ? args[1] : "";
    auto k = x ? vless::encryption::GenX25519(operand) : vless::encryption::GenMLKEM768(operand);
    if (!k) return fail(k.error().Message());
    out << (x ? "PrivateKey: " : "Seed: ") << k->First << "\n";
    out << (x ? "Password: " : "Client: ") << k->Second << "\n";
    out << "Hash32: " << k->Hash32 << "\n";
    const std::string rule(23, '-');
    out << rule << "\n      Lazy-Config      \n" << rule << "\n";
    out << "[Server] decryption: \"mlkem768x25519plus.native.600s." << k->First << "\"\n";
    out << "[Client] encryption: \"mlkem768x25519plus.native.0rtt." << k->Second << "\"\n";
  } else if (kind == "sudoku-keypair") {
    auto k = sudoku::GenKeyPair();
    if (!k) return fail(k.error().Message());
    out << "PrivateKey: " << k->Private << "\n";
    out << "PublicKey: " << k->Public << "\n";
  }
  return 0;
}

}  // namespace veltrane::generator
