#include "app/assets/assets.h"

#include "app/logging/log.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

namespace tamrix::assets {
namespace {

constexpr std::string_view kTarget = "veltrane_lib::assets";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

AssetTable::AssetTable(std::span<const PackedEntry> entries, const unsigned char* pack, std::string script_hash,
                       std::string pack_id)
    : entries_(entries), pack_(pack), script_hash_(std::move(script_hash)), pack_id_(std::move(pack_id)) {}

const PackedEntry* AssetTable::Find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const PackedEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == entries_.end() || std::string_view(it->key) != key) return nullptr;
  return &*it;
}

bool AssetTable::Contains(std::string_view key) const { return Find(key) != nullptr; }

std::optional<std::string> AssetTable::Get(std::string_view key) const {
  const PackedEntry* e = Find(key);
  if (!e) return std::nullopt;
  std::string out(e->raw_size, '\0');
  size_t n = out.size();
  auto r = BrotliDecoderDecompress(e->size, pack_ + e->offset, &n, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != e->raw_size) {
    log::Error(kTarget, "asset does not decompress", {{"key", std::string(key)}});
    return std::nullopt;
  }
  return out;
}

std::vector<std::string_view> AssetTable::Keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> AssetTable::CspHashes(std::string_view) const {
  if (script_hash_.empty()) return {};
  return {script_hash_};
}

Expected<std::string, std::string> DecodeRequestPath(std::string_view raw) {
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
    int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(std::string("malformed percent escape in request path"));
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return Fail(std::string("NUL in request path"));
    out.push_back(c);
    i += 2;
  }
  return out;
}

std::optional<Served> Serve(const AssetTable& table, std::string_view path) {
  size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  std::string rel(path.substr(lead));
  if (rel.empty()) rel = "index.html";
  std::string key = "/" + rel;
  std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& c = candidates[i];
    if (i > 0) {
      if (c == candidates[i - 1]) continue;
      log::Debug(kTarget, "not found; fallback to", {{"path", key}, {"fallback", c}});
    }
    if (!table.Contains(c)) continue;
    auto body = table.Get(c);
    if (!body) return std::nullopt;
    return Served{c, std::move(body).value(), MimeType(c)};
  }
  return std::nullopt;
}

std::string_view MimeType(std::string_view key) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},    {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},     {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".txt", "text/plain"},       {".md", "text/markdown"},      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  auto slash = key.rfind('/');
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& t : kTypes) {
    if (EndsWith(base, t.ext)) return t.mime;
  }
  // Licence files and other names without an extension are text.
  if (base.find('.') == std::string_view::npos) return "text/plain";
  return "application/octet-stream";
}

}  // namespace tamrix::assets
