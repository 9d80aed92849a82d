// The tunnel's UDP NAT table: one sender per client address, created once
// per key however many datagrams race for it, and the write-back whose
// target follows the latest datagram of an entry.
#pragma once

#include "core/common/atomic/atomic.h"
#include "core/common/xsync/map.h"
#include "core/constant/packet.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace veltrane::nat {

class Table final : public constant::NatTable {
 public:
  Table() = default;

  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  void Delete(const std::string& key) override;

  // The per-local-address socket table (only RangeForLocalConn is used).
  // AddForLocalConn reports whether the local address already had sockets.
  bool AddForLocalConn(const std::string& local_key, const std::string& remote_key, net::PacketConnPtr conn) override;
  net::PacketConnPtr GetForLocalConn(const std::string& local_key, const std::string& remote_key) override;
  void DeleteForLocalConn(const std::string& local_key, const std::string& remote_key) override;
  void RangeForLocalConn(
      const std::string& local_key,
      const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>& visit) override;
  // The event that tasks setting up one local socket wait on; deleting it
  // sets it, so every waiter wakes.
  std::pair<std::shared_ptr<runtime::AsyncEvent>, bool> GetOrCreateLockForLocalConn(const std::string& local_key,
                                                                                    const std::string& key) override;
  void DeleteLockForLocalConn(const std::string& local_key, const std::string& key) override;

 private:
  xsync::Map<std::string, constant::PacketSenderPtr> senders_;

  struct Local {
    std::map<std::string, net::PacketConnPtr> conns;
    std::map<std::string, std::shared_ptr<runtime::AsyncEvent>> locks;
  };
  std::mutex local_mu_;
  std::map<std::string, Local> locals_;
};

std::shared_ptr<Table> New();

// Forwards replies to the write-back in force; a datagram of the entry that
// arrives later replaces it.
class replaceableWriteBack final : public constant::WriteBackProxy {
 public:
  explicit replaceableWriteBack(constant::WriteBackerPtr wb) : wb_(std::move(wb)) {}
  asio::awaitable<Result<size_t>> WriteBack(std::span<const uint8_t> b, const net::Address& addr) override;
  void UpdateWriteBack(constant::WriteBackerPtr wb) override { wb_.Store(std::move(wb)); }

 private:
  atomic::TypedValue<constant::WriteBackerPtr> wb_;
};

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackerPtr wb);

}  // namespace veltrane::nat
