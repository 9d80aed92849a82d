// The SSH outbound: one SSH connection per adapter, made on the first dial
// and shared by every later one; each stream is a direct TCP channel that
// the server opens to the destination. The SSH protocol runs on libssh2
// over the adapter's own stream, so it works through dialer-proxy too.
#pragma once

#include "core/adapter/outbound/stream.h"
#include "core/common/net/sync.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace veltrane::adapter::outbound::ssh {

struct SshOption : ServerOption {
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static void Describe(structure::Record<SshOption>& r);
};

// What the SSH handshake is given.
struct ClientConfig {
  std::string User;
  // Public-key authentication first (when a key is set), then password.
  std::string PrivateKey;  // the key text
  std::string Passphrase;
  std::string Password;
  // Wire encodings of the accepted host keys; empty accepts any key.
  std::vector<std::vector<uint8_t>> HostKeys;
  std::vector<std::string> HostKeyAlgorithms;
  std::string ClientVersion;
};

class Client;

class Ssh final : public StreamBase {
 public:
  Ssh(const BaseOption& base, SshOption option, ClientConfig config);

  // Closes the shared connection, if any; the next dial connects anew.
  Error Close() override;

  const ClientConfig& Config() const { return config_; }

 private:
  // A direct TCP channel of the shared connection, made on the first dial.
  asio::awaitable<Result<net::ConnPtr>> dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) override;
  // The channel is already open to the destination.
  asio::awaitable<Result<net::ConnPtr>> protocolHandshake(Context::Ptr ctx, net::ConnPtr c,
                                                         const constant::Metadata& metadata) override;
  asio::awaitable<Result<std::shared_ptr<Client>>> connect(Context::Ptr ctx);
  static asio::awaitable<void> Watch(std::weak_ptr<Ssh> self, std::shared_ptr<Client> client);

  ClientConfig config_;
  net::AsyncMutex cMutex_;
  std::mutex clientMu_;  // guards client_ for the short reads outside cMutex_
  std::shared_ptr<Client> client_;
};

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option);

}  // namespace veltrane::adapter::outbound::ssh
