// A test CA and a "localhost" leaf as QUIC TLS settings, for tests of the
// QUIC protocols. Header-only: callers link veltrane_tls_testcerts.
#pragma once

#include "core/common/quic/quic.h"
#include "core/component/tls/testcerts.h"

#include <string>
#include <vector>

namespace veltrane::testing {

struct QuicPKI {
  tls::testcerts::Issued ca = tls::testcerts::MakeCA("QUIC test CA");
  tls::testcerts::Issued leaf = tls::testcerts::MakeLeaf("localhost", {"localhost", "127.0.0.1"}, &ca);

  quic::TLSSettings Server(std::string alpn = "h3") const {
    quic::TLSSettings s;
    auto der = leaf.Cert.Raw();
    s.certChain.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.keyPEM = leaf.KeyPEM;
    s.alpn.push_back(std::move(alpn));
    return s;
  }
  // Trusts the CA, verifying "localhost".
  quic::TLSSettings Client(std::string alpn = "h3") const {
    quic::TLSSettings s;
    s.serverName = "localhost";
    auto der = ca.Cert.Raw();
    s.rootCAs.push_back(std::vector<uint8_t>(der.begin(), der.end()));
    s.alpn.push_back(std::move(alpn));
    return s;
  }
};

// One per process: making keys is slow.
inline const QuicPKI& QuicCerts() {
  static const QuicPKI p;
  return p;
}

}  // namespace veltrane::testing
