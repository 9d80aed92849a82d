// The ShadowsocksR obfuscation layers, client side: they sit on the socket,
// under the stream cipher, and disguise the first bytes of a connection
// ("plain", "http_simple", "http_post", "random_head",
// "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"). Every Read returns bytes
// or an error: where a layer consumes a head and has nothing to hand out,
// it reads on.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/transport/ssr/tools/tools.h"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::ssr::obfs {

// Per proxy, shared read-only by its connections.
struct Base {
  std::string Host;
  int Port = 0;
  std::vector<uint8_t> Key;
  size_t IVSize = 0;
  std::string Param;
  tools::SourcesPtr Sources = tools::DefaultSources();
};
using BasePtr = std::shared_ptr<const Base>;

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};

// By exact name; "Obfs <name> not supported" otherwise.
Result<Picked> PickObfs(std::string_view name, BasePtr base);

// The registry's rows.
struct ObfsKind {
  struct Factory {
    int overhead = 0;
    std::function<ObfsPtr(BasePtr)> create;
  };
};

// The largest response head http_simple collects before it gives up.
inline constexpr size_t kMaxResponseHead = 32768;

// The 250 User-Agent texts of the HTTP heads.
std::span<const std::string_view> UserAgents();

// The HTTP request of a first write, and how many bytes of data went into
// the URL (the rest follows the head raw).
std::vector<uint8_t> BuildHTTPRequest(const Base& base, bool post, std::span<const uint8_t> data);

// random_head's opening block: N random bytes and the complement of their CRC-32.
std::vector<uint8_t> MakeRandomHead(const tools::Sources& src);

// tls1.2_ticket_auth's pieces, for tests and the test server.
using ClientID = std::array<uint8_t, 32>;
// The 10-byte authenticator: HMAC-SHA1 under key || client id.
std::array<uint8_t, 10> TicketAuth(const Base& base, const ClientID& id, std::span<const uint8_t> msg);
std::vector<uint8_t> MakeClientHello(const Base& base, const ClientID& id);
// ChangeCipherSpec and Finished.
std::vector<uint8_t> MakeClientFinish(const Base& base, const ClientID& id);
// Application-data records of data, cut as after the handshake.
void PackRecords(const tools::Sources& src, std::span<const uint8_t> data, std::vector<uint8_t>& out);
// Checks a server's first flight as the client does.
std::error_code CheckServerFlight(const Base& base, const ClientID& id, std::span<const uint8_t> flight);
// A tls1.2_ticket_auth connection presenting id.
net::ConnPtr NewTLS12TicketConn(net::ConnPtr c, BasePtr base, const ClientID& id);
// The server name of one connection.
std::string TicketHost(const Base& base);

}  // namespace veltrane::transport::ssr::obfs
