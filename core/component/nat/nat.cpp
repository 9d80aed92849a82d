#include "core/component/nat/nat.h"

#include "core/common/runtime/runtime.h"

namespace veltrane::nat {

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                              const std::function<constant::PacketSenderPtr()>& maker) {
  return senders_.LoadOrStoreFn(key, maker);
}

void Table::Delete(const std::string& key) { senders_.LoadAndDelete(key); }

bool Table::AddForLocalConn(const std::string& local_key, const std::string& remote_key, net::PacketConnPtr conn) {
  std::lock_guard lk(local_mu_);
  auto& local = locals_[local_key];
  const bool had = !local.conns.empty();
  local.conns[remote_key] = std::move(conn);
  return had;
}

net::PacketConnPtr Table::GetForLocalConn(const std::string& local_key, const std::string& remote_key) {
  std::lock_guard lk(local_mu_);
  auto it = locals_.find(local_key);
  if (it == locals_.end()) return nullptr;
  auto c = it->second.conns.find(remote_key);
  return c == it->second.conns.end() ? nullptr : c->second;
}

void Table::DeleteForLocalConn(const std::string& local_key, const std::string& remote_key) {
  std::lock_guard lk(local_mu_);
  auto it = locals_.find(local_key);
  if (it == locals_.end()) return;
  it->second.conns.erase(remote_key);
  if (it->second.conns.empty() && it->second.locks.empty()) locals_.erase(it);
}

void Table::RangeForLocalConn(
    const std::string& local_key,
    const std::function<bool(const std::string& key, const net::PacketConnPtr& conn)>& visit) {
  // Visit a copy, so the visitor may change the table.
  std::map<std::string, net::PacketConnPtr> conns;
  {
    std::lock_guard lk(local_mu_);
    auto it = locals_.find(local_key);
    if (it == locals_.end()) return;
    conns = it->second.conns;
  }
  for (const auto& [k, c] : conns) {
    if (!visit(k, c)) return;
  }
}

std::pair<std::shared_ptr<runtime::AsyncEvent>, bool> Table::GetOrCreateLockForLocalConn(const std::string& local_key,
                                                                                         const std::string& key) {
  std::lock_guard lk(local_mu_);
  auto& slot = locals_[local_key].locks[key];
  if (slot) return {slot, true};
  slot = std::make_shared<runtime::AsyncEvent>();
  return {slot, false};
}

void Table::DeleteLockForLocalConn(const std::string& local_key, const std::string& key) {
  std::shared_ptr<runtime::AsyncEvent> ev;
  {
    std::lock_guard lk(local_mu_);
    auto it = locals_.find(local_key);
    if (it == locals_.end()) return;
    auto l = it->second.locks.find(key);
    if (l == it->second.locks.end()) return;
    ev = std::move(l->second);
    it->second.locks.erase(l);
    if (it->second.conns.empty() && it->second.locks.empty()) locals_.erase(it);
  }
  ev->Set();
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

asio::awaitable<Result<size_t>> replaceableWriteBack::WriteBack(std::span<const uint8_t> b, const net::Address& addr) {
  constant::WriteBackerPtr wb = wb_.Load();
  if (!wb) co_return Error(NetErrc::closed);
  co_return co_await wb->WriteBack(b, addr);
}

constant::WriteBackProxyPtr NewWriteBackProxy(constant::WriteBackerPtr wb) {
  return std::make_shared<replaceableWriteBack>(std::move(wb));
}

}  // namespace veltrane::nat
