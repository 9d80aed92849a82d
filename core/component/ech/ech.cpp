#include "core/component/ech/ech.h"

#include "core/common/base64/base64.h"
#include "core/common/crypto/x25519.h"
#include "core/common/fswatch/fswatch.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/ca.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"

#include <openssl/crypto.h>

#include <shared_mutex>

namespace veltrane::ech {
namespace {

using Bytes = std::vector<uint8_t>;
using Keys = std::vector<tls::EncryptedClientHelloKey>;

void Put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Bytes MarshalECHConfig(uint8_t id, std::span<const uint8_t> pub, std::string_view public_name, uint8_t max_name_len) {
  Bytes c;
  c.push_back(id);
  Put16(c, 0x0020);  // DHKEM(X25519, HKDF-SHA256)
  Put16(c, pub.size());
  c.insert(c.end(), pub.begin(), pub.end());
  Put16(c, 12);
  for (uint16_t aead : {1, 2, 3}) {
    Put16(c, 0x0001);  // HKDF-SHA256
    Put16(c, aead);
  }
  c.push_back(max_name_len);
  c.push_back(uint8_t(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  Put16(c, 0);  // no extensions
  Bytes out;
  Put16(out, 0xfe0d);
  Put16(out, c.size());
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

asio::awaitable<Result<Bytes>> Fixed(Bytes list) { co_return list; }

asio::awaitable<Result<Bytes>> Lookup(Context::Ptr ctx, std::string name) {
  co_return co_await resolver::ResolveECHWithResolver(std::move(ctx), std::move(name),
                                                      resolver::GlobalProxyResolver.Load());
}

// The first PEM block of the text and whether anything follows its end
// line (whose line ending belongs to it).
struct FirstBlock {
  std::string_view block;
  bool rest = false;
};
std::optional<FirstBlock> FindFirstBlock(std::string_view text) {
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  size_t type_end = text.find("-----", begin + 11);
  if (type_end == std::string_view::npos) return std::nullopt;
  std::string end_line = "-----END " + std::string(text.substr(begin + 11, type_end - begin - 11)) + "-----";
  size_t end = text.find(end_line, type_end + 5);
  if (end == std::string_view::npos) return std::nullopt;
  size_t after = end + end_line.size();
  size_t p = after;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) p++;
  if (p < text.size() && text[p] == '\n') p++;
  return FirstBlock{text.substr(begin, after - begin), p < text.size()};
}

Result<Keys> ParseKeysPEM(std::string_view text) {
  auto first = FindFirstBlock(text);
  if (!first || first->rest) return Error::New("invalid ECH keys pem");
  auto blocks = tls::DecodePEM(first->block);
  if (blocks.empty()) {
    // OpenSSL's reader refuses a block without a body; it holds an empty blob.
    constexpr std::string_view kBegin = "-----BEGIN ECH KEYS-----";
    std::string_view b = first->block;
    if (b.substr(0, kBegin.size()) != kBegin) return Error::New("invalid ECH keys pem");
    b = b.substr(kBegin.size(), b.rfind("-----END") - kBegin.size());
    if (b.find_first_not_of(" \t\r\n") != std::string_view::npos) return Error::New("invalid ECH keys pem");
    blocks.push_back(tls::PemBlock{"ECH KEYS", "", {}});
  }
  if (blocks.size() != 1 || blocks[0].Type != "ECH KEYS") return Error::New("invalid ECH keys pem");
  auto keys = UnmarshalECHKeys(blocks[0].Bytes);
  OPENSSL_cleanse(blocks[0].Bytes.data(), blocks[0].Bytes.size());
  if (!keys.ok()) return Error::Wrap("parse ECH keys", keys.error());
  return keys;
}

Result<Keys> ReadKeysFile(const std::string& path) {
  auto data = ca::ReadFile(path, "ECH key");
  if (!data.ok()) return data.error();
  auto keys = ParseKeysPEM(*data);
  OPENSSL_cleanse(data->data(), data->size());
  return keys;
}

// Keys read from a file, replaced whole by each good reload.
struct WatchedKeys {
  std::string path;
  mutable std::shared_mutex mu;
  std::shared_ptr<const Keys> keys;
  std::shared_ptr<fswatch::Watcher> watcher;

  ~WatchedKeys() {
    if (watcher) watcher->Close();
  }
  void Reload() {
    auto fresh = ReadKeysFile(path);
    if (!fresh.ok()) return;
    auto k = std::make_shared<const Keys>(std::move(*fresh));
    std::unique_lock lk(mu);
    keys = std::move(k);
  }
  std::shared_ptr<const Keys> Current() const {
    std::shared_lock lk(mu);
    return keys;
  }
};

}  // namespace

ConfigPtr FixedConfig(Bytes list) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [list = std::move(list)](Context::Ptr, std::string) { return Fixed(list); };
  return c;
}

ConfigPtr LookupConfig(std::string query_name) {
  auto c = std::make_shared<Config>();
  c->GetEncryptedClientHelloConfigList = [query_name = std::move(query_name)](Context::Ptr ctx, std::string name) {
    return Lookup(std::move(ctx), query_name.empty() ? std::move(name) : query_name);
  };
  return c;
}

asio::awaitable<Error> ClientHandle(ConfigPtr config, Context::Ptr ctx, tls::Config& cfg) {
  if (!config) co_return Error();
  auto list = co_await config->GetEncryptedClientHelloConfigList(std::move(ctx), cfg.ServerName);
  if (!list.ok()) co_return Error::Wrap("resolve ECH config error", list.error());
  cfg.EncryptedClientHelloConfigList = std::move(*list);
  if (cfg.MinVersion != 0 && cfg.MinVersion < tls::VersionTLS13) cfg.MinVersion = tls::VersionTLS13;
  if (cfg.MaxVersion != 0 && cfg.MaxVersion < tls::VersionTLS13) cfg.MaxVersion = tls::VersionTLS13;
  co_return Error();
}

Result<GeneratedECH> GenECHConfig(std::string_view public_name) {
  if (public_name.size() > 255) return Error::New("ech: public name longer than 255 bytes");
  crypto::x25519::Key priv = crypto::x25519::GeneratePrivate();
  crypto::x25519::Key pub = crypto::x25519::PublicFromPrivate(priv);
  Bytes config = MarshalECHConfig(0, pub, public_name, 0);

  Bytes list;
  Put16(list, config.size());
  list.insert(list.end(), config.begin(), config.end());

  Bytes blob;
  Put16(blob, priv.size());
  blob.insert(blob.end(), priv.begin(), priv.end());
  Put16(blob, config.size());
  blob.insert(blob.end(), config.begin(), config.end());
  GeneratedECH out{base64::Encode(list), tls::EncodePEM("ECH KEYS", blob)};
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  return out;
}

Result<Keys> UnmarshalECHKeys(std::span<const uint8_t> blob) {
  Keys out;
  auto prefixed = [&blob](Bytes& into) {
    if (blob.size() < 2) return false;
    size_t n = size_t(blob[0] << 8 | blob[1]);
    if (blob.size() < 2 + n) return false;
    into.assign(blob.begin() + 2, blob.begin() + 2 + long(n));
    blob = blob.subspan(2 + n);
    return true;
  };
  while (!blob.empty()) {
    tls::EncryptedClientHelloKey k;
    if (!prefixed(k.PrivateKey)) return Error::New("error parsing private key");
    if (!prefixed(k.Config)) return Error::New("error parsing config");
    out.push_back(std::move(k));
  }
  if (out.empty()) return Error::New("empty ECH keys");
  return out;
}

Error LoadECHKey(std::string_view text, tls::Config& cfg) { return LoadECHKey(text, cfg, constant::Path()); }

Error LoadECHKey(std::string_view text, tls::Config& cfg, const constant::PathSettings& paths) {
  if (text.empty()) return Error();
  auto fixed = ParseKeysPEM(text);
  if (fixed.ok()) {
    auto keys = std::make_shared<const Keys>(std::move(*fixed));
    cfg.GetEncryptedClientHelloKeys = [keys](const tls::ClientHelloInfo&) -> Result<Keys> { return *keys; };
    return Error();
  }
  const Error format_err = fixed.error();
  auto fail = [&format_err](const Error& path_err) {
    return Error::WithCause(fmt::format("parse ECH keys failed, maybe format error:{}, or path error: {}",
                                        format_err.Message(), path_err.Message()),
                            path_err);
  };
  auto path = ca::SafePathOf(text, "ECH key", paths);
  if (!path.ok()) return fail(path.error());
  auto loaded = ReadKeysFile(*path);
  if (!loaded.ok()) return fail(loaded.error());

  auto state = std::make_shared<WatchedKeys>();
  state->path = *path;
  state->keys = std::make_shared<const Keys>(std::move(*loaded));
  std::weak_ptr<WatchedKeys> weak = state;
  auto watcher = fswatch::Watcher::Start(runtime::BackgroundExecutor(), {*path}, [weak](const std::string&) {
    if (auto s = weak.lock()) s->Reload();
  });
  // Without a watcher the keys are served as loaded.
  if (watcher.ok()) state->watcher = *watcher;
  cfg.GetEncryptedClientHelloKeys = [state](const tls::ClientHelloInfo&) -> Result<Keys> { return *state->Current(); };
  return Error();
}

}  // namespace veltrane::ech
