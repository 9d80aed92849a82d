#include "core/component/ech/echparser/echparser.h"

#include "core/common/binio/wire.h"

namespace veltrane::ech::echparser {
namespace {

using Reader = binio::WireReader;

std::vector<uint8_t> Copy(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

ParsedConfig Fail(std::string_view field) { return ParsedConfig{false, {}, EchConfigErr(field)}; }

}  // namespace

const Error ErrMalformedECHConfig = Error::New("tls: malformed ECHConfig");

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::WithCause("tls: malformed ECHConfig", ErrMalformedECHConfig);
  return Error::WithCause(fmt::format("tls: malformed ECHConfig, invalid {} field", field), ErrMalformedECHConfig);
}

ParsedConfig ParseECHConfig(std::span<const uint8_t> data) {
  Reader head(data);
  ECHConfig c;
  if (!head.U16(c.Version)) return Fail("version");
  if (!head.U16(c.Length) || data.size() < size_t(c.Length) + 4) return Fail("length");
  if (c.Version != kECHVersion) return ParsedConfig{true, {}, {}};
  c.raw = Copy(data.first(size_t(c.Length) + 4));

  Reader r(data.subspan(4, c.Length));
  std::span<const uint8_t> s;
  if (!r.U8(c.ConfigID)) return Fail("config_id");
  if (!r.U16(c.KemID)) return Fail("kem_id");
  if (!r.V16(s)) return Fail("public_key");
  c.PublicKey = Copy(s);
  if (!r.V16(s)) return Fail("cipher_suites");
  for (Reader suites(s); !suites.Empty();) {
    ECHCipher cs;
    if (!suites.U16(cs.KDFID)) return Fail("cipher_suites kdf_id");
    if (!suites.U16(cs.AEADID)) return Fail("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!r.U8(c.MaxNameLength)) return Fail("maximum_name_length");
  if (!r.V8(s)) return Fail("public_name");
  c.PublicName = Copy(s);
  if (!r.V16(s)) return Fail("extensions");
  for (Reader exts(s); !exts.Empty();) {
    ECHExtension e;
    if (!exts.U16(e.Type)) return Fail("extensions type");
    std::span<const uint8_t> d;
    if (!exts.V16(d)) return Fail("extensions data");
    e.Data = Copy(d);
    c.Extensions.push_back(std::move(e));
  }
  return ParsedConfig{false, std::move(c), {}};
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data) {
  if (data.size() < 2 || uint16_t(data[0] << 8 | data[1]) != uint16_t(data.size() - 2))
    return Error::New("tls: malformed ECHConfigList");
  std::vector<ECHConfig> out;
  auto rest = data.subspan(2);
  while (!rest.empty()) {
    if (rest.size() < 4) return EchConfigErr("");
    ParsedConfig p = ParseECHConfig(rest);
    if (p.err) return p.err;
    size_t len = size_t(rest[2] << 8 | rest[3]) + 4;
    rest = rest.subspan(len);
    if (!p.skip) out.push_back(std::move(p.config));
  }
  return out;
}

std::optional<std::string> FirstPublicName(std::span<const uint8_t> list) {
  auto configs = ParseECHConfigList(list);
  if (!configs.ok() || configs->empty()) return std::nullopt;
  const auto& name = configs->front().PublicName;
  return std::string(name.begin(), name.end());
}

}  // namespace veltrane::ech::echparser
