// The pipe security setting: an SDDL security descriptor read with the
// system conversion's syntax and applied to the Unix users that connect.
#include "core/adapter/inbound/pipe.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane::adapter::inbound {
namespace {

// ERROR_INVALID_PARAMETER, the conversion's answer to a text it cannot read.
Error Invalid() { return Error::New("The parameter is incorrect."); }

// Who an account stands for on this system.
struct Principal {
  enum Kind { kNobody, kEveryone, kRoot, kOwner, kUid } kind = kNobody;
  uid_t uid = 0;
  bool Matches(uid_t peer, uid_t owner) const {
    switch (kind) {
      case kEveryone:
        return true;
      case kRoot:
        return peer == 0;
      case kOwner:
        return peer == owner;
      case kUid:
        return peer == uid;
      case kNobody:
        break;
    }
    return false;
  }
};

constexpr std::array<std::string_view, 65> kSidAliases = {
    "AA", "AC", "AN", "AO", "AP", "AS", "AU", "BA", "BG", "BO", "BU", "CA", "CD", "CG", "CN", "CO", "CY",
    "DA", "DC", "DD", "DG", "DU", "EA", "ED", "EK", "ER", "ES", "HA", "HI", "IS", "IU", "KA", "LA", "LG",
    "LS", "LU", "LW", "ME", "MP", "MU", "NO", "NS", "NU", "OW", "PA", "PO", "PS", "PU", "RA", "RC", "RD",
    "RE", "RM", "RO", "RS", "RU", "SA", "SI", "SO", "SS", "SU", "SY", "UD", "WD", "WR"};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "S-1-<authority>[-<sub>]..." with at most 15 sub-authorities.
bool ValidSidLiteral(std::string_view s) {
  if (s.size() < 5 || (s[0] != 'S' && s[0] != 's') || s[1] != '-' || s[2] != '1' || s[3] != '-') return false;
  s.remove_prefix(4);
  int parts = 0;
  while (true) {
    auto dash = s.find('-');
    auto part = s.substr(0, dash);
    if (!AllDigits(part) || part.size() > 20) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return parts >= 1 && parts <= 16;
}

Result<Principal> ReadSid(std::string_view s) {
  for (auto a : kSidAliases) {
    if (s == a) {
      Principal p;
      if (s == "WD" || s == "BU" || s == "AU" || s == "IU") p.kind = Principal::kEveryone;
      if (s == "SY" || s == "BA" || s == "LA") p.kind = Principal::kRoot;
      if (s == "OW" || s == "CO") p.kind = Principal::kOwner;
      return p;
    }
  }
  if (!ValidSidLiteral(s)) return Invalid();
  Principal p;
  std::string up(s);
  up[0] = 'S';
  if (up == "S-1-1-0" || up == "S-1-5-32-545" || up == "S-1-5-11" || up == "S-1-5-4") p.kind = Principal::kEveryone;
  if (up == "S-1-5-18" || up == "S-1-5-32-544") p.kind = Principal::kRoot;
  if (up == "S-1-3-4" || up == "S-1-3-0") p.kind = Principal::kOwner;
  // The Unix user SIDs: S-1-22-1-<uid>.
  constexpr std::string_view kUnixUser = "S-1-22-1-";
  if (up.rfind(kUnixUser, 0) == 0 && AllDigits(std::string_view(up).substr(kUnixUser.size()))) {
    uint64_t v = 0;
    auto tail = std::string_view(up).substr(kUnixUser.size());
    auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
    if (ec == std::errc() && v <= UINT32_MAX) {
      p.kind = Principal::kUid;
      p.uid = static_cast<uid_t>(v);
    }
  }
  return p;
}

// Splits s into two-letter tokens, each of which must be in the table.
template <size_t N>
bool TwoLetterTokens(std::string_view s, const std::array<std::pair<std::string_view, uint32_t>, N>& table,
                     uint32_t* mask) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto tok = s.substr(i, 2);
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.first == tok; });
    if (it == table.end()) return false;
    if (mask != nullptr) *mask |= it->second;
  }
  return true;
}

constexpr std::array<std::pair<std::string_view, uint32_t>, 9> kAceFlags = {{
    {"CI", 0x02}, {"OI", 0x01}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80},
    {"TP", 0x00}, {"CR", 0x00},
}};
constexpr uint32_t kInheritOnly = 0x08;

constexpr std::array<std::pair<std::string_view, uint32_t>, 27> kRights = {{
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"RC", 0x00020000},
    {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000}, {"RP", 0x00000010}, {"WP", 0x00000020},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008}, {"LO", 0x00000080},
    {"DT", 0x00000040}, {"CR", 0x00000100}, {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006}, {"KX", 0x00020019},
    {"NR", 0x00000001}, {"NW", 0x00000002},
}};

// What a connecting client needs: read and write of the pipe's data.
constexpr uint32_t kReadBits = 0x80000000 | 0x10000000 | 0x1;
constexpr uint32_t kWriteBits = 0x40000000 | 0x10000000 | 0x2;
constexpr unsigned kRead = 1, kWrite = 2;

bool ReadRights(std::string_view s, uint32_t* mask) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    auto hex = s.substr(2);
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), *mask, 16);
    return ec == std::errc() && ptr == hex.data() + hex.size();
  }
  if (AllDigits(s)) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *mask, 10);
    return ec == std::errc() && ptr == s.data() + s.size();
  }
  return TwoLetterTokens(s, kRights, mask);
}

bool ValidGuid(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

struct Ace {
  bool allow = false;
  bool applies = true;  // false for entries that never decide access here
  unsigned bits = 0;    // kRead / kWrite
  Principal who;
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

Result<Ace> ReadAce(std::string_view body, bool dacl) {
  std::vector<std::string_view> f;
  while (true) {
    auto semi = body.find(';');
    f.push_back(body.substr(0, semi));
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  // Resource attribute entries carry a seventh field.
  if (f.size() != 6 && !(f.size() == 7 && !dacl && f[0] == "RA")) return Invalid();
  Ace a;
  if (dacl) {
    if (!OneOf(f[0], {"A", "D", "OA", "OD", "XA", "XD", "ZA"})) return Invalid();
  } else if (!OneOf(f[0], {"AU", "AL", "OU", "OL", "ML", "XU", "RA", "SP"})) {
    return Invalid();
  }
  uint32_t flags = 0;
  if (!TwoLetterTokens(f[1], kAceFlags, &flags)) return Invalid();
  uint32_t mask = 0;
  if (!ReadRights(f[2], &mask)) return Invalid();
  if (!ValidGuid(f[3]) || !ValidGuid(f[4])) return Invalid();
  auto who = ReadSid(f[5]);
  if (!who) return who.error();
  a.who = *who;
  a.allow = f[0] == "A";
  // Object entries name directory objects, conditional allows grant nothing
  // without their condition, and inherit-only entries skip the object.
  a.applies = dacl && (f[0] == "A" || f[0] == "D" || f[0] == "XD") && (flags & kInheritOnly) == 0;
  if (mask & kReadBits) a.bits |= kRead;
  if (mask & kWriteBits) a.bits |= kWrite;
  return a;
}

bool IsTag(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' && OneOf(s.substr(i, 1), {"O", "G", "D", "S"});
}

struct Descriptor {
  bool hasDacl = false;
  bool nullDacl = false;
  std::vector<Ace> aces;
};

Result<Descriptor> Parse(std::string_view s) {
  Descriptor d;
  bool seen[4] = {false, false, false, false};
  size_t i = 0;
  if (s.empty()) return Invalid();
  while (i < s.size()) {
    if (!IsTag(s, i)) return Invalid();
    const char tag = s[i];
    const int slot = tag == 'O' ? 0 : tag == 'G' ? 1 : tag == 'D' ? 2 : 3;
    if (seen[slot]) return Invalid();
    seen[slot] = true;
    i += 2;
    size_t end = i;
    while (end < s.size() && !IsTag(s, end)) {
      if (s[end] == '(') {
        auto close = s.find(')', end);
        if (close == std::string_view::npos) return Invalid();
        end = close + 1;
      } else {
        ++end;
      }
    }
    std::string_view part = s.substr(i, end - i);
    i = end;
    if (tag == 'O' || tag == 'G') {
      if (auto sid = ReadSid(part); !sid) return sid.error();
      continue;
    }
    // Flags, then the entries.
    auto open = part.find('(');
    std::string_view flags = part.substr(0, open);
    bool noAccessControl = false;
    while (!flags.empty()) {
      if (flags.rfind("NO_ACCESS_CONTROL", 0) == 0) {
        noAccessControl = true;
        flags.remove_prefix(17);
      } else if (flags.rfind("AI", 0) == 0 || flags.rfind("AR", 0) == 0) {
        flags.remove_prefix(2);
      } else if (flags[0] == 'P') {
        flags.remove_prefix(1);
      } else {
        return Invalid();
      }
    }
    std::vector<Ace> aces;
    while (open != std::string_view::npos && open < part.size()) {
      if (part[open] != '(') return Invalid();
      auto close = part.find(')', open);
      auto ace = ReadAce(part.substr(open + 1, close - open - 1), tag == 'D');
      if (!ace) return ace.error();
      aces.push_back(*ace);
      open = close + 1;
    }
    if (tag == 'D') {
      d.hasDacl = true;
      d.nullDacl = noAccessControl;
      d.aces = std::move(aces);
    }
  }
  return d;
}

}  // namespace

PipeSecurity PipeSecurity::OwnerOnly(uid_t owner) {
  return PipeSecurity([owner](uid_t peer) { return peer == owner; });
}

Result<PipeSecurity> PipeSecurity::FromSDDL(std::string_view sddl, uid_t owner) {
  auto d = Parse(sddl);
  if (!d) return d.error();
  if (!d->hasDacl || d->nullDacl) return PipeSecurity([](uid_t) { return true; });
  auto aces = std::make_shared<const std::vector<Ace>>(std::move(d->aces));
  return PipeSecurity([aces, owner](uid_t peer) {
    // Entries decide in order: a right is granted by the first allowing
    // entry before any denying one.
    unsigned granted = 0, denied = 0;
    for (const auto& a : *aces) {
      if (!a.applies || !a.who.Matches(peer, owner)) continue;
      unsigned open = a.bits & ~(granted | denied);
      if (a.allow) {
        granted |= open;
      } else {
        denied |= open;
      }
    }
    return (granted & (kRead | kWrite)) == (kRead | kWrite);
  });
}

}  // namespace veltrane::adapter::inbound
