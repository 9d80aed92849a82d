// A generic-syntax URI reader (RFC 3986) for share links: lenient where
// links in the wild are (the query is kept raw and read as form values on
// demand, a broken pair dropped), strict where a link would be ambiguous
// (control characters, broken escapes outside the query, a port that is not
// a number, user information outside its character set).
#pragma once

#include "core/common/errors/error.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::convert {

// Form values: names in ascending order, each with its values as given.
class Values {
 public:
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>& All(std::string_view name) const;
  bool Has(std::string_view name) const { return m_.find(name) != m_.end(); }
  void Add(std::string name, std::string value) { m_[std::move(name)].push_back(std::move(value)); }
  void Del(std::string_view name);
  bool empty() const { return m_.empty(); }
  // Form encoding with the names in ascending order.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

struct ParsedQuery {
  Values values;
  bool malformed = false;  // some pair held ";" or a broken escape and was dropped
};

// Pairs separated by "&", each cut at its first "=", both halves decoded with
// "+" read as a blank; empty pairs are ignored.
ParsedQuery ParseQuery(std::string_view raw);

struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;
  bool HasUser = false;
  bool HasPassword = false;  // the user information holds a colon
  std::string Username;      // decoded
  std::string Password;      // decoded
  std::string Host;          // host[:port], decoded
  std::string RawAuthorityHost;  // host[:port] as written
  std::string Path;          // decoded
  std::string RawQuery;
  bool HasFragment = false;
  std::string Fragment;      // decoded
  std::string RawFragment;   // as written
  std::string RawBeforeQuery;  // the reference up to "?" or "#", as written

  // Host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The digits after the last colon; empty when there are none.
  std::string Port() const;
  // The user information written back escaped: every byte other than
  // letters, digits and $&+,-.;=_~ as %XX.
  std::string UserinfoText() const;
  Values Query() const { return ParseQuery(RawQuery).values; }
};

// Host and port of a host[:port] text, as Hostname and Port read them.
void SplitHostPortLoose(std::string_view host_port, std::string& host, std::string& port);

Result<URL> ParseURL(std::string_view raw);

// Percent-decoding of a query component ("+" is a blank) and of a path
// segment ("+" stays); a broken escape is an error.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Escaping of a query component: letters, digits and -._~ stay, a blank is "+".
std::string QueryEscape(std::string_view s);

}  // namespace veltrane::convert
