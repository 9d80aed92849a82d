#include "core/component/trie/succinct/domain_set.h"

#include "core/common/binio/binio.h"
#include "core/common/textfmt/textfmt.h"
#include "core/component/trie/domain.h"

#include <algorithm>
#include <array>

namespace veltrane::trie::succinct {

namespace {

// Code points in reverse order; an invalid byte reads as U+FFFD.
std::string ReverseRunes(std::string_view s) {
  std::vector<char32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = textfmt::DecodeRune(s, i);
    runes.push_back(r.r);
    i += r.n;
  }
  std::string out;
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) textfmt::AppendRune(out, *it);
  return out;
}

void SetBit(std::vector<uint64_t>& words, size_t i) {
  if (words.size() <= i / 64) words.resize(i / 64 + 1, 0);
  words[i / 64] |= uint64_t{1} << (i % 64);
}

// kSelectInByte[b][r]: the position of the r-th one bit of byte b.
const std::array<std::array<uint8_t, 8>, 256> kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i) {
      if ((b >> i) & 1) t[b][r++] = static_cast<uint8_t>(i);
    }
  }
  return t;
}();

// The position of the r-th (from 0) one bit of w, a byte at a time.
int SelectInWord(uint64_t w, size_t r) {
  for (int byte = 0;; ++byte, w >>= 8) {
    const auto ones = static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(w & 0xFF)));
    if (r < ones) return byte * 8 + kSelectInByte[w & 0xFF][r];
    r -= ones;
  }
}

// Reads an ASCII name from its end, lower-casing A to Z, without a copy.
struct AsciiKey {
  std::string_view name;
  uint8_t operator[](size_t i) const {
    auto c = static_cast<uint8_t>(name[name.size() - 1 - i]);
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
  }
};
struct BytesKey {
  std::string_view key;
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(key[i]); }
};

struct Cursor {
  size_t pos;
  size_t index;
};

// A stack whose first entries need no allocation.
class CursorStack {
 public:
  void push(Cursor c) {
    if (n_ < inline_.size()) {
      inline_[n_++] = c;
    } else {
      more_.push_back(c);
    }
  }
  bool empty() const { return n_ == 0; }
  Cursor pop() {
    if (!more_.empty()) {
      Cursor c = more_.back();
      more_.pop_back();
      return c;
    }
    return inline_[--n_];
  }

 private:
  std::array<Cursor, 2> inline_{};
  size_t n_ = 0;
  std::vector<Cursor> more_;
};

}  // namespace

Error DomainSetBuilder::Insert(std::string_view pattern) {
  auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return labels.error();
  auto key = [](const std::vector<std::string>& ls, size_t from) {
    std::string joined;
    for (size_t i = from; i < ls.size(); ++i) {
      if (i > from) joined += '.';
      joined += (i == 0 && ls[i].empty()) ? std::string("+") : ls[i];
    }
    return ReverseRunes(joined);
  };
  if ((*labels)[0] == "+") keys_.push_back(key(*labels, 1));
  keys_.push_back(key(*labels, 0));
  return {};
}

DomainSetPtr DomainSetBuilder::Build() {
  std::vector<std::string> keys;
  keys.swap(keys_);
  return DomainSet::buildDomainSet(std::move(keys));
}

DomainSetPtr DomainSet::buildDomainSet(std::vector<std::string> keys) {
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  struct Range {
    size_t b, e;
  };
  std::vector<Range> level{{0, keys.size()}}, next;
  size_t node = 0, pos = 0;
  for (size_t d = 0; !level.empty(); ++d) {
    next.clear();
    for (Range r : level) {
      if (keys[r.b].size() == d) {
        SetBit(set->leaves_, node);
        ++r.b;
      }
      for (size_t i = r.b; i < r.e;) {
        const char c = keys[i][d];
        size_t j = i;
        while (j < r.e && keys[j][d] == c) ++j;
        next.push_back({i, j});
        set->labels_.push_back(c);
        ++pos;
        if (set->labelBitmap_.size() <= pos / 64) set->labelBitmap_.resize(pos / 64 + 1, 0);
        i = j;
      }
      SetBit(set->labelBitmap_, pos);
      ++pos;
      ++node;
    }
    level.swap(next);
  }
  set->labelBitmap_.resize((pos + 63) / 64);
  set->init();
  return set;
}

void DomainSet::init() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  int32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t x = labelBitmap_[w];
    while (x != 0) {
      if (ones % 32 == 0) selects_.push_back(static_cast<int32_t>(w * 64 + __builtin_ctzll(x)));
      x &= x - 1;
      ++ones;
    }
  }
  ranks_.back() = ones;
}

size_t DomainSet::countZeros(size_t pos) const {
  size_t w = pos / 64;
  size_t ones = static_cast<size_t>(ranks_[w]);
  if (pos % 64 != 0) ones += static_cast<size_t>(__builtin_popcountll(labelBitmap_[w] & ((uint64_t{1} << (pos % 64)) - 1)));
  return pos - ones;
}

size_t DomainSet::selectIthOne(size_t i) const {
  size_t w = static_cast<size_t>(selects_[i / 32]) / 64;
  while (static_cast<size_t>(ranks_[w + 1]) <= i) ++w;
  return w * 64 + static_cast<size_t>(SelectInWord(labelBitmap_[w], i - static_cast<size_t>(ranks_[w])));
}

template <typename Key>
bool DomainSet::hasKey(const Key& key, size_t len) const {
  if (len == 0) return leaf(0);
  CursorStack stack;
  size_t node = 0, pos = 0, i = 0;
  for (;;) {
    // Follow the key's bytes as far as they go.
    bool backtrack = false;
    while (!backtrack) {
      if (bit(pos)) {
        backtrack = true;
        break;
      }
      const auto edge = static_cast<uint8_t>(labels_[pos - node]);
      if (edge == '+') return true;
      if (edge == '*') {
        stack.push({pos, i});
      } else if (edge == key[i]) {
        const size_t child = pos - node + 1;
        if (++i == len) {
          if (leaf(child)) return true;
          if (stack.empty()) return false;
          backtrack = true;
          break;
        }
        node = child;
        pos = selectIthOne(child - 1) + 1;
        continue;
      }
      ++pos;
    }
    // Let the latest "*" take the rest of its label and go on after it.
    for (;;) {
      if (stack.empty()) return false;
      const Cursor c = stack.pop();
      const size_t child = countZeros(c.pos + 1);
      size_t j = c.index;
      while (j < len && key[j] != '.') ++j;
      if (j == len) {
        if (leaf(child)) return true;
        continue;
      }
      size_t q = selectIthOne(child - 1) + 1;
      while (!bit(q) && labels_[q - child] != '.') ++q;
      if (bit(q)) continue;
      node = child;
      pos = q;
      i = j;
      break;
    }
  }
}

bool DomainSet::Has(std::string_view name) const {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
  if (ascii) return hasKey(AsciiKey{name}, name.size());
  // As the keys of inserted patterns are: lower-cased, reversed by code point.
  std::string key = ReverseRunes(ToLower(name));
  return hasKey(BytesKey{key}, key.size());
}

void DomainSet::Foreach(const std::function<bool(const std::string&)>& visit) const {
  struct Frame {
    size_t node, pos;
  };
  std::vector<Frame> stack{{0, 0}};
  std::string prefix;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (bit(top.pos)) {
      stack.pop_back();
      if (!stack.empty()) prefix.pop_back();
      continue;
    }
    const size_t child = top.pos - top.node + 1;
    prefix.push_back(labels_[top.pos - top.node]);
    ++top.pos;
    if (leaf(child)) {
      std::string_view p = prefix;
      if (p.ends_with('+')) p.remove_suffix(1);
      if (!visit(ReverseRunes(p))) return;
    }
    stack.push_back({child, selectIthOne(child - 1) + 1});
  }
}

void DomainSet::WriteBin(std::vector<uint8_t>& out) const {
  out.push_back(1);
  binio::PutI64(out, static_cast<int64_t>(leaves_.size()));
  for (uint64_t w : leaves_) binio::PutU64(out, w);
  binio::PutI64(out, static_cast<int64_t>(labelBitmap_.size()));
  for (uint64_t w : labelBitmap_) binio::PutU64(out, w);
  binio::PutI64(out, static_cast<int64_t>(labels_.size()));
  out.insert(out.end(), labels_.begin(), labels_.end());
}

size_t DomainSet::ByteSize() const {
  return sizeof(*this) + leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
}

namespace {

// A length field that must be above 0 and fit in what is left.
Result<size_t> Length(binio::Reader& r, size_t unit) {
  auto n = r.I64();
  if (!n) return n.error();
  if (*n <= 0 || static_cast<uint64_t>(*n) > r.Remaining() / unit) return Error::New("length is invalid");
  return static_cast<size_t>(*n);
}

Result<std::vector<uint64_t>> Words(binio::Reader& r) {
  auto n = Length(r, 8);
  if (!n) return n.error();
  std::vector<uint64_t> out(*n);
  for (auto& w : out) w = *r.U64();
  return out;
}

}  // namespace

Result<DomainSetPtr> ReadDomainSetBin(std::span<const uint8_t>& in) {
  binio::Reader r(in);
  auto version = r.U8();
  if (!version) return version.error();
  if (*version != 1) return Error::New("version is invalid");
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  auto leaves = Words(r);
  if (!leaves) return leaves.error();
  auto bitmap = Words(r);
  if (!bitmap) return bitmap.error();
  auto k = Length(r, 1);
  if (!k) return k.error();
  auto labels = r.Bytes(*k);
  set->leaves_ = std::move(*leaves);
  set->labelBitmap_ = std::move(*bitmap);
  set->labels_.assign(reinterpret_cast<const char*>(labels->data()), labels->size());

  // The arrays must describe one trie in level order: a one bit per node
  // and a zero bit per edge, each edge leading to a later node, and the
  // last node ending the bitmap. Lookups then stay inside the arrays.
  const Error bad = Error::New("invalid domain set structure");
  const size_t zeros = set->labels_.size();
  const size_t total = zeros + zeros + 1;
  const auto& bm = set->labelBitmap_;
  if (total > bm.size() * 64 || total <= (bm.size() - 1) * 64) return bad;
  size_t ones = 0, seenZeros = 0;
  for (size_t p = 0; p < bm.size() * 64; ++p) {
    const bool one = ((bm[p / 64] >> (p % 64)) & 1) != 0;
    if (p >= total) {
      if (one) return bad;
      continue;
    }
    if (one) {
      ++ones;
    } else {
      if (ones > seenZeros) return bad;
      ++seenZeros;
    }
  }
  if (ones != zeros + 1 || !set->bit(total - 1)) return bad;
  if (set->leaves_.size() > (ones + 63) / 64) return Error::New("length is invalid");
  set->init();
  in = r.Rest();
  return DomainSetPtr(std::move(set));
}

}  // namespace veltrane::trie::succinct
