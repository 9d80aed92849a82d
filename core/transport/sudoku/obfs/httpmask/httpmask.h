// The legacy HTTP disguise of a sudoku connection: one random request
// header in front of the stream, and its consumption on the server; with the
// small path and host operations the HTTP tunnel shares.
#pragma once

#include "core/common/errors/error.h"
#include "core/common/net/bufio.h"
#include "core/common/net/conn.h"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::sudoku::httpmask {

// A random header for host (with its port) under an optional path root.
std::string RandomRequestHeader(std::string_view host, std::string_view pathRoot, std::mt19937_64& rng);
// One header in one write.
asio::awaitable<Error> WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                                            std::string_view pathRoot);

// The first four bytes of a stream start an HTTP request.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first4);

// Reads a request header through its empty line. The bytes consumed come
// back also on failure (a partial last line included), for a fallback.
struct ConsumeResult {
  std::vector<uint8_t> consumed;
  Error err;
};
asio::awaitable<ConsumeResult> ConsumeHeader(net::BufReader& r);

// One of the disguise's Accept-Encoding values, drawn at random.
std::string_view RandomAcceptEncoding();

// The ten request paths of the disguise, which the tunnel server accepts.
std::string_view RequestPath(size_t i);
size_t RequestPathCount();

std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The rest of the path and whether it lay under the root.
std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path);
std::string TrimPortForHost(std::string_view host);

}  // namespace veltrane::sudoku::httpmask
