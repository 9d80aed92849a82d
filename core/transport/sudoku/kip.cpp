#include "core/transport/sudoku/kip.h"

#include "core/common/crypto/hash.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/utils.h"

namespace veltrane::sudoku {

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}


}  // namespace

const Error& ErrKIPProtocol() {
  static const Error e = Error::New("kip protocol error");
  return e;
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> out;
  out.reserve(72);
  uint64_t ts = static_cast<uint64_t>(Timestamp);
  Put32(out, static_cast<uint32_t>(ts >> 32));
  Put32(out, static_cast<uint32_t>(ts));
  out.insert(out.end(), UserHash.begin(), UserHash.end());
  out.insert(out.end(), Nonce.begin(), Nonce.end());
  out.insert(out.end(), ClientPub.begin(), ClientPub.end());
  Put32(out, Features);
  if (HasTableHint) Put32(out, TableHint);
  return out;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> out(Nonce.begin(), Nonce.end());
  out.insert(out.end(), ServerPub.begin(), ServerPub.end());
  Put32(out, SelectedFeats);
  return out;
}

Result<std::vector<uint8_t>> EncodeKIPFrame(uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > 65535) {
    return Error::WithCause(fmt::format("kip protocol error: payload too large: {}", payload.size()), ErrKIPProtocol());
  }
  std::vector<uint8_t> out = {'k', 'i', 'p', type, static_cast<uint8_t>(payload.size() >> 8),
                              static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

asio::awaitable<Error> WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > 65535) {
    co_return Error::WithCause(fmt::format("kip protocol error: payload too large: {}", payload.size()),
                               ErrKIPProtocol());
  }
  uint8_t hdr[6] = {'k', 'i', 'p', type, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  auto r = co_await w.Write(hdr);
  if (r.ec) co_return Error(r.ec);
  if (!payload.empty()) {
    auto r2 = co_await w.Write(payload);
    if (r2.ec) co_return Error(r2.ec);
  }
  co_return Error{};
}

asio::awaitable<Result<KIPMessage>> ReadKIPMessage(net::Conn& r) {
  uint8_t hdr[6];
  if (auto ec = co_await net::ReadFull(r, hdr)) co_return Error(ec);
  if (hdr[0] != 'k' || hdr[1] != 'i' || hdr[2] != 'p') {
    co_return Error::WithCause("kip protocol error: bad magic", ErrKIPProtocol());
  }
  KIPMessage m;
  m.Type = hdr[3];
  size_t len = static_cast<size_t>(hdr[4]) << 8 | hdr[5];
  if (len > 0) {
    m.Payload.resize(len);
    if (auto ec = co_await net::ReadFull(r, m.Payload)) co_return Error(ec);
  }
  co_return m;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> p) {
  if (p.size() < 68) return Error::WithCause("kip protocol error: client hello too short", ErrKIPProtocol());
  KIPClientHello h;
  h.Timestamp = static_cast<int64_t>(static_cast<uint64_t>(Get32(p.data())) << 32 | Get32(p.data() + 4));
  std::copy(p.begin() + 8, p.begin() + 16, h.UserHash.begin());
  std::copy(p.begin() + 16, p.begin() + 32, h.Nonce.begin());
  std::copy(p.begin() + 32, p.begin() + 64, h.ClientPub.begin());
  h.Features = Get32(p.data() + 64);
  if (p.size() >= 72) {
    h.TableHint = Get32(p.data() + 68);
    h.HasTableHint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> p) {
  if (p.size() != 52) {
    return Error::WithCause(fmt::format("kip protocol error: server hello bad len: {}", p.size()), ErrKIPProtocol());
  }
  KIPServerHello h;
  std::copy(p.begin(), p.begin() + 16, h.Nonce.begin());
  std::copy(p.begin() + 16, p.begin() + 48, h.ServerPub.begin());
  h.SelectedFeats = Get32(p.data() + 48);
  return h;
}

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  std::string_view t = utils::TrimSpace(key);
  if (t.empty()) return out;
  std::vector<uint8_t> raw(t.size() / 2);
  std::vector<uint8_t> d;
  if (t.size() % 2 == 0 && !raw.empty() && !utils::detail::HexDecode(t, raw)) {
    d = crypto::Digest(crypto::Hash::kSHA256, raw);
  } else {
    d = crypto::Digest(crypto::Hash::kSHA256, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  }
  std::copy(d.begin(), d.begin() + 8, out.begin());
  return out;
}

Result<obfs::TablePtr> ResolveClientHelloTable(const obfs::TablePtr& probed, const std::vector<obfs::TablePtr>& candidates,
                                               const KIPClientHello* hello) {
  if (!probed) return Error::New("nil selected table");
  if (!hello || !hello->HasTableHint || hello->TableHint == probed->hint) return probed;
  if (candidates.empty()) return Error::New("no table candidates");
  for (const auto& c : candidates) {
    if (!c || c->hint != hello->TableHint) continue;
    if (c == probed || (c->IsASCII && probed->IsASCII)) return c;
    return Error::Format("table hint {} mismatches probed uplink table", hello->TableHint);
  }
  return Error::Format("unknown table hint: {}", hello->TableHint);
}

}  // namespace veltrane::sudoku
