#include "core/listener/fronts/fronts.h"

#include "core/common/http2/http2.h"
#include "core/common/net/bufconn.h"
#include "core/transport/vmess/protocol/protocol.h"
#include "core/transport/vmess/websocket.h"

#include <algorithm>

namespace veltrane::listener::fronts {

std::vector<std::string> NextProtos(const std::string& wsPath, const std::string& grpcServiceName, bool xhttp) {
  std::vector<std::string> out;
  if (!grpcServiceName.empty()) out.push_back("h2");
  if (!wsPath.empty()) out.push_back("http/1.1");
  if (xhttp) {
    for (const char* p : {"http/1.1", "h2"}) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.insert(out.begin(), p);
    }
  }
  return out;
}

AuthServer TLSRecord(const ServerTLSKeys& keys, const config::RealityConfig& r, std::vector<std::string> nextProtos) {
  AuthServer rec;
  static_cast<ServerTLSKeys&>(rec) = keys;
  rec.RealityConfig = {r.Dest,
                       r.PrivateKey,
                       r.ShortID.value_or(std::vector<std::string>{}),
                       r.ServerNames.value_or(std::vector<std::string>{}),
                       r.MaxTimeDifference,
                       r.Proxy,
                       {r.LimitFallbackUpload.AfterBytes, r.LimitFallbackUpload.BytesPerSec,
                        r.LimitFallbackUpload.BurstBytesPerSec},
                       {r.LimitFallbackDownload.AfterBytes, r.LimitFallbackDownload.BytesPerSec,
                        r.LimitFallbackDownload.BurstBytesPerSec}};
  rec.NextProtos = std::move(nextProtos);
  return rec;
}

asio::awaitable<void> Serve(net::ConnPtr c, std::string wsPath, std::string grpcServiceName,
                            transport::gun::ConnHandler handle) {
  bool h2 = !grpcServiceName.empty();
  auto buffered = net::NewBufferedConn(c);
  if (h2) {
    // The client's first bytes come under the accept deadline.
    auto p = co_await buffered->Peek(4);
    if (p.ec && p.bytes.empty()) {
      c->Close();
      co_return;
    }
    if (!wsPath.empty())
      h2 = !p.ec && p.bytes.size() == 4 && std::string_view(reinterpret_cast<const char*>(p.bytes.data()), 4) == "PRI ";
  }
  if (h2) {
    // The session has its own keep-alive: the accept deadline ends here.
    EndHandshake(*c);
    auto session =
        http2::Session::Server(buffered, {}, transport::gun::NewServerHandler(grpcServiceName, nullptr, handle));
    co_await session->Wait();
    co_return;
  }
  if (wsPath.empty()) {
    c->Close();
    co_return;
  }
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(buffered, wsPath);
  if (!up) {
    c->Close();
    co_return;
  }
  co_await handle(up->conn);
}

net::Address Origin(transport::socks5::AddrView a) {
  net::Address ip = transport::socks5::UDPAddr(a);
  return ip.IsValid() ? ip : net::Address::ParseSocks(transport::socks5::String(a));
}

bool IsPacketAddr(transport::socks5::AddrView a) {
  return !a.empty() && a[0] == transport::socks5::AtypDomainName &&
         std::string_view(reinterpret_cast<const char*>(a.data()) + 2, a[1]) ==
             transport::vmess::protocol::kPacketAddrDomain;
}

}  // namespace veltrane::listener::fronts
