#include "core/transport/tlsmirror/enrollment.h"

#include "core/transport/tlsmirror/keys.h"

#include <fmt/format.h>

namespace veltrane::transport::tlsmirror {
namespace {

constexpr int kMaxGroupDepth = 64;

Error UnexpectedEOF() { return Error::New("unexpected EOF"); }

// A varint at the front of data: its value and length.
Result<std::pair<uint64_t, size_t>> Varint(std::span<const uint8_t> data) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= data.size()) return UnexpectedEOF();
    v |= uint64_t(data[i] & 0x7F) << (7 * i);
    if (!(data[i] & 0x80)) return std::pair{v, i + 1};
  }
  return Error::New("tlsmirror: invalid protobuf varint");
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// A tag: field number and wire type.
Result<std::pair<uint64_t, int>> Tag(std::span<const uint8_t> data, size_t& at) {
  auto t = Varint(data.subspan(at));
  if (!t) return t.error();
  at += t->second;
  const uint64_t field = t->first >> 3;
  if (field == 0) return Error::New("tlsmirror: invalid protobuf field number");
  return std::pair{field, int(t->first & 7)};
}

Result<size_t> Skip(std::span<const uint8_t> data, uint64_t field, int wireType, int depth) {
  switch (wireType) {
    case 0: {
      auto v = Varint(data);
      if (!v) return v.error();
      return v->second;
    }
    case 1:
      if (data.size() < 8) return UnexpectedEOF();
      return size_t(8);
    case 2: {
      auto n = Varint(data);
      if (!n) return n.error();
      if (n->first > data.size() - n->second) return UnexpectedEOF();
      return n->second + size_t(n->first);
    }
    case 3: {
      if (depth >= kMaxGroupDepth) return Error::New("tlsmirror: protobuf groups nested too deep");
      for (size_t at = 0;;) {
        auto t = Tag(data, at);
        if (!t) return t.error();
        if (t->second == 4) {
          if (t->first != field) return Error::New("tlsmirror: mismatched protobuf end group");
          return at;
        }
        auto n = Skip(data.subspan(at), t->first, t->second, depth + 1);
        if (!n) return n.error();
        at += *n;
      }
    }
    case 4: return Error::New("tlsmirror: unexpected protobuf end group");
    case 5:
      if (data.size() < 4) return UnexpectedEOF();
      return size_t(4);
    default: return Error::Format("tlsmirror: unsupported enrollment protobuf wire type {}", wireType);
  }
}

}  // namespace

Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primary) {
  auto id = deriveSecondaryKey(primary, kServerIdentifierLabel);
  if (!id) return id.error();
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : *id) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  out += kPseudoHostSuffix;
  return out;
}

Result<size_t> skipProtoValue(std::span<const uint8_t> data, uint64_t field, int wireType) {
  return Skip(data, field, wireType, 0);
}

std::vector<uint8_t> marshalEnrollmentConfirmationReq(const EnrollmentConfirmationReq& r) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t>* fields[] = {&r.ServerIdentifier, &r.ClientRandom, &r.ServerRandom, &r.Field4, &r.Field5};
  for (size_t i = 0; i < 5; ++i) {
    if (fields[i]->empty()) continue;
    out.push_back(uint8_t((i + 1) << 3 | 2));
    PutVarint(out, fields[i]->size());
    out.insert(out.end(), fields[i]->begin(), fields[i]->end());
  }
  return out;
}

Result<EnrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::span<const uint8_t> data) {
  EnrollmentConfirmationReq r;
  std::vector<uint8_t>* fields[] = {&r.ServerIdentifier, &r.ClientRandom, &r.ServerRandom, &r.Field4, &r.Field5};
  for (size_t at = 0; at < data.size();) {
    auto t = Tag(data, at);
    if (!t) return t.error();
    const auto [field, type] = *t;
    if (type != 2) {
      auto n = Skip(data.subspan(at), field, type, 0);
      if (!n) return n.error();
      at += *n;
      continue;
    }
    auto n = Varint(data.subspan(at));
    if (!n) return n.error();
    at += n->second;
    if (n->first > data.size() - at) return UnexpectedEOF();
    auto value = data.subspan(at, size_t(n->first));
    at += value.size();
    if (field >= 1 && field <= 5) fields[field - 1]->assign(value.begin(), value.end());
  }
  return r;
}

Result<EnrollmentConfirmationResp> unmarshalEnrollmentConfirmationResp(std::span<const uint8_t> data) {
  EnrollmentConfirmationResp r;
  for (size_t at = 0; at < data.size();) {
    auto t = Tag(data, at);
    if (!t) return t.error();
    const auto [field, type] = *t;
    if (field == 1 && type == 0) {
      auto v = Varint(data.subspan(at));
      if (!v) return v.error();
      at += v->second;
      r.Enrolled = v->first != 0;
      continue;
    }
    auto n = Skip(data.subspan(at), field, type, 0);
    if (!n) return n.error();
    at += *n;
  }
  return r;
}

Result<std::string> EnrollmentProcessor::Key(std::span<const uint8_t> cr, std::span<const uint8_t> sr) const {
  if (cr.size() != 32 || sr.size() != 32)
    return Error::New("tlsmirror: enrollment request is missing handshake random");
  auto k = deriveEncryptionKey(primary_, kEnrollmentSuffix, cr.first<32>(), sr.first<32>());
  if (!k) return k.error();
  return std::string(k->key.begin(), k->key.end());
}

Result<std::function<void()>> EnrollmentProcessor::add(std::weak_ptr<net::Conn> conn, std::span<const uint8_t> cr,
                                                       std::span<const uint8_t> sr) {
  auto key = Key(cr, sr);
  if (!key) return key.error();
  {
    std::lock_guard lock(mu_);
    if (!active_.emplace(*key, std::move(conn)).second)
      return Error::New("tlsmirror: enrollment connection already exists");
  }
  return std::function<void()>([weak = weak_from_this(), key = *key] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->active_.erase(key);
    }
  });
}

Result<bool> EnrollmentProcessor::verify(const EnrollmentConfirmationReq& req) {
  auto key = Key(req.ClientRandom, req.ServerRandom);
  if (!key) return key.error();
  std::lock_guard lock(mu_);
  return active_.count(*key) > 0;
}

std::shared_ptr<EnrollmentProcessor> enrollmentProcessorFor(std::span<const uint8_t> primary) {
  static std::mutex mu;
  // Processors live as long as the process.
  static auto* registry = new std::map<std::string, std::shared_ptr<EnrollmentProcessor>>();
  std::lock_guard lock(mu);
  auto& p = (*registry)[std::string(primary.begin(), primary.end())];
  if (!p) p = std::make_shared<EnrollmentProcessor>(std::vector<uint8_t>(primary.begin(), primary.end()));
  return p;
}

}  // namespace veltrane::transport::tlsmirror
