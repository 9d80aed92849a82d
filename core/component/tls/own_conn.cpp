#include "core/component/tls/own_conn.h"

#include "core/component/tls/conn.h"
#include "core/component/tls/tls13.h"

#include <openssl/crypto.h>

#include <cstring>

namespace veltrane::tls::own {
namespace {

constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;

}  // namespace

std::shared_ptr<Conn> Conn::Client(net::ConnPtr raw, std::shared_ptr<const Config> cfg,
                                               HelloOptions opts) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cfg), std::move(opts), true));
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cfg), {}, false));
}

std::shared_ptr<Conn> Conn::Server(net::ConnPtr raw, std::shared_ptr<const Config> cfg, HelloOptions opts) {
  return std::shared_ptr<Conn>(new Conn(std::move(raw), std::move(cfg), std::move(opts), false));
}

Conn::Conn(net::ConnPtr raw, std::shared_ptr<const Config> cfg, HelloOptions opts, bool client)
    : raw_(std::move(raw)),
      cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      client_(client),
      flush_done_(raw_->GetExecutor()) {}

Conn::~Conn() = default;

Result<size_t> Conn::WholeRecord() const {
  auto in = RawInput();
  if (in.size() < kRecordHeader) return size_t(0);
  size_t len = size_t(in[3]) << 8 | in[4];
  if (len > kMaxCiphertext) return Error(make_error_code(TlsErrc::record_overflow));
  if (in.size() < kRecordHeader + len) return size_t(0);
  return kRecordHeader + len;
}

void Conn::Compact() {
  if (in_off_ == in_.size()) {
    in_.clear();
    in_off_ = 0;
  } else if (in_off_ > 64 * 1024) {
    in_.erase(in_.begin(), in_.begin() + long(in_off_));
    in_off_ = 0;
  }
}

asio::awaitable<std::error_code> Conn::FillInput() {
  Compact();
  size_t old = in_.size();
  size_t want = kRecordHeader + kMaxCiphertext;
  if (opts_.ExactRecordReads) {
    const size_t have = old - in_off_;
    want = have < kRecordHeader ? kRecordHeader - have
                                : kRecordHeader + (size_t(in_[in_off_ + 3]) << 8 | in_[in_off_ + 4]) - have;
  }
  in_.resize(old + want);
  auto r = co_await raw_->Read(std::span<uint8_t>(in_.data() + old, want));
  in_.resize(old + r.n);
  co_return r.n > 0 ? std::error_code() : r.ec;
}

asio::awaitable<std::error_code> Conn::Flush() {
  while (flushing_) {
    flush_done_.expires_at(asio::steady_timer::time_point::max());
    co_await flush_done_.async_wait(use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::make_error_code(std::errc::operation_canceled);
  }
  if (write_err_) co_return write_err_;
  flushing_ = true;
  std::error_code ec;
  while (!out_.empty() && !ec) {
    std::vector<uint8_t> chunk;
    chunk.swap(out_);
    auto r = co_await raw_->Write(chunk);
    ec = r.ec;
  }
  flushing_ = false;
  flush_done_.cancel();
  if (ec) write_err_ = ec;
  co_return ec;
}

template <typename Handshake>
asio::awaitable<Error> Conn::Drive(Handshake& hs) {
  while (!hs.Done()) {
    auto whole = WholeRecord();
    if (!whole) {
      hs.WriteAlert(kAlertRecordOverflow, out_);
      co_await Flush();
      co_return whole.error();
    }
    if (*whole == 0) {
      auto ec = co_await FillInput();
      if (IsEOFCode(ec)) co_return Error(make_error_code(NetErrc::unexpected_eof));
      if (ec) co_return Error(ec);
      continue;
    }
    std::vector<uint8_t> reply;
    std::span<uint8_t> rec(in_.data() + in_off_, *whole);
    Error err = hs.OnRecord(rec, reply);
    in_off_ += *whole;
    if (err) {
      // The peer learns why, unless the failure is its own alert.
      if (auto alert = hs.AlertFor(err)) {
        hs.WriteAlert(*alert, out_);
        co_await Flush();
      }
      co_return err;
    }
    if (!reply.empty()) {
      out_.insert(out_.end(), reply.begin(), reply.end());
      if (auto ec = co_await Flush()) co_return Error(ec);
    }
  }
  read_ = hs.TakeReader();
  write_ = hs.TakeWriter();
  state_ = hs.State();
  exporter_ = hs.TakeExporter();
  cert_compression_ = hs.CertCompression();
  co_return Error();
}

asio::awaitable<Error> Conn::RunHandshake() {
  if (!client_) {
    ServerHandshake hs(*cfg_, opts_);
    co_return co_await Drive(hs);
  }
  ClientHandshake hs(*cfg_, opts_);
  auto first = hs.Start();
  if (!first) co_return first.error();
  out_ = std::move(*first);
  if (auto ec = co_await Flush()) co_return Error(ec);
  Error err = co_await Drive(hs);
  if (err.Is(ErrECHRejected)) ech_retry_configs_ = hs.RetryConfigs();
  if (!err) session_tmpl_ = hs.SessionTemplate();
  co_return err;
}

asio::awaitable<Error> Conn::HandshakeContext(Context::Ptr ctx) {
  if (hs_ == Hs::kDone) co_return hs_err_;
  if (hs_ == Hs::kRunning) {
    if (auto ec = co_await hs_event_.Wait()) co_return Error(ec);
    co_return hs_err_;
  }
  hs_ = Hs::kRunning;
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  if (!ctx) ctx = Context::Background();
  std::shared_ptr<Context::AfterFuncHandle> stop;
  if (ctx->CanEnd()) stop = ctx->AfterFunc(GetExecutor(), [raw = raw_] { raw->Close(); });
  Error err = co_await RunHandshake();
  if (stop && !stop->Stop()) err = ctx->Err() ? ctx->Err() : ErrCanceled;
  hs_err_ = err;
  hs_ = Hs::kDone;
  hs_complete_.store(!err, std::memory_order_release);
  hs_event_.Set();
  co_return err;
}

size_t Conn::ReadBuffered(std::span<uint8_t> b) {
  size_t n = std::min(b.size(), Buffered());
  std::memcpy(b.data(), plain_.data() + plain_off_, n);
  plain_off_ += n;
  if (plain_off_ == plain_.size()) {
    plain_.clear();
    plain_off_ = 0;
  }
  return n;
}

void Conn::OnAppRecord(std::span<uint8_t> record) {
  uint8_t outer = record[0];
  const bool v12 = state_.Version == VersionTLS12;
  // TLS 1.2 shows each record's type; TLS 1.3 hides it inside.
  if (outer != kRecordApplicationData && !(v12 && (outer == kRecordAlert || outer == kRecordHandshake))) {
    read_err_ = make_error_code(TlsErrc::unexpected_message);
    return;
  }
  uint8_t type = 0;
  size_t len = 0;
  if (!read_->Open(std::span<const uint8_t, kRecordHeader>(record.data(), kRecordHeader), record.subspan(kRecordHeader),
                   type, len)) {
    read_err_ = make_error_code(TlsErrc::bad_record_mac);
    return;
  }
  if (len > kMaxPlaintext) {
    read_err_ = make_error_code(TlsErrc::record_overflow);
    return;
  }
  auto body = record.subspan(kRecordHeader, len);
  switch (type) {
    case kRecordApplicationData:
      plain_.insert(plain_.end(), body.begin(), body.end());
      return;
    case kRecordAlert:
      if (body.size() != 2) {
        read_err_ = make_error_code(TlsErrc::unexpected_message);
      } else if (body[1] == kAlertCloseNotify) {
        read_err_ = make_error_code(NetErrc::eof);
      } else if (v12 && body[0] == 1) {
        // A TLS 1.2 warning (no_renegotiation, ...): reading goes on.
      } else if (body[1] != kAlertUserCanceled) {
        // Reported with its description ("remote error: tls: ...").
        read_err_ = ReceivedAlert(body[1]);
      }
      return;
    case kRecordHandshake:
      post_hs_.insert(post_hs_.end(), body.begin(), body.end());
      if (v12) {
        OnHandshake12();
        return;
      }
      while (post_hs_.size() >= 4) {
        size_t mlen = size_t(post_hs_[1]) << 16 | size_t(post_hs_[2]) << 8 | post_hs_[3];
        if (mlen > 65536) {
          read_err_ = make_error_code(TlsErrc::unexpected_message);
          return;
        }
        if (post_hs_.size() < 4 + mlen) break;
        uint8_t mtype = post_hs_[0];
        if (mtype == kKeyUpdate) {
          // The new key starts with the next record: no message may follow in this one.
          if (mlen != 1 || post_hs_[4] > 1 || post_hs_.size() != 5) {
            read_err_ = make_error_code(TlsErrc::unexpected_message);
            return;
          }
          if (post_hs_[4] == 1) key_update_due_ = true;
          read_->Update();
        } else if (mtype == kNewSessionTicket && client_) {
          if (session_tmpl_ && cfg_->ClientSessionCache) {
            auto now = cfg_->Time ? cfg_->Time() : std::chrono::system_clock::now();
            auto s = SessionFromTicket(*session_tmpl_, std::span<const uint8_t>(post_hs_).subspan(4, mlen), now);
            if (!s) {
              read_err_ = make_error_code(TlsErrc::unexpected_message);
              return;
            }
            if (*s) cfg_->ClientSessionCache->Put(cfg_->ServerName, std::move(*s));
          }
        } else if (mtype != kNewSessionTicket) {
          read_err_ = make_error_code(TlsErrc::unexpected_message);
          return;
        }
        post_hs_.erase(post_hs_.begin(), post_hs_.begin() + long(4 + mlen));
      }
      return;
    default:
      read_err_ = make_error_code(TlsErrc::unexpected_message);
  }
}

asio::awaitable<net::IoResult> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return net::IoResult{};
  if (hs_ != Hs::kDone) co_await HandshakeContext(Context::Background());
  if (hs_ != Hs::kDone) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  if (hs_err_) co_return net::IoResult{0, make_error_code(TlsErrc::handshake_failed)};
  for (;;) {
    if (Buffered() > 0) co_return net::IoResult{ReadBuffered(b), {}};
    if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
    if (read_err_) co_return net::IoResult{0, read_err_};
    auto whole = WholeRecord();
    if (!whole) {
      read_err_ = whole.error().Code();
      co_await SendFatalAlert();
      continue;
    }
    if (*whole > 0) {
      std::span<uint8_t> rec(in_.data() + in_off_, *whole);
      in_off_ += *whole;
      OnAppRecord(rec);
      if (read_err_) co_await SendFatalAlert();
      if (refuse_renegotiation_) {
        // A warning: the connection goes on as it was.
        refuse_renegotiation_ = false;
        if (close_notify_sent_ || write_err_) continue;
        const uint8_t warn[2] = {1, kAlertNoRenegotiation};
        write_->Seal(kRecordAlert, warn, out_);
        co_await Flush();
      }
      continue;
    }
    auto ec = co_await FillInput();
    if (!ec) continue;
    if (IsEOFCode(ec)) {
      read_err_ = make_error_code(RawInput().empty() ? NetErrc::eof : NetErrc::unexpected_eof);
      continue;
    }
    co_return net::IoResult{0, ec};
  }
}

// After a TLS 1.2 handshake: a request to renegotiate is refused; no other
// handshake message may come.
void Conn::OnHandshake12() {
  while (post_hs_.size() >= 4) {
    size_t mlen = size_t(post_hs_[1]) << 16 | size_t(post_hs_[2]) << 8 | post_hs_[3];
    if (mlen > 65536) {
      read_err_ = make_error_code(TlsErrc::unexpected_message);
      return;
    }
    if (post_hs_.size() < 4 + mlen) return;
    const uint8_t mtype = post_hs_[0];
    if (client_ && mtype == 0 && mlen == 0) {
      // HelloRequest: ignored.
    } else if (!client_ && mtype == 1) {
      refuse_renegotiation_ = true;
    } else {
      read_err_ = make_error_code(TlsErrc::unexpected_message);
      return;
    }
    post_hs_.erase(post_hs_.begin(), post_hs_.begin() + long(4 + mlen));
  }
}

// The peer is told why we stop reading: a record that does not open, one
// out of place or oversized.
asio::awaitable<void> Conn::SendFatalAlert() {
  uint8_t alert;
  if (read_err_ == make_error_code(TlsErrc::bad_record_mac)) {
    alert = kAlertBadRecordMAC;
  } else if (read_err_ == make_error_code(TlsErrc::unexpected_message)) {
    alert = kAlertUnexpectedMessage;
  } else if (read_err_ == make_error_code(TlsErrc::record_overflow)) {
    alert = kAlertRecordOverflow;
  } else {
    co_return;
  }
  if (fatal_alert_sent_ || close_notify_sent_ || write_err_ || !write_) co_return;
  fatal_alert_sent_ = true;
  const uint8_t body[2] = {2, alert};
  write_->Seal(kRecordAlert, body, out_);
  co_await Flush();
}

asio::awaitable<net::IoResult> Conn::Write(std::span<const uint8_t> b) {
  if (hs_ != Hs::kDone) co_await HandshakeContext(Context::Background());
  if (hs_ != Hs::kDone) co_return net::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  if (hs_err_) co_return net::IoResult{0, make_error_code(TlsErrc::handshake_failed)};
  if (closed_) co_return net::IoResult{0, make_error_code(NetErrc::closed)};
  if (close_notify_sent_) co_return net::IoResult{0, make_error_code(TlsErrc::shutdown)};
  if (write_err_) co_return net::IoResult{0, write_err_};
  if (key_update_due_) {
    const uint8_t update[] = {kKeyUpdate, 0, 0, 1, 0};
    write_->Seal(kRecordHandshake, update, out_);
    write_->Update();
    key_update_due_ = false;
  }
  for (size_t at = 0; at < b.size(); at += kMaxPlaintext)
    write_->Seal(kRecordApplicationData, b.subspan(at, std::min(kMaxPlaintext, b.size() - at)), out_);
  auto ec = co_await Flush();
  co_return net::IoResult{ec ? 0 : b.size(), ec};
}

std::error_code Conn::Close() {
  closed_ = true;
  return raw_->Close();
}

std::error_code Conn::CloseWrite() {
  if (!HandshakeComplete()) return make_error_code(TlsErrc::early_close_write);
  auto self = std::static_pointer_cast<Conn>(shared_from_this());
  asio::co_spawn(
      GetExecutor(),
      [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
        if (c->close_notify_sent_ || c->closed_) co_return;
        c->close_notify_sent_ = true;
        const uint8_t alert[] = {1, 0};
        c->write_->Seal(kRecordAlert, alert, c->out_);
        co_await c->Flush();
      }(std::move(self)),
      asio::detached);
  return {};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> DialContext(Context::Ptr ctx, net::ConnPtr raw,
                                                                 std::shared_ptr<const Config> cfg,
                                                                 HelloOptions opts) {
  auto c = Conn::Client(std::move(raw), std::move(cfg), std::move(opts));
  if (Error err = co_await c->HandshakeContext(std::move(ctx))) {
    c->Close();
    co_return err;
  }
  co_return c;
}

asio::awaitable<Result<std::shared_ptr<Conn>>> AcceptContext(Context::Ptr ctx, net::ConnPtr raw,
                                                             std::shared_ptr<const Config> cfg) {
  auto c = Conn::Server(std::move(raw), std::move(cfg));
  if (Error err = co_await c->HandshakeContext(std::move(ctx))) {
    c->Close();
    co_return err;
  }
  co_return c;
}

}  // namespace veltrane::tls::own
