#include "core/common/net/packet/enhance.h"

namespace veltrane::net::packet {

PacketConnPtr NewEnhancePacketConn(PacketConnPtr c) { return c; }

PacketConnPtr NewThreadSafePacketConn(PacketConnPtr c) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(c)));
}

asio::awaitable<std::error_code> ThreadSafePacketConn::WriteTo(std::span<const uint8_t> b, const Address& to) {
  if (auto ec = co_await access_.Lock()) co_return ec;
  AsyncLockGuard unlock(access_);
  auto ex = co_await asio::this_coro::executor;
  auto inner = conn_->GetExecutor();
  if (ex == inner) co_return co_await conn_->WriteTo(b, to);
  auto aw = asio::co_spawn(inner, conn_->WriteTo(b, to), asio::use_awaitable);
  co_return co_await std::move(aw);
}

PacketConnPtr NewRefPacketConn(PacketConnPtr c, std::shared_ptr<const void> owner) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(c)), std::move(owner));
}

asio::awaitable<PacketResult> RefPacketConn::ReadFrom(std::span<uint8_t> b) {
  auto self = shared_from_this();
  co_return co_await conn_->ReadFrom(b);
}

asio::awaitable<Datagram> RefPacketConn::WaitReadFrom() {
  auto self = shared_from_this();
  co_return co_await conn_->WaitReadFrom();
}

asio::awaitable<std::error_code> RefPacketConn::WriteTo(std::span<const uint8_t> b, const Address& to) {
  auto self = shared_from_this();
  co_return co_await conn_->WriteTo(b, to);
}

asio::awaitable<std::error_code> RefPacketConn::ReadBatch(PacketBatch& batch) {
  auto self = shared_from_this();
  co_return co_await conn_->ReadBatch(batch);
}

asio::awaitable<std::error_code> RefPacketConn::WriteBatchTo(std::span<const std::span<const uint8_t>> datagrams,
                                                             const Address& to) {
  auto self = shared_from_this();
  co_return co_await conn_->WriteBatchTo(datagrams, to);
}

}  // namespace veltrane::net::packet
