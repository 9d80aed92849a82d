#include "app/kernel_api/pull.h"

#include "app/json/decode.h"
#include "app/json/utf8.h"

#include <boost/json/value.hpp>

#include <charconv>
#include <cstdlib>
#include <type_traits>

namespace tamrix::kernel_api {
namespace {

constexpr size_t kMaxDepth = 128;

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool Pull::FailHere(std::string message) {
  if (failed_) return false;
  failed_ = true;
  err_ = json::ErrorAt(t_, offset(), std::move(message));
  return false;
}

bool Pull::Eof(const char* what) {
  if (failed_) return false;
  failed_ = true;
  err_ = json::ErrorAt(t_, t_.empty() ? 0 : t_.size() - 1, what);
  return false;
}

void Pull::Ws() {
  while (p_ < t_.size() && IsWs(t_[p_])) ++p_;
}

bool Pull::Begin(char open, std::string_view expected) {
  if (failed_) return false;
  Ws();
  if (p_ >= t_.size()) return Eof("EOF while parsing a value");
  if (t_[p_] != open) return TypeFailure(expected);
  ++p_;
  if (open_.size() + 1 >= kMaxDepth) return FailHere("recursion limit exceeded");
  open_.emplace_back(open == '{' ? 'o' : 'a', false);
  return true;
}

bool Pull::BeginObject(std::string_view expected) { return Begin('{', expected); }
bool Pull::BeginArray(std::string_view expected) { return Begin('[', expected); }

// At the open container's next member: 1 with a member due (its ',' read
// when one came before), 0 at its close (read and the container closed),
// -1 on a failure.
int Pull::NextMember(char close, const char* eof, const char* separator) {
  if (failed_) return -1;
  Ws();
  if (p_ >= t_.size()) {
    Eof(eof);
    return -1;
  }
  auto& top = open_.back();
  if (t_[p_] == close) {
    ++p_;
    open_.pop_back();
    return 0;
  }
  if (top.second) {
    if (t_[p_] != ',') {
      ++p_;
      FailHere(separator);
      return -1;
    }
    ++p_;
    Ws();
    if (p_ >= t_.size()) {
      Eof(eof);
      return -1;
    }
  }
  top.second = true;
  return 1;
}

bool Pull::NextKey(std::string& key) {
  if (NextMember('}', "EOF while parsing an object", "expected `,` or `}`") <= 0) return false;
  if (t_[p_] != '"') {
    ++p_;
    return FailHere("key must be a string");
  }
  key.clear();
  if (!ReadString(key)) return false;
  Ws();
  if (p_ >= t_.size()) return Eof("EOF while parsing an object");
  if (t_[p_] != ':') {
    ++p_;
    return FailHere("expected `:`");
  }
  ++p_;
  Ws();
  if (p_ >= t_.size()) return Eof("EOF while parsing a value");
  return true;
}

bool Pull::NextItem() {
  if (NextMember(']', "EOF while parsing a list", "expected `,` or `]`") <= 0) return false;
  // A ']' here follows a ','; without one it closed the list above.
  if (t_[p_] == ']') {
    ++p_;
    return FailHere("expected value");
  }
  return true;
}

// At the opening quote; leaves p_ after the closing one.
bool Pull::ReadString(std::string& out) {
  ++p_;
  size_t run = p_;
  auto flush = [&](size_t end) {
    std::string_view raw = t_.substr(run, end - run);
    if (!json::IsValidUtf8(raw)) return false;
    out.append(raw);
    return true;
  };
  while (p_ < t_.size()) {
    unsigned char c = static_cast<unsigned char>(t_[p_]);
    if (c == '"') {
      if (!flush(p_)) return FailHere("invalid unicode code point");
      ++p_;
      return true;
    }
    if (c < 0x20) {
      ++p_;
      return FailHere("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      ++p_;
      continue;
    }
    if (!flush(p_)) return FailHere("invalid unicode code point");
    if (p_ + 1 >= t_.size()) return Eof("EOF while parsing a string");
    char e = t_[p_ + 1];
    p_ += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          if (p_ + 4 > t_.size()) return false;
          v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(t_[p_ + i]);
            if (h < 0) return false;
            v = v * 16 + static_cast<uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(cp)) return p_ + 4 > t_.size() ? Eof("EOF while parsing a string") : FailHere("invalid escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return FailHere("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t lo;
          if (p_ + 2 > t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
            return FailHere("lone leading surrogate in hex escape");
          }
          p_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return FailHere("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        return FailHere("invalid escape");
    }
    run = p_;
  }
  return Eof("EOF while parsing a string");
}

bool Pull::ScanNumber(bool& integral, size_t& end) {
  size_t q = p_;
  integral = true;
  if (q < t_.size() && t_[q] == '-') ++q;
  auto digits = [&] {
    size_t s = q;
    while (q < t_.size() && t_[q] >= '0' && t_[q] <= '9') ++q;
    return q > s;
  };
  auto invalid = [&] {
    p_ = q + 1;
    return q >= t_.size() ? Eof("EOF while parsing a value") : FailHere("invalid number");
  };
  size_t first = q;
  if (!digits()) return invalid();
  if (t_[first] == '0' && q - first > 1) {
    p_ = first + 2;
    return FailHere("invalid number");
  }
  if (q < t_.size() && t_[q] == '.') {
    integral = false;
    ++q;
    if (!digits()) return invalid();
  }
  if (q < t_.size() && (t_[q] == 'e' || t_[q] == 'E')) {
    integral = false;
    ++q;
    if (q < t_.size() && (t_[q] == '+' || t_[q] == '-')) ++q;
    if (!digits()) return invalid();
  }
  end = q;
  return true;
}

// true, false or null at the current position (its first letter is c).
bool Pull::Word(char c) {
  std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
  if (t_.substr(p_, word.size()) != word) {
    ++p_;
    return FailHere("expected value");
  }
  p_ += word.size();
  return true;
}

bool Pull::TypeFailure(std::string_view expected) {
  Ws();
  if (p_ >= t_.size()) return Eof("EOF while parsing a value");
  boost::json::value v;
  char c = t_[p_];
  if (c == '{') {
    v = boost::json::object();
    ++p_;
  } else if (c == '[') {
    v = boost::json::array();
    ++p_;
  } else if (c == '"') {
    std::string s;
    if (!ReadString(s)) return false;
    v = boost::json::string(s);
  } else if (c == 't' || c == 'f' || c == 'n') {
    if (!Word(c)) return false;
    if (c == 'n') {
      v = nullptr;
    } else {
      v = c == 't';
    }
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    bool integral;
    size_t end;
    if (!ScanNumber(integral, end)) return false;
    std::string_view num = t_.substr(p_, end - p_);
    p_ = end;
    int64_t i;
    uint64_t u;
    if (integral && std::from_chars(num.data(), num.data() + num.size(), i).ec == std::errc()) {
      v = i;
    } else if (integral && std::from_chars(num.data(), num.data() + num.size(), u).ec == std::errc()) {
      v = u;
    } else {
      v = std::strtod(std::string(num).c_str(), nullptr);
    }
  } else {
    ++p_;
    return FailHere("expected value");
  }
  return FailHere(json::InvalidType(v, expected));
}

bool Pull::String(std::string& out) {
  if (failed_) return false;
  Ws();
  if (p_ < t_.size() && t_[p_] == '"') {
    out.clear();
    return ReadString(out);
  }
  return TypeFailure("a string");
}

// An integral number token at the current position: its text, p_ left
// before it; none (and p_ unchanged) for anything else.
bool Pull::IntegerToken(std::string_view& num, size_t& end) {
  Ws();
  if (p_ >= t_.size() || !(t_[p_] == '-' || (t_[p_] >= '0' && t_[p_] <= '9'))) return false;
  bool integral;
  if (!ScanNumber(integral, end)) return false;
  if (!integral) return false;
  num = t_.substr(p_, end - p_);
  return true;
}

// An integer of type T; a number that fits only Other (the other sign) is
// an invalid value, anything else a type failure.
template <typename T, typename Other>
bool Pull::Integer(T& out, std::string_view name) {
  if (failed_) return false;
  std::string_view num;
  size_t end;
  if (IntegerToken(num, end)) {
    if ((std::is_signed_v<T> || num[0] != '-') &&
        std::from_chars(num.data(), num.data() + num.size(), out).ec == std::errc()) {
      p_ = end;
      return true;
    }
    Other other;
    if (std::from_chars(num.data(), num.data() + num.size(), other).ec == std::errc()) {
      p_ = end;
      return FailHere(json::InvalidValue(boost::json::value(other), name));
    }
  }
  if (failed_) return false;
  return TypeFailure(name);
}

bool Pull::U64(uint64_t& out) { return Integer<uint64_t, int64_t>(out, "u64"); }
bool Pull::I64(int64_t& out) { return Integer<int64_t, uint64_t>(out, "i64"); }

bool Pull::Bool(bool& out) {
  if (failed_) return false;
  Ws();
  if (t_.substr(p_, 4) == "true") {
    p_ += 4;
    out = true;
    return true;
  }
  if (t_.substr(p_, 5) == "false") {
    p_ += 5;
    out = false;
    return true;
  }
  return TypeFailure("a boolean");
}

bool Pull::TakeNull() {
  if (failed_) return false;
  Ws();
  if (t_.substr(p_, 4) != "null") return false;
  p_ += 4;
  return true;
}

bool Pull::SkipValue(size_t depth) {
  Ws();
  if (p_ >= t_.size()) return Eof("EOF while parsing a value");
  char c = t_[p_];
  if (c == '{' || c == '[') {
    if (depth + 1 >= kMaxDepth) {
      ++p_;
      return FailHere("recursion limit exceeded");
    }
    bool obj = c == '{';
    if (obj ? !BeginObject("a map") : !BeginArray("a sequence")) return false;
    std::string key;
    if (obj) {
      while (NextKey(key)) {
        if (!SkipValue(depth + 1)) return false;
      }
    } else {
      while (NextItem()) {
        if (!SkipValue(depth + 1)) return false;
      }
    }
    return !failed_;
  }
  if (c == '"') {
    std::string s;
    return ReadString(s);
  }
  if (c == 't' || c == 'f' || c == 'n') return Word(c);
  if (c == '-' || (c >= '0' && c <= '9')) {
    bool integral;
    size_t end;
    if (!ScanNumber(integral, end)) return false;
    p_ = end;
    return true;
  }
  ++p_;
  return FailHere("expected value");
}

bool Pull::Skip() {
  if (failed_) return false;
  return SkipValue(open_.size());
}

bool Pull::End() {
  if (failed_) return false;
  Ws();
  if (p_ < t_.size()) {
    ++p_;
    return FailHere("trailing characters");
  }
  return true;
}

bool SeenKeys::Add(Pull& p, std::string_view key) {
  for (const auto& k : keys_) {
    if (k == key) return p.FailHere(json::DuplicateField(key));
  }
  keys_.emplace_back(key);
  return true;
}

}  // namespace tamrix::kernel_api
