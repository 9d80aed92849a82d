// The own engine's TLS connection (1.3, or 1.2 where the peer settles on
// it) over a raw stream, either role. Like the
// OpenSSL connection, reads stay cancel-safe: ciphertext is read into a
// buffer of ours and a record is opened only once it is whole.
#pragma once

#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/config.h"
#include "core/component/tls/tls13.h"
#include "core/component/tls/tlsconn.h"

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veltrane::tls::own {

class Conn final : public TLSConn {
 public:
  static std::shared_ptr<Conn> Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg,
                                      HelloOptions opts = {});
  static std::shared_ptr<Conn> Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
  // A server with the camouflage layers' controls of opts.
  static std::shared_ptr<Conn> Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg, HelloOptions opts);
  bool IsClient() const { return client_; }
  // A client whose ECH the server refused (ErrECHRejected): the
  // configuration list the server offered instead, empty when none.
  const std::vector<uint8_t>& ECHRetryConfigs() const { return ech_retry_configs_; }
  ~Conn() override;

  asio::awaitable<Error> HandshakeContext(Context::Ptr ctx) override;
  bool HandshakeComplete() const override { return hs_complete_.load(std::memory_order_acquire); }
  ConnectionState State() const override { return state_; }
  // RFC 8446 7.5 keying material, once a TLS 1.3 handshake has completed.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const {
    return exporter_.Export(label, context, length);
  }
  std::span<const uint8_t> RawInput() const override { return std::span<const uint8_t>(in_).subspan(in_off_); }
  size_t Buffered() const override { return plain_.size() - plain_off_; }
  size_t ReadBuffered(std::span<uint8_t> b) override;

  asio::any_io_executor GetExecutor() const override { return raw_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  std::error_code Close() override;
  bool CanCloseWrite() const override { return true; }
  // Sends close_notify; reading goes on until the peer ends.
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override { return raw_->LocalAddr(); }
  net::Address RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { raw_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { raw_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return raw_; }
  bool HonoursDeadlines() const override { return raw_->HonoursDeadlines(); }
  net::ConnPtr NetConn() const override { return raw_; }

 private:
  Conn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, HelloOptions opts, bool client);
  template <typename Handshake>
  asio::awaitable<Error> Drive(Handshake& hs);
  asio::awaitable<Error> RunHandshake();
  // The whole record at the front of the input: its size, 0 when it is
  // still arriving, or an error for an oversized one.
  Result<size_t> WholeRecord() const;
  asio::awaitable<std::error_code> FillInput();
  // Sends out_; waits for a sender already at it.
  asio::awaitable<std::error_code> Flush();
  // One application-phase record; sets read_err_ on a fault or the end.
  void OnAppRecord(std::span<uint8_t> record);
  void Compact();

  net::ConnPtr raw_;
  std::shared_ptr<const Config> cfg_;
  HelloOptions opts_;
  const bool client_;
  std::unique_ptr<RecordProtection> read_, write_;

  std::vector<uint8_t> in_;
  size_t in_off_ = 0;
  std::vector<uint8_t> plain_;
  size_t plain_off_ = 0;
  std::vector<uint8_t> post_hs_;  // post-handshake messages still arriving
  std::vector<uint8_t> out_;
  bool flushing_ = false;
  asio::steady_timer flush_done_;
  bool key_update_due_ = false;  // the peer asked for our KeyUpdate

  enum class Hs { kNone, kRunning, kDone };
  Hs hs_ = Hs::kNone;
  Error hs_err_;
  runtime::AsyncEvent hs_event_;
  std::atomic<bool> hs_complete_{false};
  ConnectionState state_;
  Exporter exporter_;
  std::vector<uint8_t> ech_retry_configs_;

  std::error_code read_err_;
  std::error_code write_err_;
  std::atomic<bool> closed_{false};
  bool close_notify_sent_ = false;

  // ---- Alerts ----
  asio::awaitable<void> SendFatalAlert();
  bool fatal_alert_sent_ = false;

  // ---- Certificate compression ----
 public:
  // The algorithm (RFC 8879) the peer's certificate came compressed with
  // (client) or ours went with (server); 0 for none.
  uint16_t CertCompression() const { return cert_compression_; }

 private:
  uint16_t cert_compression_ = 0;

  // ---- TLS 1.2 ----
  void OnHandshake12();
  bool refuse_renegotiation_ = false;

  // ---- Resumption ----
  // A client's session that the server's tickets complete, for the cache.
  std::shared_ptr<ClientSessionState> session_tmpl_;
};

// A connection over raw with its handshake run under ctx.
asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(Context::Ptr ctx, net::ConnPtr raw,
                                                                 std::shared_ptr<const Config> cfg,
                                                                 HelloOptions opts = {});

asio::awaitable<Result<std::shared_ptr<Conn>>> AcceptContext(Context::Ptr ctx, net::ConnPtr raw,
                                                             std::shared_ptr<const Config> cfg);

}  // namespace veltrane::tls::own
