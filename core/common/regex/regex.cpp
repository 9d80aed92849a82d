#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/common/regex/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

namespace veltrane::regex {
namespace {

// One match block and one context per thread: the match block keeps the
// interpreter's backtracking frames between calls, so matching does not
// allocate once a thread has warmed up.
struct ThreadMatchState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;

  ThreadMatchState() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context) {
      pcre2_set_match_limit(context, Regexp::kMatchLimit);
      pcre2_set_depth_limit(context, Regexp::kDepthLimit);
    }
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

ThreadMatchState& State() {
  thread_local ThreadMatchState state;
  return state;
}

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsLimit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

Regexp::Outcome FromRC(int rc) {
  // 0: a match whose groups did not fit the one-pair block, still a match.
  if (rc >= 0) return Regexp::Outcome::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH) return Regexp::Outcome::kNoMatch;
  return Regexp::Outcome::kLimit;
}

PCRE2_SPTR Subject(std::string_view s) {
  static constexpr char kEmpty[] = "";
  return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : kEmpty);
}

}  // namespace

Result<Regexp> Regexp::Compile(std::string_view pattern, Options options) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  pcre2_code* re = pcre2_compile(Subject(pattern), pattern.size(), flags, &code, &offset, nullptr);
  if (!re) return Error::Format("{} at offset {}", ErrorText(code), offset);
  std::shared_ptr<pcre2_real_code_8> owned(re, [](pcre2_code* c) { pcre2_code_free(c); });
  bool jit = pcre2_jit_compile(re, PCRE2_JIT_COMPLETE) == 0;
  return Regexp(std::move(owned), std::string(pattern), jit);
}

Regexp::Outcome Regexp::Find(std::string_view s) const {
  ThreadMatchState& st = State();
  if (!st.data || !st.context) return Outcome::kLimit;
  int rc = pcre2_match(code_.get(), Subject(s), s.size(), 0, jit_ ? 0 : PCRE2_NO_JIT, st.data, st.context);
  // The JIT's own stack is small; a pattern that outgrows it gets one more
  // try in the interpreter, which is bounded by the depth limit instead.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code_.get(), Subject(s), s.size(), 0, PCRE2_NO_JIT, st.data, st.context);
  }
  return FromRC(rc);
}

Result<std::string> Regexp::ReplaceAll(std::string_view subject, std::string_view target) const {
  ThreadMatchState& st = State();
  if (!st.context) return Error::New("out of memory");
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                           PCRE2_SUBSTITUTE_UNKNOWN_UNSET;
  std::string out(subject.size() + target.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(code_.get(), Subject(subject), subject.size(), 0, options, nullptr, st.context,
                              Subject(target), target.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (IsLimit(rc)) return std::string(subject);
    if (rc != PCRE2_ERROR_NOMEMORY || attempt > 0) return Error::New(ErrorText(rc));
    out.resize(len);  // the length the whole result needs
  }
  return Error::New(ErrorText(PCRE2_ERROR_NOMEMORY));
}

}  // namespace veltrane::regex
