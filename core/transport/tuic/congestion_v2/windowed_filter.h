// Best-of-three filter over a window of round trips: the best sample over
// the window is read at once, and old bests expire.
#pragma once

#include <cstdint>

namespace veltrane::transport::tuic::congestion_v2 {

// Comparator: negative, 0 or positive as a is worse than, equal to or better
// than b. A sample equal to the zero value marks an unset filter.
template <typename V, typename Compare>
class WindowedFilter {
 public:
  struct Entry {
    V sample{};
    uint64_t time = 0;
  };

  WindowedFilter(uint64_t window_length, Compare cmp = Compare{}) : window_(window_length), cmp_(cmp) {}

  const V& GetBest() const { return e_[0].sample; }
  const V& GetSecondBest() const { return e_[1].sample; }
  const V& GetThirdBest() const { return e_[2].sample; }
  const Entry& At(int i) const { return e_[i]; }

  void Reset(const V& s, uint64_t t) { e_[0] = e_[1] = e_[2] = Entry{s, t}; }
  void Clear() { e_[0] = e_[1] = e_[2] = Entry{}; }

  void Update(const V& s, uint64_t t) {
    if (cmp_(e_[0].sample, V{}) == 0 || cmp_(s, e_[0].sample) >= 0 || t - e_[2].time > window_) {
      Reset(s, t);
      return;
    }
    if (cmp_(s, e_[1].sample) >= 0) {
      e_[1] = Entry{s, t};
      e_[2] = e_[1];
    } else if (cmp_(s, e_[2].sample) >= 0) {
      e_[2] = Entry{s, t};
    }
    if (t - e_[0].time > window_) {
      e_[0] = e_[1];
      e_[1] = e_[2];
      e_[2] = Entry{s, t};
      if (t - e_[0].time > window_) {
        e_[0] = e_[1];
        e_[1] = e_[2];
      }
      return;
    }
    if (cmp_(e_[1].sample, e_[0].sample) == 0 && t - e_[1].time > window_ / 4) {
      e_[1] = Entry{s, t};
      e_[2] = e_[1];
      return;
    }
    if (cmp_(e_[2].sample, e_[1].sample) == 0 && t - e_[2].time > window_ / 2) e_[2] = Entry{s, t};
  }

 private:
  uint64_t window_;
  Compare cmp_;
  Entry e_[3]{};
};

struct MaxFilter {
  int operator()(uint64_t a, uint64_t b) const { return a > b ? 1 : (a < b ? -1 : 0); }
};

}  // namespace veltrane::transport::tuic::congestion_v2
