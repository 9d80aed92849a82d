#include "core/component/zerotier/zerotier.h"

#include "core/common/textfmt/textfmt.h"
#include "core/log/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrane::zerotier {

const Error ErrLibraryUnavailable = Error::New("ZeroTier client library is not available in this build");
const Error ErrIdentityCollision = Error::New("ZeroTier identity collision");
const Error ErrNoPrivateKey = Error::New("ZeroTier identity has no private key");

namespace {

// Exactly digits hexadecimal digits.
std::optional<uint64_t> ParseHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

Error Errno(std::string_view what, int e) {
  return Error::Wrap(what, Error(std::error_code(e, std::generic_category())));
}

Result<int> ParsePort(std::string_view text) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535)
    return Error::New("bad port");
  return v;
}

}  // namespace

Result<uint64_t> ParseNetworkID(std::string_view text) {
  auto v = ParseHex(text, 16);
  if (!v) return Error::Format("invalid ZeroTier network ID {}: want 16 hexadecimal digits", textfmt::Quote(text));
  if (*v == 0) return Error::Format("invalid ZeroTier network ID {}: zero", textfmt::Quote(text));
  return *v;
}

Result<uint64_t> ParseNodeAddress(std::string_view text) {
  auto v = ParseHex(text, 10);
  if (!v) return Error::Format("invalid ZeroTier node address {}: want 10 hexadecimal digits", textfmt::Quote(text));
  return *v;
}

std::string FormatNodeAddress(uint64_t address) { return fmt::format("{:010x}", address & kNodeAddressMask); }

Result<Orbit> ParseOrbit(std::string_view world, std::string_view seed) {
  auto w = ParseHex(world, 16);
  if (!w || *w == 0)
    return Error::Format("invalid ZeroTier orbit world {}: want 16 hexadecimal digits", textfmt::Quote(world));
  auto s = ParseNodeAddress(seed);
  if (!s) return Error::Wrap("invalid ZeroTier orbit seed", s.error());
  if (*s == 0) return Error::Format("invalid ZeroTier orbit seed {}: zero", textfmt::Quote(seed));
  return Orbit{*w, *s};
}

Result<FallbackMode> ParseFallbackMode(std::string_view text) {
  if (text.empty() || text == "auto") return FallbackMode::kAuto;
  if (text == "force") return FallbackMode::kForce;
  if (text == "disable") return FallbackMode::kDisable;
  return Error::Format("invalid ZeroTier TCP fallback mode {}; expected auto, force, or disable",
                       textfmt::Quote(text));
}

std::string_view FallbackModeName(FallbackMode m) {
  switch (m) {
    case FallbackMode::kForce:
      return "force";
    case FallbackMode::kDisable:
      return "disable";
    case FallbackMode::kAuto:
      break;
  }
  return "auto";
}

std::string_view PeerRoleName(PeerRole r) {
  switch (r) {
    case PeerRole::kMoon:
      return "moon";
    case PeerRole::kPlanet:
      return "planet";
    case PeerRole::kLeaf:
      break;
  }
  return "leaf";
}

Error CheckWireTransportConfig(const WireTransportConfig& c) {
  if (c.PrimaryPort < 0 || c.PrimaryPort > 65535)
    return Error::Format("ZeroTier primary port must be between 0 and 65535, got {}", c.PrimaryPort);
  if (c.SecondaryPort < -1 || c.SecondaryPort > 65535)
    return Error::Format("ZeroTier secondary port must be between -1 and 65535, got {}", c.SecondaryPort);
  if (c.PrimaryPort != 0 && c.SecondaryPort == c.PrimaryPort)
    return Error::Format("ZeroTier secondary port {} equals the primary port", c.SecondaryPort);
  switch (c.Mode) {
    case FallbackMode::kAuto:
    case FallbackMode::kForce:
    case FallbackMode::kDisable:
      break;
    default:
      return Error::New("invalid ZeroTier TCP fallback mode");
  }
  std::string_view host, port;
  if (!netip::SplitHostPort(c.Relay, host, port) || host.empty() || !ParsePort(port))
    return Error::Format("invalid ZeroTier TCP fallback relay {}: want host:port", textfmt::Quote(c.Relay));
  return {};
}

Error CheckStateName(std::string_view name) {
  if (name.empty()) return Error::New("invalid ZeroTier state object name: empty");
  if (name.front() == '/')
    return Error::Format("invalid ZeroTier state object name {}: absolute", textfmt::Quote(name));
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return Error::Format("invalid ZeroTier state object name {}", textfmt::Quote(name));
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..")
      return Error::Format("invalid ZeroTier state object name {}: bad segment", textfmt::Quote(name));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

StateFS::StateFS(std::string directory, std::string outbound)
    : directory_(std::move(directory)), outbound_(std::move(outbound)) {}

Result<std::string> StateFS::pathOf(std::string_view name) const {
  if (Error e = CheckStateName(name)) return e;
  // "/" is this platform's separator already.
  return (std::filesystem::path(directory_) / std::string(name)).string();
}

Result<std::string> StateFS::Open(std::string_view name) const {
  auto p = pathOf(name);
  if (!p) return p.error();
  int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Errno("open " + *p, errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Errno("read " + *p, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Error StateFS::WriteFile(std::string_view name, std::string_view data, uint32_t mode) const {
  auto write = [&]() -> Error {
    auto p = pathOf(name);
    if (!p) return p.error();
    std::filesystem::path path(*p);
    // Parents one by one, each 0700.
    std::filesystem::path dir;
    for (const auto& part : path.parent_path()) {
      dir /= part;
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + dir.string(), errno);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return Errno("open " + path.string(), errno);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Errno("write " + path.string(), e);
      }
      off += size_t(n);
    }
    if (::close(fd) != 0) return Errno("close " + path.string(), errno);
    return {};
  };
  Error e = write();
  if (e) log::Warnln("[ZeroTier]({}) unable to write state object {}: {}", outbound_, name, e.Message());
  return e;
}

Error StateFS::Remove(std::string_view name) const {
  auto p = pathOf(name);
  if (!p) return p.error();
  if (::unlink(p->c_str()) != 0) return Errno("remove " + *p, errno);
  return {};
}

namespace {

class Shipped final : public Library {
 public:
  Result<Identity> ParseIdentity(std::string_view) override { return ErrLibraryUnavailable; }
  Error ValidateIdentity(const Identity&) override { return ErrLibraryUnavailable; }
  Result<Planet> ParsePlanet(std::span<const uint8_t>) override { return ErrLibraryUnavailable; }
  Result<WireTransportPtr> NewWireTransport(const WireTransportConfig&) override { return ErrLibraryUnavailable; }
  Result<NodePtr> NewNode(NodeSettings) override { return ErrLibraryUnavailable; }
  IPLinkPtr NewIPLink(uint64_t, NodePtr, Clock) override { return nullptr; }
  Result<std::string> LoginAddress(const AuthInfo&) override { return ErrLibraryUnavailable; }
  Error RetireIdentity(StateFS&) override { return ErrLibraryUnavailable; }
};

}  // namespace

LibraryPtr ShippedLibrary() {
  static const LibraryPtr lib = std::make_shared<Shipped>();
  return lib;
}

}  // namespace veltrane::zerotier
