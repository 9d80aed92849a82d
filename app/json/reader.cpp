#include "app/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <fmt/format.h>

#include <vector>

namespace tamrix::json {

std::string Error::Display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

namespace bj = boost::json;

enum class Failure { none, duplicate, too_deep };

// Builds the value tree while it parses and stops at the first repeated key
// or at the depth limit; Boost.JSON's own value builder keeps one of two
// repeated keys silently.
class Handler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  explicit Handler(size_t max_depth) : max_depth_(max_depth) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) { return Open(bj::value(bj::array_kind), ec); }
  bool on_array_end(std::size_t, bj::error_code&) { return Close(); }
  bool on_object_begin(bj::error_code& ec) { return Open(bj::value(bj::object_kind), ec); }
  bool on_object_end(std::size_t, bj::error_code&) { return Close(); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    str_.append(s.data(), s.size());
    bool ok = Emit(bj::value(bj::string_view(str_)));
    str_.clear();
    return ok;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key_.append(s.data(), s.size());
    auto& obj = stack_.back().value.as_object();
    if (obj.contains(key_)) {
      failure_ = Failure::duplicate;
      duplicate_ = key_;
      ec = bj::error::exception;
      return false;
    }
    stack_.back().key = std::move(key_);
    stack_.back().has_key = true;
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) { return Emit(bj::value(i)); }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) { return Emit(bj::value(u)); }
  bool on_double(double d, bj::string_view, bj::error_code&) { return Emit(bj::value(d)); }
  bool on_bool(bool b, bj::error_code&) { return Emit(bj::value(b)); }
  bool on_null(bj::error_code&) { return Emit(bj::value(nullptr)); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  Failure failureKind() const { return failure_; }
  const std::string& duplicate() const { return duplicate_; }
  // What the innermost open container is: 0 none, 'a' array, 'o' object.
  char openContainer() const {
    if (stack_.empty()) return 0;
    return stack_.back().value.is_array() ? 'a' : 'o';
  }
  bool awaiting_value_for_key() const { return !stack_.empty() && stack_.back().has_key; }
  bj::value take() { return std::move(root_); }

 private:
  struct Frame {
    bj::value value;
    std::string key;
    bool has_key = false;
  };

  bool Open(bj::value v, bj::error_code& ec) {
    if (stack_.size() + 1 >= max_depth_) {
      failure_ = Failure::too_deep;
      ec = bj::error::exception;
      return false;
    }
    stack_.push_back(Frame{std::move(v), {}, false});
    return true;
  }
  bool Close() {
    bj::value v = std::move(stack_.back().value);
    stack_.pop_back();
    return Emit(std::move(v));
  }
  bool Emit(bj::value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.as_array().push_back(std::move(v));
    } else {
      f.value.as_object().emplace(f.key, std::move(v));
      f.has_key = false;
    }
    return true;
  }

  size_t max_depth_;
  std::vector<Frame> stack_;
  bj::value root_;
  std::string str_, key_, duplicate_;
  Failure failure_ = Failure::none;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether offset lies inside a string literal (reading stopped in it).
bool InsideString(std::string_view text, size_t offset) {
  bool in = false, escaped = false;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (!in) {
      in = c == '"';
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in = false;
    }
  }
  return in;
}


// The reader's message for a syntax error at offset, from what came before.
std::string SyntaxMessage(std::string_view text, size_t offset, const Handler& h) {
  unsigned char c = offset < text.size() ? static_cast<unsigned char>(text[offset]) : 0;
  if (InsideString(text, offset)) {
    if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (c >= 0x80) return "invalid unicode code point";
    return "invalid escape";
  }
  size_t p = offset;
  while (p > 0 && IsSpace(text[p - 1])) --p;
  char prev = p > 0 ? text[p - 1] : 0;
  switch (h.openContainer()) {
    case 'a':
      return prev == '[' || prev == ',' ? "expected value" : "expected `,` or `]`";
    case 'o':
      if (h.awaiting_value_for_key()) return prev == ':' ? "expected value" : "expected `:`";
      return prev == '{' || prev == ',' ? "key must be a string" : "expected `,` or `}`";
    default:
      return "expected value";
  }
}

std::string EofMessage(std::string_view text, const Handler& h) {
  if (InsideString(text, text.size())) return "EOF while parsing a string";
  switch (h.openContainer()) {
    case 'a':
      return "EOF while parsing a list";
    case 'o':
      return "EOF while parsing an object";
    default:
      return "EOF while parsing a value";
  }
}

}  // namespace

Error ErrorAt(std::string_view text, size_t offset, std::string message) {
  size_t end = std::min(offset + 1, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error{std::move(message), line, column};
}

Expected<boost::json::value, Error> Read(std::string_view text, const ReadOptions& opts) {
  bj::parse_options po;
  // Our own handler enforces the limit; Boost.JSON's only needs to be higher.
  po.max_depth = opts.max_depth + 1;
  bj::basic_parser<Handler> p(po, opts.max_depth);
  bj::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  const Handler& h = p.handler();
  if (ec) {
    if (h.failureKind() == Failure::duplicate) {
      return Fail(ErrorAt(text, n, fmt::format("duplicate field `{}`", h.duplicate())));
    }
    if (h.failureKind() == Failure::too_deep) return Fail(ErrorAt(text, n, "recursion limit exceeded"));
    if (ec == bj::error::incomplete) {
      // The whole text was read: the position is its last byte.
      return Fail(ErrorAt(text, text.empty() ? 0 : text.size() - 1, EofMessage(text, h)));
    }
    if (ec == bj::error::extra_data) return Fail(ErrorAt(text, n, "trailing characters"));
    if (ec == bj::error::exponent_overflow) return Fail(ErrorAt(text, n, "number out of range"));
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
        ec == bj::error::expected_utf16_escape) {
      return Fail(ErrorAt(text, n, "lone leading surrogate in hex escape"));
    }
    if (ec == bj::error::expected_hex_digit || ec == bj::error::invalid_escape) {
      return Fail(ErrorAt(text, n, "invalid escape"));
    }
    if (text.empty() || n >= text.size()) return Fail(ErrorAt(text, text.empty() ? 0 : text.size() - 1, EofMessage(text, h)));
    return Fail(ErrorAt(text, n, SyntaxMessage(text, n, h)));
  }
  if (!p.done()) return Fail(ErrorAt(text, text.empty() ? 0 : text.size() - 1, EofMessage(text, h)));
  if (!opts.allow_trailing) {
    for (size_t i = n; i < text.size(); ++i) {
      if (!IsSpace(text[i])) return Fail(ErrorAt(text, i, "trailing characters"));
    }
  }
  return p.handler().take();
}

}  // namespace tamrix::json
