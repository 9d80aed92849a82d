#include "core/common/net/deadline/conn.h"

#include "core/common/runtime/runtime.h"

#include <cstring>

namespace veltrane::net::deadline {
namespace {

using detail::DirectToken;
using detail::Path;
using StreamSlot = detail::Emulation<Conn::ReadResult>::Slot;
using PacketSlot = detail::Emulation<Datagram>::Slot;

// Direct reads: the token counts the read as running in the wrapped
// connection until it returns.
asio::awaitable<IoResult> TrackedRead(net::Conn& c, std::span<uint8_t> b, DirectToken tok) {
  co_return co_await c.Read(b);
}

asio::awaitable<std::error_code> TrackedReadBuffer(net::Conn& c, buf::Buffer& b, DirectToken tok) {
  co_return co_await c.ReadBuffer(b);
}

asio::awaitable<PacketResult> TrackedReadFrom(PacketConn& c, std::span<uint8_t> b, DirectToken tok) {
  co_return co_await c.ReadFrom(b);
}

asio::awaitable<Datagram> TrackedWaitReadFrom(PacketConn& c, DirectToken tok) { co_return co_await c.WaitReadFrom(); }

// Background reads run on the wrapped connection's executor and keep it and
// the slot alive until they have delivered.
template <typename Slot, typename R>
void Start(const asio::any_io_executor& ex, asio::awaitable<void> task, std::shared_ptr<Slot> slot, R on_failure) {
  asio::co_spawn(ex, std::move(task), [slot = std::move(slot), r = std::move(on_failure)](std::exception_ptr ep) mutable {
    if (!ep) return;
    runtime::ReportFailure("deadline read", ep);
    slot->Deliver(std::move(r));
  });
}

// Takes as many bytes as the caller asked for.
asio::awaitable<void> BackgroundRead(std::shared_ptr<StreamSlot> slot, ConnPtr c, size_t n) {
  auto b = buf::Buffer::NewSize(n);
  auto r = co_await c->Read(b.FreeBytes());
  if (r.n > 0) b.Extend(r.n);
  slot->Deliver(Conn::ReadResult{std::move(b), r.ec});
}

void StartRead(const ConnPtr& c, size_t n, const std::shared_ptr<StreamSlot>& slot) {
  Start(c->GetExecutor(), BackgroundRead(slot, c, n), slot,
        Conn::ReadResult{{}, make_error_code(std::errc::io_error)});
}

asio::awaitable<void> BackgroundReadFrom(std::shared_ptr<PacketSlot> slot, PacketConnPtr c, size_t n) {
  auto b = buf::Buffer::NewSize(n);
  auto r = co_await c->ReadFrom(b.FreeBytes());
  if (r.n > 0) {
    b.Extend(r.n);
  } else {
    b.Release();
  }
  slot->Deliver(Datagram{std::move(b), std::move(r.from), r.ec});
}

asio::awaitable<void> BackgroundWaitReadFrom(std::shared_ptr<PacketSlot> slot, PacketConnPtr c) {
  auto d = co_await c->WaitReadFrom();
  slot->Deliver(std::move(d));
}

Datagram FailedDatagram() { return Datagram{{}, {}, make_error_code(std::errc::io_error)}; }

size_t CopyOut(std::span<uint8_t> to, buf::Buffer& from) {
  size_t n = std::min(to.size(), from.Len());
  if (n > 0) std::memcpy(to.data(), from.Bytes().data(), n);
  return n;
}

}  // namespace

std::shared_ptr<Conn> NewConn(ConnPtr c) { return std::make_shared<Conn>(std::move(c)); }

asio::awaitable<IoResult> Conn::Read(std::span<uint8_t> b) {
  if (em_.SlotIdle()) {
    DirectToken tok;
    if (em_.Choose(tok) == Path::kDirect) return TrackedRead(*conn_, b, std::move(tok));
  }
  return EmulatedRead(b);
}

asio::awaitable<IoResult> Conn::EmulatedRead(std::span<uint8_t> b) {
  // A result larger than b is served in pieces; its error comes with each.
  auto serve = [b](ReadResult& r, bool& done) {
    size_t n = CopyOut(b, r.data);
    r.data.Advance(n);
    done = r.data.IsEmpty();
    return IoResult{n, r.ec};
  };
  auto direct = [this, b](DirectToken tok) { return TrackedRead(*conn_, b, std::move(tok)); };
  auto start = [this, n = b.size()](const std::shared_ptr<StreamSlot>& slot) { StartRead(conn_, n, slot); };
  auto fail = [](std::error_code ec) { return IoResult{0, ec}; };
  return em_.Read<IoResult>(std::move(serve), std::move(direct), std::move(start), std::move(fail));
}

asio::awaitable<std::error_code> Conn::ReadBuffer(buf::Buffer& b) {
  if (em_.SlotIdle()) {
    DirectToken tok;
    if (em_.Choose(tok) == Path::kDirect) return TrackedReadBuffer(*conn_, b, std::move(tok));
  }
  auto serve = [&b](ReadResult& r, bool& done) {
    size_t n = CopyOut(b.FreeBytes(), r.data);
    b.Extend(n);
    r.data.Advance(n);
    done = r.data.IsEmpty();
    return r.ec;
  };
  auto direct = [this, &b](DirectToken tok) { return TrackedReadBuffer(*conn_, b, std::move(tok)); };
  auto start = [this, n = b.FreeLen()](const std::shared_ptr<StreamSlot>& slot) { StartRead(conn_, n, slot); };
  auto fail = [](std::error_code ec) { return ec; };
  return em_.Read<std::error_code>(std::move(serve), std::move(direct), std::move(start), std::move(fail));
}

void Conn::SetReadDeadline(TimePoint t) {
  if (em_.SetReadDeadline(t)) conn_->SetReadDeadline(t);
}

std::shared_ptr<NetPacketConn> NewNetPacketConn(PacketConnPtr c) { return std::make_shared<NetPacketConn>(std::move(c)); }

asio::awaitable<PacketResult> NetPacketConn::ReadFrom(std::span<uint8_t> b) {
  if (em_.SlotIdle()) {
    DirectToken tok;
    if (em_.Choose(tok) == Path::kDirect) return TrackedReadFrom(*conn_, b, std::move(tok));
  }
  return EmulatedReadFrom(b);
}

asio::awaitable<PacketResult> NetPacketConn::EmulatedReadFrom(std::span<uint8_t> b) {
  // A datagram is served whole or cut, never in pieces.
  auto serve = [b](Datagram& d, bool& done) {
    size_t n = CopyOut(b, d.payload);
    done = true;
    return PacketResult{n, std::move(d.from), d.ec};
  };
  auto direct = [this, b](DirectToken tok) { return TrackedReadFrom(*conn_, b, std::move(tok)); };
  auto start = [this, n = b.size()](const std::shared_ptr<PacketSlot>& slot) {
    Start(conn_->GetExecutor(), BackgroundReadFrom(slot, conn_, n), slot, FailedDatagram());
  };
  auto fail = [](std::error_code ec) { return PacketResult{0, {}, ec}; };
  return em_.Read<PacketResult>(std::move(serve), std::move(direct), std::move(start), std::move(fail));
}

asio::awaitable<Datagram> NetPacketConn::WaitReadFrom() {
  if (em_.SlotIdle()) {
    DirectToken tok;
    if (em_.Choose(tok) == Path::kDirect) return TrackedWaitReadFrom(*conn_, std::move(tok));
  }
  return EmulatedWaitReadFrom();
}

asio::awaitable<Datagram> NetPacketConn::EmulatedWaitReadFrom() {
  auto serve = [](Datagram& d, bool& done) {
    done = true;
    return std::move(d);
  };
  auto direct = [this](DirectToken tok) { return TrackedWaitReadFrom(*conn_, std::move(tok)); };
  auto start = [this](const std::shared_ptr<PacketSlot>& slot) {
    Start(conn_->GetExecutor(), BackgroundWaitReadFrom(slot, conn_), slot, FailedDatagram());
  };
  auto fail = [](std::error_code ec) { return Datagram{{}, {}, ec}; };
  return em_.Read<Datagram>(std::move(serve), std::move(direct), std::move(start), std::move(fail));
}

void NetPacketConn::SetReadDeadline(TimePoint t) {
  if (em_.SetReadDeadline(t)) conn_->SetReadDeadline(t);
}

}  // namespace veltrane::net::deadline
