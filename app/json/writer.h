// The application's compact JSON writer. Records are written member by
// member in their declared order; a held JSON value (a free object, a stored
// settings section) comes out with its object keys in ascending byte order.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::json {

struct WriteOptions {
  // Also escape U+2028 and U+2029, which end a line inside a script: set it
  // where the text is placed into JavaScript source.
  bool script_safe = false;
};

class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(int64_t i);
  Writer& Uint(uint64_t u);
  // Non-finite numbers have no JSON form and are written as null.
  Writer& Double(double d);
  Writer& Value(const boost::json::value& v);
  // Text that is already JSON, placed as one value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: whether a member was written yet.
  std::vector<bool> has_member_;
  bool after_key_ = false;
  WriteOptions opts_;
};

// s as a JSON string (invalid UTF-8 replaced by U+FFFD).
std::string Quote(std::string_view s, WriteOptions opts = {});
std::string Write(const boost::json::value& v, WriteOptions opts = {});
// The shortest text that reads back as d, with ".0" on whole numbers.
std::string FormatDouble(double d);

}  // namespace tamrix::json
