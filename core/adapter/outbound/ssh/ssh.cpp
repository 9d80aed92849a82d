#include "core/adapter/outbound/ssh/ssh.h"

#include "core/adapter/outbound/registry.h"
#include "core/common/base64/base64.h"
#include "core/common/net/conn_context.h"
#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/log/log.h"

#include <fmt/format.h>
#include <libssh2.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace veltrane::adapter::outbound::ssh {

void SshOption::Describe(structure::Record<SshOption>& r) {
  DescribeServer(r);
  r.Field("UserName", &SshOption::UserName, R"(proxy:"username")");
  r.Field("Password", &SshOption::Password, R"(proxy:"password,omitempty")");
  r.Field("PrivateKey", &SshOption::PrivateKey, R"(proxy:"private-key,omitempty")");
  r.Field("PrivateKeyPassphrase", &SshOption::PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty")");
  r.Field("HostKey", &SshOption::HostKey, R"(proxy:"host-key,omitempty")");
  r.Field("HostKeyAlgorithms", &SshOption::HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")");
}

namespace {

// Key material may be wrapped and indented.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  if (clean.empty()) return std::nullopt;
  auto d = base64::Decode(clean);
  if (!d) return std::nullopt;
  return std::vector<uint8_t>(d->begin(), d->end());
}

// The leading SSH string of a wire encoding: the key's type name.
std::optional<std::string> WireTypeName(std::span<const uint8_t> blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = uint32_t(blob[0]) << 24 | uint32_t(blob[1]) << 16 | uint32_t(blob[2]) << 8 | blob[3];
  if (n > blob.size() - 4) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(blob.data() + 4), n);
}

// One authorized-keys line ("[options] type base64 [comment]") as the key's
// wire encoding.
std::optional<std::vector<uint8_t>> ParseAuthorizedKey(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    auto blob = Base64Decode(fields[i + 1]);
    if (!blob) continue;
    auto name = WireTypeName(*blob);
    if (name && *name == fields[i]) return blob;
  }
  return std::nullopt;
}

// Checks the key text before the first dial needs it; libssh2 itself
// parses it only during authentication.
Error CheckPrivateKey(const std::string& key, const std::string& passphrase) {
  constexpr std::string_view kOpenSSH = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
  if (auto b = key.find(kOpenSSH); b != std::string::npos) {
    auto e = key.find(kOpenSSHEnd, b);
    if (e == std::string::npos) return Error::New("ssh: no key found");
    auto body = Base64Decode(std::string_view(key).substr(b + kOpenSSH.size(), e - b - kOpenSSH.size()));
    static constexpr char kMagic[] = "openssh-key-v1";
    if (!body || body->size() < sizeof(kMagic) + 4 || std::memcmp(body->data(), kMagic, sizeof(kMagic)) != 0) {
      return Error::New("ssh: invalid openssh private key format");
    }
    auto cipher = WireTypeName(std::span(*body).subspan(sizeof(kMagic)));
    if (!cipher) return Error::New("ssh: invalid openssh private key format");
    if (*cipher != "none" && passphrase.empty()) return Error::New("ssh: this private key is passphrase protected");
    return {};
  }
  BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pk = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(passphrase.c_str()));
  BIO_free(bio);
  if (pk == nullptr) {
    return Error::New(passphrase.empty() ? "ssh: no key found" : "x509: decryption password incorrect");
  }
  EVP_PKEY_free(pk);
  return {};
}

std::string RandomClientVersion() {
  std::random_device rd;
  std::mt19937 gen(rd());
  if (std::uniform_int_distribution<int>(0, 1)(gen) == 0) {
    return fmt::format("SSH-2.0-OpenSSH_7.{}", std::uniform_int_distribution<int>(0, 9)(gen));
  }
  return fmt::format("SSH-2.0-OpenSSH_8.{}", std::uniform_int_distribution<int>(0, 8)(gen));
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

constexpr size_t kMaxBuffered = 1 << 20;

}  // namespace

// One SSH connection over a stream. Every libssh2 call runs on the
// stream's executor; libssh2 reads from and writes to our buffers, and two
// tasks move the bytes between them and the stream.
class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(net::ConnPtr transport)
      : transport_(std::move(transport)), ex_(transport_->GetExecutor()), wake_(ex_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~Client() {
    closed_ = true;
    destroying_ = true;
    if (session_ != nullptr) libssh2_session_free(session_);
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const asio::any_io_executor& Executor() const { return ex_; }
  net::Address LocalAddr() const { return transport_->LocalAddr(); }

  void Start() {
    runtime::Spawn(ex_, ReadLoop(shared_from_this()), "ssh-read");
    runtime::Spawn(ex_, WriteLoop(shared_from_this()), "ssh-write");
  }

  // Ends the connection from any thread.
  void Close() {
    transport_->Close();
    asio::post(ex_, [self = shared_from_this()] {
      self->closed_ = true;
      self->Notify();
    });
  }
  bool Dead() const { return closed_ || static_cast<bool>(rerr_) || static_cast<bool>(werr_); }
  // Returns once the connection has ended.
  asio::awaitable<void> Wait() { co_await ended_.Wait(); }

  // The transport, key exchange, host-key check and authentication.
  // accepted_any is set when no host key was configured to check against.
  static asio::awaitable<Error> Handshake(std::shared_ptr<Client> self, const ClientConfig* cfg);

  // Default-constructible, as results crossing executors must be.
  struct Opened {
    LIBSSH2_CHANNEL* ch = nullptr;
    Error err;
  };
  static asio::awaitable<Opened> OpenChannel(std::shared_ptr<Client> self, std::string host, uint16_t port);

  // Runs f until it stops answering "would block", waiting for the streams
  // between attempts.
  template <typename F>
  asio::awaitable<int> Retry(F f) {
    for (;;) {
      int rc = f();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (Dead() && in_.size() == in_off_) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
      co_await WaitProgress();
    }
  }
  asio::awaitable<void> WaitProgress() { co_await wake_.async_wait(use_nothrow); }
  void Notify() {
    if (!destroying_) wake_.cancel();
  }

  std::string LastError() const {
    char* msg = nullptr;
    int len = 0;
    libssh2_session_last_error(session_, &msg, &len, 0);
    return msg ? std::string(msg, len) : std::string("ssh: unknown error");
  }

  LIBSSH2_SESSION* session_ = nullptr;
  bool closed_ = false;
  bool destroying_ = false;  // the session is being freed: nobody waits any more

 private:
  static ssize_t SendCb(libssh2_socket_t, const void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Client*>(*abstract);
    if (self->closed_ || self->werr_) return -EPIPE;
    if (self->out_.size() >= kMaxBuffered) return -EAGAIN;
    const auto* p = static_cast<const uint8_t*>(buffer);
    self->out_.insert(self->out_.end(), p, p + length);
    self->Notify();
    return static_cast<ssize_t>(length);
  }
  static ssize_t RecvCb(libssh2_socket_t, void* buffer, size_t length, int, void** abstract) {
    auto* self = static_cast<Client*>(*abstract);
    const size_t avail = self->in_.size() - self->in_off_;
    if (avail > 0) {
      size_t n = std::min(avail, length);
      std::memcpy(buffer, self->in_.data() + self->in_off_, n);
      self->in_off_ += n;
      if (self->in_off_ == self->in_.size()) {
        self->in_.clear();
        self->in_off_ = 0;
      }
      self->Notify();
      return static_cast<ssize_t>(n);
    }
    if (self->rerr_ == NetErrc::eof) return 0;
    if (self->rerr_ || self->closed_) return -ECONNRESET;
    return -EAGAIN;
  }

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Client> self) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      if (self->in_.size() - self->in_off_ >= kMaxBuffered && !self->closed_) {
        co_await self->WaitProgress();
        continue;
      }
      auto r = co_await self->transport_->Read(buf);
      if (r.ec) {
        self->rerr_ = r.ec;
        break;
      }
      self->in_.insert(self->in_.end(), buf.begin(), buf.begin() + r.n);
      self->Notify();
    }
    self->Notify();
    self->ended_.Set();
  }

  static asio::awaitable<void> WriteLoop(std::shared_ptr<Client> self) {
    for (;;) {
      if (self->out_.empty()) {
        if (self->rerr_ || self->closed_) break;
        co_await self->WaitProgress();
        continue;
      }
      std::vector<uint8_t> chunk;
      chunk.swap(self->out_);
      auto w = co_await self->transport_->Write(chunk);
      if (w.ec) {
        self->werr_ = w.ec;
        self->transport_->Close();
        break;
      }
      self->Notify();
    }
    self->Notify();
  }

  net::ConnPtr transport_;
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  runtime::AsyncEvent ended_;
  std::vector<uint8_t> in_;
  size_t in_off_ = 0;
  std::vector<uint8_t> out_;
  std::error_code rerr_, werr_;
  int fd_ = -1;
};

asio::awaitable<Error> Client::Handshake(std::shared_ptr<Client> self, const ClientConfig* cfg) {
  InitLibrary();
  // libssh2 wants a descriptor; it never reads it because our callbacks do
  // the I/O and the session never blocks.
  self->fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (self->fd_ < 0) co_return Error(std::error_code(errno, std::system_category()));
  self->session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, self.get());
  if (self->session_ == nullptr) co_return Error::New("ssh: cannot make a session");
  LIBSSH2_SESSION* s = self->session_;
  libssh2_session_set_blocking(s, 0);
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Client::SendCb));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Client::RecvCb));
  libssh2_session_banner_set(s, cfg->ClientVersion.c_str());
  if (!cfg->HostKeyAlgorithms.empty()) {
    std::string prefs = fmt::format("{}", fmt::join(cfg->HostKeyAlgorithms, ","));
    if (libssh2_session_method_pref(s, LIBSSH2_METHOD_HOSTKEY, prefs.c_str()) != 0) {
      co_return Error::New("ssh: " + self->LastError());
    }
  }
  int fd = self->fd_;
  auto handshake = [s, fd] { return libssh2_session_handshake(s, fd); };
  int rc = co_await self->Retry(handshake);
  if (rc != 0) co_return Error::New("ssh: handshake failed: " + self->LastError());

  size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s, &len, &type);
  if (key == nullptr) co_return Error::New("ssh: handshake failed: no host key");
  std::span<const uint8_t> blob(reinterpret_cast<const uint8_t*>(key), len);
  if (!cfg->HostKeys.empty()) {
    bool ok = false;
    for (const auto& k : cfg->HostKeys) {
      if (k.size() == blob.size() && std::equal(k.begin(), k.end(), blob.begin())) {
        ok = true;
        break;
      }
    }
    if (!ok) {
      co_return Error::Format("host key mismatch, server send :{} {}", WireTypeName(blob).value_or(""),
                              base64::Encode(blob));
    }
  }

  const std::string& user = cfg->User;
  bool authed = false;
  std::string why;
  if (!cfg->PrivateKey.empty()) {
    const char* pass = cfg->Passphrase.empty() ? nullptr : cfg->Passphrase.c_str();
    const std::string& pk = cfg->PrivateKey;
    auto auth = [&] {
      return libssh2_userauth_publickey_frommemory(s, user.data(), user.size(), nullptr, 0, pk.data(), pk.size(),
                                                   pass);
    };
    rc = co_await self->Retry(auth);
    authed = rc == 0;
    if (!authed) why = self->LastError();
  }
  if (!authed && !cfg->Password.empty()) {
    const std::string& pw = cfg->Password;
    auto auth = [&] {
      return libssh2_userauth_password_ex(s, user.data(), static_cast<unsigned>(user.size()), pw.data(),
                                          static_cast<unsigned>(pw.size()), nullptr);
    };
    rc = co_await self->Retry(auth);
    authed = rc == 0;
    if (!authed) why = self->LastError();
  }
  if (!authed && cfg->PrivateKey.empty() && cfg->Password.empty()) {
    // No method configured: the server may still admit the user with "none".
    for (;;) {
      char* list = libssh2_userauth_list(s, user.data(), static_cast<unsigned>(user.size()));
      if (list != nullptr || libssh2_userauth_authenticated(s)) break;
      if (libssh2_session_last_errno(s) != LIBSSH2_ERROR_EAGAIN || self->Dead()) break;
      co_await self->WaitProgress();
    }
    authed = libssh2_userauth_authenticated(s) != 0;
    if (!authed) why = "no supported methods remain";
  }
  if (!authed) co_return Error::New("ssh: handshake failed: ssh: unable to authenticate: " + why);
  co_return Error{};
}

asio::awaitable<Client::Opened> Client::OpenChannel(std::shared_ptr<Client> self, std::string host, uint16_t port) {
  for (;;) {
    if (self->Dead()) co_return Opened{nullptr, Error::New("ssh: connection closed")};
    LIBSSH2_CHANNEL* ch = libssh2_channel_direct_tcpip_ex(self->session_, host.c_str(), port, "0.0.0.0", 0);
    if (ch != nullptr) co_return Opened{ch, {}};
    if (libssh2_session_last_errno(self->session_) != LIBSSH2_ERROR_EAGAIN) {
      co_return Opened{nullptr, Error::New("ssh: " + self->LastError())};
    }
    co_await self->WaitProgress();
  }
}

namespace {

// One direct TCP channel as a stream. Its operations hop onto the SSH
// connection's executor, where every libssh2 call runs.
class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Client> client, LIBSSH2_CHANNEL* ch, std::string destination)
      : client_(std::move(client)), ch_(ch), remote_(net::Address::ParseSocks(destination)) {}
  ~ChannelConn() override {
    if (!closed_.exchange(true)) {
      runtime::Spawn(client_->Executor(), Free(client_, ch_), "ssh-channel-close");
    }
  }

  asio::any_io_executor GetExecutor() const override { return client_->Executor(); }

  asio::awaitable<net::IoResult> Read(std::span<uint8_t> b) override {
    auto self = std::static_pointer_cast<ChannelConn>(shared_from_this());
    auto op = DoRead(self, b);
    co_return co_await asio::co_spawn(client_->Executor(), std::move(op), asio::use_awaitable);
  }
  asio::awaitable<net::IoResult> Write(std::span<const uint8_t> b) override {
    auto self = std::static_pointer_cast<ChannelConn>(shared_from_this());
    auto op = DoWrite(self, b);
    co_return co_await asio::co_spawn(client_->Executor(), std::move(op), asio::use_awaitable);
  }
  std::error_code Close() override {
    if (closed_.exchange(true)) return {};
    auto client = client_;
    LIBSSH2_CHANNEL* ch = ch_;
    asio::post(client->Executor(), [client, ch] {
      client->Notify();  // readers and writers see the close
      runtime::Spawn(client->Executor(), Free(client, ch), "ssh-channel-close");
    });
    return {};
  }
  bool CanCloseWrite() const override { return true; }
  std::error_code CloseWrite() override {
    auto self = std::static_pointer_cast<ChannelConn>(shared_from_this());
    runtime::Spawn(client_->Executor(), SendEOF(self), "ssh-channel-eof");
    return {};
  }
  net::Address LocalAddr() const override { return client_->LocalAddr(); }
  net::Address RemoteAddr() const override { return remote_; }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}

 private:
  static asio::awaitable<net::IoResult> DoRead(std::shared_ptr<ChannelConn> self, std::span<uint8_t> b) {
    for (;;) {
      if (self->closed_) co_return net::IoResult{0, NetErrc::closed};
      ssize_t n = libssh2_channel_read(self->ch_, reinterpret_cast<char*>(b.data()), b.size());
      if (n > 0) co_return net::IoResult{static_cast<size_t>(n), {}};
      if (n == 0 || n == LIBSSH2_ERROR_EAGAIN) {
        if (libssh2_channel_eof(self->ch_)) co_return net::IoResult{0, NetErrc::eof};
        if (self->client_->Dead()) co_return net::IoResult{0, NetErrc::eof};
        co_await self->client_->WaitProgress();
        continue;
      }
      co_return net::IoResult{0, std::make_error_code(std::errc::connection_reset)};
    }
  }

  static asio::awaitable<net::IoResult> DoWrite(std::shared_ptr<ChannelConn> self, std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      if (self->closed_) co_return net::IoResult{done, NetErrc::closed};
      ssize_t n = libssh2_channel_write(self->ch_, reinterpret_cast<const char*>(b.data() + done), b.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == LIBSSH2_ERROR_EAGAIN && !self->client_->Dead()) {
        co_await self->client_->WaitProgress();
        continue;
      }
      co_return net::IoResult{done, std::make_error_code(std::errc::broken_pipe)};
    }
    co_return net::IoResult{done, {}};
  }

  static asio::awaitable<void> SendEOF(std::shared_ptr<ChannelConn> self) {
    if (self->closed_) co_return;
    LIBSSH2_CHANNEL* ch = self->ch_;
    auto eof = [ch] { return libssh2_channel_send_eof(ch); };
    co_await self->client_->Retry(eof);
  }

  // Closes and frees the channel; one left behind by a dead connection is
  // freed with its session.
  static asio::awaitable<void> Free(std::shared_ptr<Client> client, LIBSSH2_CHANNEL* ch) {
    auto close = [ch] { return libssh2_channel_close(ch); };
    auto free = [ch] { return libssh2_channel_free(ch); };
    if (!client->Dead()) co_await client->Retry(close);
    if (client->Dead()) co_return;
    co_await client->Retry(free);
  }

  std::shared_ptr<Client> client_;
  LIBSSH2_CHANNEL* ch_;
  net::Address remote_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Ssh::Ssh(const BaseOption& base, SshOption option, ClientConfig config)
    : StreamBase(base, std::move(option.Basic),
                 StreamSettings{.errors = ConnectError::kUnchanged, .wrapHandshake = false, .tls = nullptr}),
      config_(std::move(config)) {}

Result<std::shared_ptr<Ssh>> NewSsh(SshOption option) {
  BaseOption b = NewBaseOption(option, constant::AdapterType::kSsh, false);

  ClientConfig cfg;
  cfg.User = option.UserName;
  cfg.HostKeyAlgorithms = option.HostKeyAlgorithms;
  if (!option.PrivateKey.empty()) {
    std::string key;
    if (option.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      key = option.PrivateKey;
    } else {
      const auto& paths = constant::Path();
      std::string path = paths.Resolve(option.PrivateKey);
      if (!paths.IsSafePath(path)) return paths.ErrNotSafePath(path).ToError();
      std::ifstream in(path, std::ios::binary);
      if (!in) return Error(std::error_code(errno, std::system_category()));
      std::ostringstream ss;
      ss << in.rdbuf();
      key = ss.str();
    }
    if (Error err = CheckPrivateKey(key, option.PrivateKeyPassphrase)) return err;
    cfg.PrivateKey = std::move(key);
    cfg.Passphrase = option.PrivateKeyPassphrase;
  }
  cfg.Password = option.Password;
  for (const auto& entry : option.HostKey) {
    auto blob = ParseAuthorizedKey(entry);
    if (!blob) return Error::Format("parse host key :{}", entry);
    cfg.HostKeys.push_back(std::move(*blob));
  }
  cfg.ClientVersion = RandomClientVersion();
  if (cfg.HostKeys.empty()) {
    // Kept for the configurations that rely on it, but the server is then
    // not authenticated at all.
    log::Warnln("[SSH] {} has no host-key: any server key is accepted, so the server {} is not authenticated",
                b.Name, b.Addr);
  }
  return std::make_shared<Ssh>(b, std::move(option), std::move(cfg));
}

Error Ssh::Close() {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(clientMu_);
    c = client_;
  }
  if (c) c->Close();
  return {};
}

asio::awaitable<void> Ssh::Watch(std::weak_ptr<Ssh> weak, std::shared_ptr<Client> client) {
  co_await client->Wait();
  client->Close();
  if (auto self = weak.lock()) {
    std::lock_guard lk(self->clientMu_);
    if (self->client_ == client) self->client_.reset();
  }
}

asio::awaitable<Result<std::shared_ptr<Client>>> Ssh::connect(Context::Ptr ctx) {
  if (auto ec = co_await cMutex_.Lock()) co_return Error(ec);
  net::AsyncLockGuard guard(cMutex_);
  {
    std::lock_guard lk(clientMu_);
    if (client_) co_return client_;
  }
  auto dialed = co_await dialServer(ctx);
  if (!dialed) co_return dialed.error();
  net::ConnPtr c = *dialed;
  auto finish = net::SetupContextForConn(ctx, c);
  auto client = std::make_shared<Client>(c);
  client->Start();
  auto hs = Client::Handshake(client, &config_);
  Error err = co_await asio::co_spawn(client->Executor(), std::move(hs), asio::use_awaitable);
  co_await finish(&err);
  if (err) {
    client->Close();
    co_return err;
  }
  {
    std::lock_guard lk(clientMu_);
    client_ = client;
  }
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  runtime::Spawn(client->Executor(), Watch(self, client), "ssh-watch");
  co_return client;
}

asio::awaitable<Result<net::ConnPtr>> Ssh::dialRaw(Context::Ptr ctx, const constant::Metadata& metadata) {
  auto client = co_await connect(ctx);
  if (!client) co_return client.error();
  auto open = Client::OpenChannel(*client, metadata.String(), metadata.DstPort);
  auto ch = co_await asio::co_spawn((*client)->Executor(), std::move(open), asio::use_awaitable);
  if (ch.err) co_return ch.err;
  co_return net::ConnPtr(std::make_shared<ChannelConn>(*client, ch.ch, metadata.RemoteAddress()));
}

asio::awaitable<Result<net::ConnPtr>> Ssh::protocolHandshake(Context::Ptr, net::ConnPtr c, const constant::Metadata&) {
  co_return c;
}

VELTRANE_REGISTER(ProxyKind, "ssh", MakeConstructor<SshOption>(NewSsh));

}  // namespace veltrane::adapter::outbound::ssh
