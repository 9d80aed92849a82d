#include "core/listener/socks/socks4.h"

#include "core/common/netip/netip.h"

#include <array>

namespace veltrane::listener::socks4 {

const Error ErrVersionMismatched = Error::New("version code mismatched");
const Error ErrCommandNotSupported = Error::New("command not supported");
const Error ErrRequestRejected =
    Error::New("request rejected because the client program and identd report different user-ids");
const Error ErrDataTooLong = Error::New("readUntilNull: data too long");

namespace {

struct FieldResult {
  std::string text;
  Error err;
};

asio::awaitable<FieldResult> readUntilNull(net::Conn& r) {
  FieldResult out;
  uint8_t b = 0;
  for (;;) {
    auto [n, ec] = co_await r.Read(std::span<uint8_t>(&b, 1));
    if (ec) {
      out.err = ec;
      co_return out;
    }
    if (n == 0) continue;
    if (b == 0) co_return out;
    if (out.text.size() >= MaxFieldLen) {
      out.err = ErrDataTooLong;
      co_return out;
    }
    out.text.push_back(static_cast<char>(b));
  }
}

}  // namespace

asio::awaitable<HandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* authenticator) {
  HandshakeResult res;
  std::array<uint8_t, 8> req{};
  if (auto ec = co_await net::ReadFull(rw, req); ec) {
    res.err = ec;
    co_return res;
  }
  if (req[0] != Version) {
    res.err = ErrVersionMismatched;
    co_return res;
  }
  if (req[1] != CmdConnect) {
    res.err = ErrCommandNotSupported;
    co_return res;
  }
  res.command = req[1];
  auto user = co_await readUntilNull(rw);
  if (user.err) {
    res.err = user.err;
    co_return res;
  }
  res.user = std::move(user.text);
  // 0.0.0.x with x > 0 marks a SOCKS4a request: a host name follows.
  std::string host;
  if (req[4] == 0 && req[5] == 0 && req[6] == 0 && req[7] != 0) {
    auto h = co_await readUntilNull(rw);
    if (h.err) {
      res.err = h.err;
      co_return res;
    }
    host = std::move(h.text);
  }
  if (host.empty()) host = netip::IPAddr::V4(req[4], req[5], req[6], req[7]).String();
  const uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  res.addr = netip::JoinHostPort(host, std::to_string(port));

  const bool ok = authenticator == nullptr || authenticator->Verify(res.user, "");
  std::array<uint8_t, 8> reply{0, ok ? RepGranted : RepRejected, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await rw.Write(reply);
  if (!ok) {
    res.err = ErrRequestRejected;
  } else if (w.ec) {
    res.err = w.ec;
  }
  co_return res;
}

}  // namespace veltrane::listener::socks4
