#include "core/adapter/provider/override/path.h"

#include <fmt/format.h>

namespace veltrane::adapter::provider::override {
namespace {

using yaml::Mapping;
using yaml::Sequence;
using K = overridePathSegmentKind;

const Value kNull;

Error InvalidPath() { return Error::New("invalid path"); }

// i counted from the end when negative.
int64_t Resolve(int64_t i, size_t n) { return i < 0 ? i + static_cast<int64_t>(n) : i; }

Error Lookup(const Value& v, overrideSegments s, Stream& out) {
  if (s.empty()) {
    out.push_back(v);
    return {};
  }
  const overridePathSegment& seg = s.front();
  overrideSegments rest = s.subspan(1);
  switch (seg.kind) {
    case K::kKey:
      if (v.IsMapping()) {
        const Value* e = v.AsMapping().Find(seg.key);
        return Lookup(e ? *e : kNull, rest, out);
      }
      out.emplace_back();
      return {};
    case K::kIndex:
      if (v.IsSequence()) {
        const Sequence& l = v.AsSequence();
        int64_t j = Resolve(seg.index, l.size());
        if (j >= 0 && j < static_cast<int64_t>(l.size())) return Lookup(l[static_cast<size_t>(j)], rest, out);
      }
      out.emplace_back();
      return {};
    case K::kIterate:
      if (v.IsMapping()) {
        const Mapping& m = v.AsMapping();
        for (size_t i : overrideSortedKeys(m)) {
          if (Error err = Lookup(m.at(i).second, rest, out)) return err;
        }
      } else if (v.IsSequence()) {
        for (const Value& e : v.AsSequence()) {
          if (Error err = Lookup(e, rest, out)) return err;
        }
      }
      return {};
  }
  return InvalidPath();
}

Error Expand(const Value& v, std::vector<overridePathSegment>& path, overrideSegments s,
             std::vector<overrideTargetSelection>& out) {
  if (s.empty()) {
    out.push_back({&v, path});
    return {};
  }
  const overridePathSegment& seg = s.front();
  overrideSegments rest = s.subspan(1);
  auto step = [&](overridePathSegment where, const Value& next) {
    path.push_back(std::move(where));
    Error err = Expand(next, path, rest, out);
    path.pop_back();
    return err;
  };
  switch (seg.kind) {
    case K::kKey:
      if (v.IsNull()) return step(seg, kNull);
      if (v.IsMapping()) {
        const Value* e = v.AsMapping().Find(seg.key);
        return step(seg, e ? *e : kNull);
      }
      return {};
    case K::kIndex:
      if (v.IsNull()) return step(seg, kNull);
      if (v.IsSequence()) {
        const Sequence& l = v.AsSequence();
        int64_t j = Resolve(seg.index, l.size());
        if (j < 0) return {};
        const Value& next = j < static_cast<int64_t>(l.size()) ? l[static_cast<size_t>(j)] : kNull;
        return step(overridePathSegment::Index(j), next);
      }
      return {};
    case K::kIterate:
      if (v.IsMapping()) {
        const Mapping& m = v.AsMapping();
        for (size_t i : overrideSortedKeys(m)) {
          if (Error err = step(overridePathSegment::Key(m.at(i).first), m.at(i).second)) return err;
        }
      } else if (v.IsSequence()) {
        const Sequence& l = v.AsSequence();
        for (size_t k = 0; k < l.size(); ++k) {
          if (Error err = step(overridePathSegment::Index(static_cast<int64_t>(k)), l[k])) return err;
        }
      }
      return {};
  }
  return InvalidPath();
}

Error Update(Value& v, overrideSegments s, const overrideUpdater& f) {
  if (s.empty()) {
    auto r = f(v);
    if (!r) return r.error();
    if (r->has_value()) v = std::move(**r);
    return {};
  }
  const overridePathSegment& seg = s.front();
  overrideSegments rest = s.subspan(1);
  switch (seg.kind) {
    case K::kKey: {
      if (v.IsNull()) v = Mapping{};
      if (!v.IsMapping()) return {};
      Mapping& m = v.AsMapping();
      if (Value* e = m.Find(seg.key)) return Update(*e, rest, f);
      Value fresh;
      if (Error err = Update(fresh, rest, f)) return err;
      m.Set(seg.key, std::move(fresh));
      return {};
    }
    case K::kIndex: {
      if (v.IsNull()) v = Sequence{};
      if (!v.IsSequence()) return {};
      Sequence& l = v.AsSequence();
      int64_t j = Resolve(seg.index, l.size());
      if (j < 0) return Error::Format("array index {} is out of range", seg.index);
      if (j >= static_cast<int64_t>(l.size())) {
        if (j >= kMaxExtendedListLength) {
          return Error::Format("array index {} is beyond the limit of {} elements", seg.index, kMaxExtendedListLength);
        }
        l.resize(static_cast<size_t>(j) + 1);
      }
      return Update(l[static_cast<size_t>(j)], rest, f);
    }
    case K::kIterate:
      if (v.IsMapping()) {
        Mapping& m = v.AsMapping();
        for (size_t i = 0; i < m.size(); ++i) {
          if (Error err = Update(*m.Find(m.at(i).first), rest, f)) return err;
        }
      } else if (v.IsSequence()) {
        for (Value& e : v.AsSequence()) {
          if (Error err = Update(e, rest, f)) return err;
        }
      }
      return {};
  }
  return InvalidPath();
}

Error Delete(Value& v, const std::vector<overrideSegments>& paths) {
  for (overrideSegments p : paths) {
    K k = p.front().kind;
    if (k != K::kKey && k != K::kIndex && k != K::kIterate) return InvalidPath();
  }
  if (v.IsMapping()) {
    Mapping& m = v.AsMapping();
    std::vector<bool> drop(m.size(), false);
    bool any = false;
    for (size_t i = 0; i < m.size(); ++i) {
      const std::string& key = m.at(i).first;
      std::vector<overrideSegments> rest;
      for (overrideSegments p : paths) {
        const overridePathSegment& seg = p.front();
        bool match = seg.kind == K::kIterate || (seg.kind == K::kKey && seg.key == key);
        if (!match) continue;
        if (p.size() == 1) {
          drop[i] = any = true;
          break;
        }
        rest.push_back(p.subspan(1));
      }
      if (!drop[i] && !rest.empty()) {
        if (Error err = Delete(*m.Find(key), rest)) return err;
      }
    }
    if (any) {
      Mapping kept;
      for (size_t i = 0; i < m.size(); ++i) {
        if (drop[i]) continue;
        std::string key = m.at(i).first;
        Value* e = m.Find(key);
        kept.Set(std::move(key), std::move(*e));
      }
      m = std::move(kept);
    }
    return {};
  }
  if (v.IsSequence()) {
    Sequence& l = v.AsSequence();
    size_t n = l.size();
    std::vector<bool> drop(n, false);
    std::vector<std::vector<overrideSegments>> rest(n);
    for (overrideSegments p : paths) {
      const overridePathSegment& seg = p.front();
      auto mark = [&](size_t pos) {
        if (p.size() == 1) {
          drop[pos] = true;
        } else {
          rest[pos].push_back(p.subspan(1));
        }
      };
      if (seg.kind == K::kIndex) {
        int64_t j = Resolve(seg.index, n);
        if (j >= 0 && j < static_cast<int64_t>(n)) mark(static_cast<size_t>(j));
      } else if (seg.kind == K::kIterate) {
        for (size_t k = 0; k < n; ++k) mark(k);
      }
    }
    Sequence kept;
    kept.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      if (drop[k]) continue;
      if (!rest[k].empty()) {
        if (Error err = Delete(l[k], rest[k])) return err;
      }
      kept.push_back(std::move(l[k]));
    }
    l = std::move(kept);
    return {};
  }
  return {};
}

}  // namespace

std::string overridePathText(overrideSegments segments) {
  std::string out = ".";
  for (size_t i = 0; i < segments.size(); ++i) {
    const overridePathSegment& seg = segments[i];
    switch (seg.kind) {
      case K::kKey:
        if (i > 0) out += '.';
        out += seg.key;
        break;
      case K::kIndex: out += fmt::format("[{}]", seg.index); break;
      case K::kIterate: out += "[]"; break;
    }
  }
  return out;
}

Result<Stream> lookupOverridePathStream(const Value& v, overrideSegments segments) {
  Stream out;
  if (Error err = Lookup(v, segments, out)) return err;
  return out;
}

Result<std::vector<overrideTargetSelection>> expandOverrideTargetPath(const Value& v,
                                                                      std::vector<overridePathSegment> path_so_far,
                                                                      overrideSegments segments) {
  std::vector<overrideTargetSelection> out;
  if (Error err = Expand(v, path_so_far, segments, out)) return err;
  return out;
}

Error updateOverridePath(Value& v, overrideSegments segments, const overrideUpdater& updater) {
  return Update(v, segments, updater);
}

Error deleteOverridePaths(Value& v, const std::vector<overrideSegments>& paths) {
  std::vector<overrideSegments> walk;
  for (overrideSegments p : paths) {
    if (!p.empty()) walk.push_back(p);
  }
  if (walk.empty()) return {};
  return Delete(v, walk);
}

}  // namespace veltrane::adapter::provider::override
