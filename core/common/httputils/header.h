// The header fields and cookies of HTTP messages, shared by
// the HTTP client transports and the HTTP server: fields keep the spelling
// and order they were set in and are looked up without regard to case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::httputils {

class HeaderMap {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value under name, or null.
  const std::string* Find(std::string_view name) const;
  // The first value under name, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of name by one field spelled as given, in the
  // place of the first.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

using CookieValues = std::vector<std::pair<std::string, std::string>>;

// The name=value pairs of Cookie header values, in order; pairs whose name
// or value is not a valid cookie text are left out, and quotes around a
// value are dropped.
CookieValues ParseCookies(const std::vector<std::string>& cookieHeaders);
// Appends name=value to the request's Cookie header ("; " between pairs).
// Characters a cookie value cannot hold are dropped from value.
void AddCookie(HeaderMap& h, std::string_view name, std::string_view value);

// The code and its standard reason phrase ("206 Partial Content"); the
// code alone when it has none.
std::string StatusText(int code);

}  // namespace veltrane::httputils
