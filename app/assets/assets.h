// The web UI's files, embedded in the program at build time: one entry per
// file of the web UI's build output, keyed by its path with a leading "/"
// ("/index.html") and stored Brotli-compressed. Nothing is unpacked to disk;
// an entry is decompressed when it is served.
#pragma once

#include "app/result/expected.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::assets {

// One entry of the generated table: its bytes are pack[offset, offset+size).
struct PackedEntry {
  const char* key;
  size_t offset;
  size_t size;
  size_t raw_size;
};

class AssetTable {
 public:
  // entries sorted by key; pack holds the compressed bytes.
  AssetTable(std::span<const PackedEntry> entries, const unsigned char* pack, std::string script_hash,
             std::string pack_id = {});

  // The decompressed content of exactly this key (case included).
  std::optional<std::string> Get(std::string_view key) const;
  bool Contains(std::string_view key) const;
  std::vector<std::string_view> Keys() const;
  // The content-security hash sources of a page: the one global script
  // hash ("'sha256-<base64>'") for every page; there are no per-page ones.
  std::vector<std::string> CspHashes(std::string_view page) const;
  size_t size() const { return entries_.size(); }
  const std::string& pack_id() const { return pack_id_; }

 private:
  const PackedEntry* Find(std::string_view key) const;
  std::span<const PackedEntry> entries_;
  const unsigned char* pack_;
  std::string script_hash_;
  std::string pack_id_;
};

// The table generated from the web UI's build output.
const AssetTable& Embedded();

// What a request path is served with.
struct Served {
  std::string key;   // the entry that answered
  std::string body;  // decompressed
  std::string_view mime;
};

// The request path (as it stands in the URL, without scheme and host) made
// a path: the query and fragment cut off, percent escapes decoded. A
// malformed escape or a decoded NUL is an error.
Expected<std::string, std::string> DecodeRequestPath(std::string_view raw);

// Serves a decoded request path: looked up with one leading "/"; an empty
// path is "index.html"; a miss is tried with ".html" appended, then with
// "/index.html" appended, and last "/index.html" itself, each fallback
// logged at debug level. Nothing when even "/index.html" is missing.
std::optional<Served> Serve(const AssetTable& table, std::string_view path);

// The content type for a key by its extension ("application/octet-stream"
// when unknown).
std::string_view MimeType(std::string_view key);

}  // namespace tamrix::assets
