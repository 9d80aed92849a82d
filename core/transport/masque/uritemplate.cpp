#include "core/transport/masque/uritemplate.h"

#include <cctype>

namespace veltrane::transport::masque {

namespace {

bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

Error Invalid(std::string_view why) { return Error::Format("connect-ip: invalid URI template: {}", why); }

// Characters a literal may not hold (RFC 6570 2.1).
bool LiteralChar(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '"': case '\'': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

Result<std::vector<std::string>> TemplateVariables(std::string_view t) {
  std::vector<std::string> vars;
  for (size_t i = 0; i < t.size();) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '%') {
      if (i + 2 >= t.size() || !Hex(t[i + 1]) || !Hex(t[i + 2])) return Invalid("bad percent-encoding");
      i += 3;
      continue;
    }
    if (c == '}') return Invalid("unmatched }");
    if (c != '{') {
      // Characters above ASCII are ucschar or iprivate: allowed.
      if (c < 0x80 && !LiteralChar(c)) return Invalid("character not allowed in a literal");
      i++;
      continue;
    }
    const size_t end = t.find('}', i);
    if (end == std::string_view::npos) return Invalid("unterminated expression");
    std::string_view e = t.substr(i + 1, end - i - 1);
    i = end + 1;
    if (!e.empty() && std::string_view("+#./;?&").find(e[0]) != std::string_view::npos) e.remove_prefix(1);
    else if (!e.empty() && std::string_view("=,!@|").find(e[0]) != std::string_view::npos)
      return Invalid("reserved operator");
    if (e.empty()) return Invalid("empty expression");
    // variable-list = varspec *( "," varspec )
    for (size_t j = 0;;) {
      size_t k = j;
      std::string name;
      bool dot = true;  // a name starts, and a "." needs a varchar after it
      while (k < e.size() && e[k] != ',' && e[k] != ':' && e[k] != '*') {
        const char ch = e[k];
        if (ch == '.') {
          if (dot) return Invalid("bad variable name");
          dot = true;
          name += ch;
          k++;
        } else if (ch == '%') {
          if (k + 2 >= e.size() || !Hex(e[k + 1]) || !Hex(e[k + 2])) return Invalid("bad percent-encoding");
          name.append(e.substr(k, 3));
          k += 3;
          dot = false;
        } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
          name += ch;
          k++;
          dot = false;
        } else {
          return Invalid("bad variable name");
        }
      }
      if (name.empty() || dot) return Invalid("bad variable name");
      if (k < e.size() && e[k] == ':') {
        // max-length = %x31-39 0*3DIGIT: 1 to 9999
        size_t n = 0;
        k++;
        if (k >= e.size() || e[k] < '1' || e[k] > '9') return Invalid("bad prefix length");
        while (k < e.size() && std::isdigit(static_cast<unsigned char>(e[k]))) k++, n++;
        if (n > 4) return Invalid("bad prefix length");
      } else if (k < e.size() && e[k] == '*') {
        k++;
      }
      vars.push_back(std::move(name));
      if (k == e.size()) break;
      if (e[k] != ',') return Invalid("bad variable list");
      j = k + 1;
      if (j == e.size()) return Invalid("bad variable list");
    }
  }
  return vars;
}

}  // namespace veltrane::transport::masque
