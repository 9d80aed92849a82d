#include "core/transport/zorev/zorev.h"

#include "core/common/convert/url.h"


namespace veltrane::transport::zorev {

Error AppendBundle(std::vector<uint8_t>& body, std::span<const uint8_t> packet) {
  if (packet.size() > 0xFFFF) return NetErrc::short_buffer;
  body.push_back(uint8_t(packet.size() >> 8));
  body.push_back(uint8_t(packet.size()));
  body.insert(body.end(), packet.begin(), packet.end());
  return {};
}

asio::awaitable<Result<std::optional<std::vector<uint8_t>>>> BundleReader::Next() {
  while (haveHead_ < 2) {
    auto r = co_await read_(std::span<uint8_t>(head_ + haveHead_, 2 - haveHead_));
    haveHead_ += r.n;
    if (haveHead_ == 2) break;
    if (r.ec) {
      if (IsEOFCode(r.ec)) {
        if (haveHead_ == 0) co_return std::optional<std::vector<uint8_t>>();
        co_return Error(NetErrc::unexpected_eof);
      }
      co_return Error(r.ec);
    }
  }
  const size_t n = size_t(head_[0]) << 8 | head_[1];
  packet_.resize(n);
  while (havePacket_ < n) {
    auto r = co_await read_(std::span<uint8_t>(packet_).subspan(havePacket_));
    havePacket_ += r.n;
    if (havePacket_ == n) break;
    if (r.ec) co_return Error(IsEOFCode(r.ec) ? make_error_code(NetErrc::unexpected_eof) : r.ec);
  }
  haveHead_ = 0;
  havePacket_ = 0;
  std::vector<uint8_t> out;
  out.swap(packet_);
  co_return std::optional<std::vector<uint8_t>>(std::move(out));
}

Error ForEachBundle(std::span<const uint8_t> body, const std::function<void(std::span<const uint8_t>)>& fn) {
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 2) return NetErrc::unexpected_eof;
    const size_t n = size_t(body[at]) << 8 | body[at + 1];
    at += 2;
    if (body.size() - at < n) return NetErrc::unexpected_eof;
    fn(body.subspan(at, n));
    at += n;
  }
  return {};
}

Result<std::string> NormalizeURL(std::string_view raw) {
  if (raw.empty()) return Error::New("zorev: empty url");
  auto u = convert::ParseURL(raw);
  if (!u) return u.error();
  std::string_view rest = raw;
  if (!u->Scheme.empty()) rest.remove_prefix(u->Scheme.size() + 1);
  const std::string scheme = u->Scheme.empty() ? "https" : u->Scheme;
  if (scheme != "https") return Error::Format("zorev: unsupported url scheme \"{}\"", scheme);
  if (u->Host.empty()) return Error::New("zorev: empty url host");
  return scheme + ":" + std::string(rest);
}

}  // namespace veltrane::transport::zorev
