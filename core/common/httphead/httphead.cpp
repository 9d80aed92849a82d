#include "core/common/httphead/httphead.h"

#include "core/common/textfmt/textfmt.h"

#include <cctype>

namespace veltrane::httphead {

std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& f : h)
    if (textfmt::EqualFold(f.name, name)) return f.value;
  return {};
}

bool ConnectionSpecific(Version v, std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade" || n == "host" || (v == Version::h3 && n == "te");
}

OutBlock::OutBlock(Version v, const RequestLine& line, const Headers& headers) {
  fields_.reserve(5 + headers.size());
  fields_.push_back({":method", line.method});
  bool tunnel = line.method == "CONNECT" && line.protocol.empty();
  if (tunnel) {
    fields_.push_back({":authority", line.authority});
  } else if (v == Version::h2) {
    fields_.push_back({":authority", line.authority});
    fields_.push_back({":scheme", line.scheme});
    fields_.push_back({":path", line.path});
  } else {
    fields_.push_back({":scheme", line.scheme});
    fields_.push_back({":authority", line.authority});
    fields_.push_back({":path", line.path});
  }
  if (!line.protocol.empty()) fields_.push_back({":protocol", line.protocol});
  AddRegular(v, headers);
}

OutBlock::OutBlock(Version v, int status, const Headers& headers) : status_(std::to_string(status)) {
  fields_.reserve(1 + headers.size());
  fields_.push_back({":status", status_});
  AddRegular(v, headers);
}

void OutBlock::AddRegular(Version v, const Headers& headers) {
  // Reserved once: the fields point into these names.
  names_.reserve(headers.size());
  for (const auto& h : headers) {
    std::string n = h.name;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ConnectionSpecific(v, n)) continue;
    names_.push_back(std::move(n));
    fields_.push_back({names_.back(), h.value});
  }
}

void TakeResponseField(ResponseHead& r, std::string_view name, std::string_view value) {
  if (name == ":status") {
    // The libraries let through three digits only.
    int s = 0;
    for (char c : value) {
      if (c < '0' || c > '9') break;
      s = s * 10 + (c - '0');
    }
    r.status = s;
  } else if (IsRegular(name)) {
    r.headers.push_back({std::string(name), std::string(value)});
  }
}

}  // namespace veltrane::httphead
