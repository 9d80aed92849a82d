// A small rtnetlink client: requests answered by an acknowledgement, and
// dumps, on one NETLINK_ROUTE socket. Used at set-up and teardown only, so
// it blocks.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/netip/netip.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

struct nlmsghdr;

namespace veltrane::tun {

// One netlink message being built: header, fixed part, attributes.
class Message {
 public:
  Message(uint16_t type, uint16_t flags, const void* fixed, size_t fixedLen);
  Message& Attr(uint16_t type, const void* data, size_t len);
  Message& U32(uint16_t type, uint32_t v) { return Attr(type, &v, sizeof v); }
  Message& U8(uint16_t type, uint8_t v) { return Attr(type, &v, sizeof v); }
  Message& Str(uint16_t type, std::string_view s);  // with its NUL
  Message& Addr(uint16_t type, const netip::IPAddr& a) { return Attr(type, a.data(), a.size()); }
  // The same message as a request of another type (an add turned into its delete).
  Message As(uint16_t type, uint16_t flags) const;
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  uint16_t Type() const;
  // A message as it stands, or a received one sent back as another request.
  static Message Raw(std::vector<uint8_t> bytes);
  static Message Raw(const nlmsghdr* h, uint16_t type, uint16_t flags);

 private:
  Message() = default;
  nlmsghdr* Header();
  std::vector<uint8_t> buf_;
};

class Netlink {
 public:
  // Opens the socket in the calling thread's network namespace.
  static Result<Netlink> Open();
  Netlink(Netlink&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  // Sends one request and waits for its acknowledgement.
  Error Request(const Message& m);
  // Sends a dump request and calls each for every answer until the end.
  Error Dump(const Message& m, const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  Error Send(const Message& m);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// The attributes of a received message after its fixed part of fixedLen
// bytes: calls each with (type, payload).
void ForEachAttr(const nlmsghdr* h, size_t fixedLen,
                 const std::function<void(uint16_t, std::span<const uint8_t>)>& each);

}  // namespace veltrane::tun
