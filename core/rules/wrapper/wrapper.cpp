#include "core/rules/wrapper/wrapper.h"

#include "core/common/textfmt/textfmt.h"

#include <ctime>

namespace veltrane::rules::wrapper {

using namespace std::chrono;

AtomicTime::TimePoint AtomicTime::Load() const {
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(ns_.load())));
}

void AtomicTime::Store(TimePoint t) { ns_.store(duration_cast<nanoseconds>(t.time_since_epoch()).count()); }

AtomicTime::TimePoint AtomicTime::Swap(TimePoint t) {
  int64_t old = ns_.exchange(duration_cast<nanoseconds>(t.time_since_epoch()).count());
  return TimePoint(duration_cast<system_clock::duration>(nanoseconds(old)));
}

Result<std::string> AtomicTime::MarshalText() const {
  // Nanoseconds in 64 bits span the years 1677 to 2262, inside the 0..9999
  // that RFC 3339 can write, so there is no year to refuse.
  return textfmt::FormatTime(Load(), textfmt::Fraction::kTrimmed);
}

namespace {

bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), fields in range.
Result<int64_t> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::Format("parsing time {}: cannot parse as RFC 3339", textfmt::Quote(s)); };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (s[i] == '.') {
    size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    }
    if (digits == 0) return bad();
    for (size_t k = digits; k < 9; ++k) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Outside what 64-bit nanoseconds hold.
  constexpr int64_t kLimit = INT64_MAX / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return bad();
  return secs * 1000000000 + frac;
}

}  // namespace

Error AtomicTime::UnmarshalText(std::string_view text) {
  auto ns = ParseRFC3339(text);
  if (!ns) return ns.error();
  ns_.store(*ns);
  return {};
}

constant::RuleMatch RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  if (IsDisabled()) return {};
  constant::RuleMatch m = rule_->Match(metadata, helper);
  // The walk asks again once the lookup is done; that answer counts.
  if (helper.LookupPending && *helper.LookupPending) return m;
  if (m.Matched) {
    Hit();
  } else {
    Miss();
  }
  return m;
}

void RuleWrapper::Hit() {
  hitCount_.fetch_add(1);
  hitAt_.Store(system_clock::now());
}

void RuleWrapper::Miss() {
  missCount_.fetch_add(1);
  missAt_.Store(system_clock::now());
}

std::shared_ptr<RuleWrapper> NewRuleWrapper(constant::RulePtr rule) {
  return std::make_shared<RuleWrapper>(std::move(rule));
}

}  // namespace veltrane::rules::wrapper
