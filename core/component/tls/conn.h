// The plain TLS stream connection: OpenSSL over memory BIOs inside our own
// connection type. Reads stay cancel-safe: ciphertext is read from the raw
// connection (itself cancel-safe) into a buffer of ours and handed to the
// library one whole record at a time, so a cancelled or timed-out read
// loses neither ciphertext nor plaintext. Deadlines and addresses are the
// raw connection's.
#pragma once

#include "core/common/buf/buf.h"
#include "core/common/contextutils/context.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/config.h"
#include "core/component/tls/tlsconn.h"

#include <atomic>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct ssl_st;
struct bio_st;
struct x509_store_ctx_st;

namespace veltrane::tls {

// Codes of the TLS layer; failures the library reports come as codes of
// OpenSSLCategory(), whose text is "tls: <reason>".
enum class TlsErrc {
  shutdown = 1,       // "tls: protocol is shutdown": a write after CloseWrite
  early_close_write,  // "tls: CloseWrite called before handshake complete"
  handshake_failed,   // "tls: handshake failed": a read or write after a failed handshake
  internal,           // "tls: internal error": the library failed without saying why
  bad_record_mac,     // "tls: bad record MAC": a record that does not verify
  record_overflow,    // "tls: oversized record received"
  unexpected_message, // "tls: unexpected message"
  alert,              // "tls: received a fatal alert"
};
const std::error_category& TlsCategory() noexcept;
const std::error_category& OpenSSLCategory() noexcept;
std::error_code make_error_code(TlsErrc e) noexcept;

class Conn : public TLSConn {
 public:
  // Connections whose handshake has not run yet. The configuration must not
  // change while the connection uses it.
  static std::shared_ptr<Conn> Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
  static std::shared_ptr<Conn> Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the handshake once; later calls, and Read and Write, which run it
  // when nobody did, get its result. When ctx ends first the raw connection
  // is closed and the result is ctx's error. Verification failures are the
  // failing check's own error.
  asio::awaitable<Error> HandshakeContext(Context::Ptr ctx) override;
  asio::awaitable<Error> Handshake() { return HandshakeContext(Context::Background()); }
  bool HandshakeComplete() const override { return hs_complete_.load(std::memory_order_acquire); }
  // Filled once the handshake has completed.
  ConnectionState State() const override;
  bool IsClient() const { return client_; }
  // RFC 5705 / RFC 8446 7.5 keying material, once the handshake has completed.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;

  // Ciphertext received from the raw connection that no record has consumed
  // yet (a record still arriving, or records behind the one being read).
  std::span<const uint8_t> RawInput() const override { return in_.Bytes().subspan(fed_); }
  // Plaintext already decrypted and not yet read.
  size_t Buffered() const override;
  // Takes up to b.size() bytes of that plaintext without any I/O.
  size_t ReadBuffered(std::span<uint8_t> b) override;
  // Ciphertext made and not yet written to the raw connection.
  std::span<const uint8_t> PendingOutput() const { return out_.Bytes(); }

  asio::any_io_executor GetExecutor() const override { return raw_->GetExecutor(); }
  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override;
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override;
  // Records are sealed straight from the parts; only the bytes of a record
  // that spans parts (a frame header and the start of its payload) are
  // gathered into a record-sized block first.
  asio::awaitable<net::IoResult> WriteV(std::span<const std::span<const uint8_t>> parts) override;
  // Closes the raw connection at once (no close_notify: use CloseWrite).
  std::error_code Close() override;
  // Sends close_notify; reading goes on until the peer ends.
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override;
  net::Address LocalAddr() const override { return raw_->LocalAddr(); }
  net::Address RemoteAddr() const override { return raw_->RemoteAddr(); }
  void SetDeadline(net::TimePoint t) override { raw_->SetDeadline(t); }
  void SetReadDeadline(net::TimePoint t) override { raw_->SetReadDeadline(t); }
  void SetWriteDeadline(net::TimePoint t) override { raw_->SetWriteDeadline(t); }
  // The raw connection is both the next link and the connection TLS runs on.
  net::ConnPtr Upstream() const override { return raw_; }
  // Deadlines reach the raw connection, so they hold when it keeps them.
  bool HonoursDeadlines() const override { return raw_->HonoursDeadlines(); }
  net::ConnPtr NetConn() const override { return raw_; }

  // Library callbacks (internal).
  struct Hooks;

 private:
  friend struct Hooks;
  Conn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, bool client);
  Error Setup();
  asio::awaitable<Error> RunHandshake();
  Error AfterHandshake();
  bool VerifyPeer(x509_store_ctx_st* x);
  void FillState();
  // Hands the next whole record of in_ to the library; false when none is complete.
  bool FeedRecord();
  // One read of the raw connection into in_.
  asio::awaitable<std::error_code> FillInput();
  // Whether the library wrote output (into out_) since the last call.
  bool TakeOutput();
  // Encrypts n plaintext bytes (one record at most) into out_, reserving
  // room for left more first when out_ is empty; the count taken.
  size_t Seal(const uint8_t* p, size_t n, size_t left);
  // Sends out_. wait_turn: wait for another sender and until out_ is sent;
  // else return at once when somebody is sending (it sends ours too). more:
  // the write goes on, and a block it sent is kept for its next records.
  asio::awaitable<std::error_code> Flush(bool wait_turn, bool more = false);
  // A write that stops early: its kept block goes.
  net::IoResult Stopped(size_t done, std::error_code ec);
  void FlushInBackground();
  // Lets spare_ go once a round of the executor's work has passed with no
  // write taking it: back-to-back writes keep one block, an idle connection
  // none.
  void ReleaseSpareSoon();
  // The error of a failed library call, preferring our own hooks' errors.
  Error LibraryError();
  std::error_code LibraryCode();
  std::error_code HandshakeCode() const;

  net::ConnPtr raw_;
  std::shared_ptr<const Config> cfg_;
  const bool client_;
  ssl_st* ssl_ = nullptr;

  // Pooled, and given back whenever they run empty, so an idle connection
  // holds neither.
  buf::Buffer in_;   // ciphertext the library has not read
  size_t fed_ = 0;   // the front of in_ the library may read (whole records)
  buf::Buffer out_;  // ciphertext not yet sent
  buf::Buffer spare_;  // a sent block for the next records of a write
  uint64_t spare_taken_ = 0;
  bool spare_posted_ = false;
  bool output_ = false;  // the library wrote to out_ since TakeOutput
  bool flushing_ = false;
  asio::steady_timer flush_done_;  // cancelled when a sender finishes

  enum class Hs { kNone, kRunning, kDone };
  Hs hs_ = Hs::kNone;
  Error hs_err_;
  runtime::AsyncEvent hs_event_;
  std::atomic<bool> hs_complete_{false};
  Error hook_err_;  // set by a failing hook during the handshake
  bool verified_ = false;
  ConnectionState state_;

  std::error_code read_err_;   // sticky: the stream's end or a broken record layer
  std::error_code write_err_;  // sticky
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_notify_sent_{false};
};

using ConnPtr = std::shared_ptr<Conn>;

// A client connection over raw with its handshake run under ctx.
asio::awaitable<Result<ConnPtr>> DialContext(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Config> cfg);
// A server connection over raw with its handshake run under ctx.
asio::awaitable<Result<ConnPtr>> AcceptContext(Context::Ptr ctx, net::ConnPtr raw, std::shared_ptr<const Config> cfg);

}  // namespace veltrane::tls

namespace std {
template <>
struct is_error_code_enum<veltrane::tls::TlsErrc> : true_type {};
}  // namespace std
