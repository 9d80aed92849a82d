// Backtracking regular expressions on PCRE2 (JIT when available). Every
// match runs under match and depth limits, so a pattern that backtracks
// without end against a long subject gives up and reports no match instead
// of holding a connection or a provider update.
#pragma once

#include "core/common/errors/error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace veltrane::regex {

class Regexp {
 public:
  // Backtracking steps and nesting depth one match may take.
  static constexpr uint32_t kMatchLimit = 1000000;
  static constexpr uint32_t kDepthLimit = 10000;

  struct Options {
    bool caseless = false;
  };

  // Compiles pattern, UTF-8 aware (invalid bytes in a subject are never
  // part of a character). The error reads "<engine message> at offset N".
  static Result<Regexp> Compile(std::string_view pattern, Options options);
  static Result<Regexp> Compile(std::string_view pattern) { return Compile(pattern, Options{}); }

  enum class Outcome { kMatch, kNoMatch, kLimit };
  // Whether the expression finds a match anywhere in s. A limit hit or any
  // other engine error counts as no match. Allocates nothing after the
  // first match on a thread.
  bool MatchString(std::string_view s) const { return Find(s) == Outcome::kMatch; }
  // The same, telling a limit hit apart.
  Outcome Find(std::string_view s) const;

  // Every match in subject replaced by target, where $1, ${1}, $name,
  // ${name} insert groups (nothing for a group that is absent or took no
  // part) and $$ a dollar sign. A limit hit leaves subject as it is; a
  // broken target is an error.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view target) const;

  // The pattern as written.
  const std::string& String() const { return source_; }

 private:
  Regexp(std::shared_ptr<pcre2_real_code_8> code, std::string source, bool jit)
      : code_(std::move(code)), source_(std::move(source)), jit_(jit) {}

  std::shared_ptr<pcre2_real_code_8> code_;
  std::string source_;
  bool jit_ = false;
};

}  // namespace veltrane::regex
