// The client side of v2ray-plugin: the Shadowsocks stream inside a
// WebSocket connection (or the plain HTTP-upgrade form), optionally in one
// Mux.Cool session. TLS below the WebSocket is the caller's layer.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/sync.h"

#include <map>
#include <string>
#include <vector>

namespace veltrane::transport::v2rayplugin {

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The client's WebSocket stream: binary frames out (masked), data frames in;
// pings are answered, a close frame is the end of the stream. Its reader
// keeps a partly read frame header across a cancelled read.
class WebsocketConn final : public net::WrapperConn {
 public:
  WebsocketConn(net::ConnPtr c, std::vector<uint8_t> readahead);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }

 private:
  asio::awaitable<net::IoResult> rawRead(std::span<uint8_t> b);
  asio::awaitable<std::error_code> writeFrame(uint8_t opcode, std::span<const uint8_t> b);
  std::vector<uint8_t> ahead_;
  size_t aheadOff_ = 0;
  uint8_t hdr_[14] = {};
  size_t hdrHave_ = 0;
  uint64_t remain_ = 0;
  uint8_t opcode_ = 0;
  bool inFrame_ = false;
  bool masked_ = false;
  uint32_t maskKey_ = 0;
  std::vector<uint8_t> control_;  // a control frame's payload as far as it came
  net::AsyncMutex writeMu_;       // data writes and pong answers
  bool closed_ = false;
};

// The HTTP-upgrade form: the stream is raw after the 101 answer. With fast
// open the request goes out with the first write and the answer is read
// before the first read.
class HttpUpgradeConn final : public net::WrapperConn {
 public:
  HttpUpgradeConn(net::ConnPtr c, std::string request, bool sent);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  std::optional<bool> NeedHandshake() const override { return !sent_; }

 private:
  asio::awaitable<std::error_code> readAnswer();
  std::string request_;
  bool sent_;
  bool answered_ = false;
  std::vector<uint8_t> head_, rest_;
  size_t restOff_ = 0;
  net::AsyncMutex mu_;
};

// One Mux.Cool session (id 0, to 127.0.0.1:0 over TCP) on a stream. Writes
// above 65535 bytes go out as several Keep frames; frames passed over lose
// their extra metadata and data; Close sends End and closes within 1 s.
class Mux final : public net::WrapperConn {
 public:
  static constexpr size_t kMaxMetaLen = 512;
  explicit Mux(net::ConnPtr c);
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // The framing sits in Read and Write: buffer passing must go through them.
  asio::awaitable<std::error_code> ReadBuffer(buf::Buffer& b) override { return net::Conn::ReadBuffer(b); }
  asio::awaitable<std::error_code> WriteBuffer(buf::Buffer b) override { return net::Conn::WriteBuffer(std::move(b)); }
  std::error_code Close() override;

 private:
  std::vector<uint8_t> pending_;  // the New frame until the first write
  uint8_t hdr_[8] = {};
  size_t hdrHave_ = 0;
  size_t metaSkip_ = 0;   // extra metadata still to skip
  size_t dataSkip_ = 0;   // data of a passed-over frame still to skip
  size_t remain_ = 0;     // data of the current frame still to hand out
  bool needLen_ = false;  // the frame has data: its length is next
  bool deliver_ = false;
  bool failed_ = false;
};

// "invalid metalen".
extern const Error ErrInvalidMetaLen;

// The upgrade request bytes (for the recorder test).
std::string UpgradeRequest(const Option& o, bool websocket, const std::string& key);

// The WebSocket or HTTP-upgrade client over c (TLS, if any, already on c),
// then Mux.Cool when asked for.
asio::awaitable<Result<net::ConnPtr>> NewV2rayObfs(net::ConnPtr c, const Option& o);

}  // namespace veltrane::transport::v2rayplugin
