// Paths into a value: reading them as a stream, expanding an assignment
// target into concrete places, updating and deleting. Update and delete
// change the mappings and lists of the value in place.
#pragma once

#include "core/adapter/provider/override/value.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace veltrane::adapter::provider::override {

enum class overridePathSegmentKind : uint8_t { kKey = 0, kIndex = 1, kIterate = 2 };

struct overridePathSegment {
  overridePathSegmentKind kind = overridePathSegmentKind::kKey;
  std::string key;    // kKey
  int64_t index = 0;  // kIndex; negative counts from the end

  static overridePathSegment Key(std::string k) { return {overridePathSegmentKind::kKey, std::move(k), 0}; }
  static overridePathSegment Index(int64_t i) { return {overridePathSegmentKind::kIndex, {}, i}; }
  static overridePathSegment Iterate() { return {overridePathSegmentKind::kIterate, {}, 0}; }
  friend bool operator==(const overridePathSegment&, const overridePathSegment&) = default;
};

using overrideSegments = std::span<const overridePathSegment>;

// ".", ".a[0].b", ".[]"; keys are written unquoted.
std::string overridePathText(overrideSegments segments);

struct overridePath {
  std::vector<overridePathSegment> segments;  // none: the value itself
  std::string String() const { return overridePathText(segments); }
};

// The values the path reads from v.
Result<Stream> lookupOverridePathStream(const Value& v, overrideSegments segments);

// One concrete place an assignment target names: the value there (a shared
// null when the place does not exist yet; otherwise a pointer into the
// expanded value, valid until it changes) and its path of key and index
// segments.
struct overrideTargetSelection {
  const Value* value = nullptr;
  std::vector<overridePathSegment> path;
};
Result<std::vector<overrideTargetSelection>> expandOverrideTargetPath(const Value& v,
                                                                      std::vector<overridePathSegment> path_so_far,
                                                                      overrideSegments segments);

// The new value for a place from its current one; no value keeps it.
using overrideUpdater = std::function<Result<OptValue>(const Value& current)>;
// Replaces the place the segments name by updater(old value), creating
// mappings, lists and entries on the way; v is changed in place.
Error updateOverridePath(Value& v, overrideSegments segments, const overrideUpdater& updater);
// Removes every place one of the paths names; empty paths are ignored.
Error deleteOverridePaths(Value& v, const std::vector<overrideSegments>& paths);

}  // namespace veltrane::adapter::provider::override
