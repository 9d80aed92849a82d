// AmneziaWG's disguise of WireGuard's messages (docs/architecture.md,
// "WireGuard and AmneziaWG"): junk datagrams before each initiation,
// special packets from templates, random padding before each message kind
// and the message type word replaced by a configured value (or one drawn
// from a range). The random source is the caller's, so fixed inputs give
// fixed output.
#pragma once

#include "core/common/errors/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::wireguard {

enum class Generation { kPlain, kAmneziaCurrent, kAmneziaEarlier };

// Fills its argument with random bytes.
using RandomSource = std::function<void(std::span<uint8_t>)>;
RandomSource SystemRandom();

struct HeaderRange {
  uint32_t lo = 0, hi = 0;
  bool Contains(uint32_t v) const { return v >= lo && v <= hi; }
};

// One template: "<b 0xHEX>", "<c>" (counter, 4 bytes big-endian), "<t>"
// (Unix time, 4 bytes big-endian), "<r N>" (random bytes), "<rc N>"
// (random letters), "<rd N>" (random digits), in any sequence.
class PacketTemplate {
 public:
  static Result<PacketTemplate> Parse(std::string_view text);
  std::vector<uint8_t> Expand(uint32_t counter, uint32_t now, const RandomSource& rnd) const;
  bool Empty() const { return parts_.empty(); }

 private:
  struct Part {
    enum Kind { kBytes, kCounter, kTime, kRandom, kLetters, kDigits } kind;
    std::vector<uint8_t> bytes;
    size_t n = 0;
  };
  std::vector<Part> parts_;
};

// The settings of one device (what the configuration text set).
struct AmneziaConfig {
  int jc = 0, jmin = 0, jmax = 0;
  std::array<int, 4> s{};                        // padding before initiation, response, cookie reply, transport
  std::array<std::optional<HeaderRange>, 4> h{};  // type words; unset: 1 to 4
  std::array<PacketTemplate, 5> i{};
  std::array<PacketTemplate, 3> j{};
  int64_t itime = 0;  // seconds between two rounds of special packets; 0: every initiation

  bool Active() const;
  // jmin <= jmax, sizes within a datagram, the four type ranges apart.
  Error Validate() const;
  HeaderRange Header(int kind) const { return h[size_t(kind)] ? *h[size_t(kind)] : HeaderRange{uint32_t(kind + 1), uint32_t(kind + 1)}; }
};

// Kind of a WireGuard message by its standard size: 0 initiation, 1
// response, 2 cookie reply, 3 transport.
int KindOf(uint32_t type);

// The disguised form of msg (a standard message of the given kind): the
// type word drawn first, then the padding.
std::vector<uint8_t> Encapsulate(const AmneziaConfig& c, int kind, std::span<const uint8_t> msg,
                                 const RandomSource& rnd);
// The same in place: the message sits at offset pad = c.s[kind] of buf,
// the padding is written before it. Returns the whole datagram.
std::span<uint8_t> EncapsulateInPlace(const AmneziaConfig& c, int kind, std::span<uint8_t> buf, size_t msgLen,
                                      const RandomSource& rnd);
// A received datagram back to a standard message (a view into it, the
// type word restored), or nothing when it is none of the four.
std::optional<std::span<uint8_t>> Decapsulate(const AmneziaConfig& c, std::span<uint8_t> datagram);

// The junk datagrams before an initiation.
std::vector<std::vector<uint8_t>> Junk(const AmneziaConfig& c, const RandomSource& rnd);

// A header value within r.
uint32_t DrawHeader(const HeaderRange& r, const RandomSource& rnd);
// "N" or "N-M".
std::optional<HeaderRange> ParseHeaderRange(std::string_view text);

}  // namespace veltrane::transport::wireguard
