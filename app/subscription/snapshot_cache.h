// The sealed copy of the last status answer, "availability.bin" in the work
// directory: a 12-byte nonce, the AES-256-GCM ciphertext of the
// CachedSnapshot's JSON and its 16-byte tag. The key is derived from the
// host and user names with HKDF-SHA-256 and a fixed salt and label, so a
// file from another machine or account, or one changed on disk, fails
// authentication. Anyone on this machine can derive the key: it gives
// integrity, not secrecy, and nothing secret is stored under it.
#pragma once

#include "app/errors/app_error.h"
#include "app/result/expected.h"
#include "app/runtime/clock.h"
#include "app/subscription/records.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrix::subscription {

inline constexpr std::string_view kSnapshotTarget = "veltrane_lib::subscription::snapshot_cache";
inline constexpr std::string_view kSnapshotFile = "availability.bin";
inline constexpr std::string_view kLegacySnapshotFile = "availability.json";
// Part of the file format: every version must keep both.
inline constexpr std::string_view kSnapshotKeySalt = "tamrix/availability-snapshot/salt/v01";
inline constexpr std::string_view kSnapshotKeyLabel = "tamrix-availability-key1";
// A larger file is refused before it is read.
inline constexpr size_t kSnapshotMaxBytes = 64 * 1024;

// Where the key's names come from; tests stand in another machine or user.
struct KeyIdentity {
  std::function<Expected<std::string, std::string>()> host;
  std::function<Expected<std::string, std::string>()> user;
};
// gethostname and the effective user's name.
KeyIdentity SystemIdentity();

using SnapshotKey = std::array<uint8_t, 32>;
Expected<SnapshotKey, AppError> DeriveSnapshotCacheKey(const KeyIdentity& id = SystemIdentity());

// Seals under key and nonce: nonce, ciphertext, tag.
Expected<std::string, AppError> SealBytes(const SnapshotKey& key, const std::array<uint8_t, 12>& nonce,
                                          std::string_view plaintext);
// The plaintext when the tag matches, else none.
std::optional<std::string> OpenBytes(const SnapshotKey& key, std::string_view file);

// Every failure is logged here and not reported.
void SealSnapshotCache(const std::string& work_dir, const SubscribeData& data, int64_t checked_at_ms,
                       runtime::RandomSource& random = *runtime::SystemRandom(),
                       const KeyIdentity& id = SystemIdentity());
// None for a missing, unauthentic or undecodable file; the age is the
// caller's to judge.
std::optional<CachedSnapshot> LoadSnapshotCache(const std::string& work_dir, const KeyIdentity& id = SystemIdentity());

void RemoveLegacySnapshotFile(const std::string& work_dir);
void RemoveSnapshotCache(const std::string& work_dir);

}  // namespace tamrix::subscription
