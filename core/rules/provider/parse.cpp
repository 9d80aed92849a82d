#include "core/rules/provider/parse.h"

#include "core/common/binio/binio.h"
#include "core/common/pool/pool.h"
#include "core/common/yaml/value.h"
#include "core/rules/common/text.h"

#include <fmt/format.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <unistd.h>

namespace veltrane::rules::provider {

namespace {

// The record one YAML decode fills.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;
};

std::string ScalarText(const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kString:
      return v.AsString();
    case yaml::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case yaml::Kind::kInt:
      return std::to_string(v.AsInt());
    case yaml::Kind::kUint:
      return std::to_string(v.AsUint());
    case yaml::Kind::kFloat:
      return fmt::format("{}", v.AsFloat());
    default:
      return {};
  }
}

// A list of texts as YAML decodes it into one: null empties it.
bool ReadList(const yaml::Value& v, std::vector<std::string>& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsSequence()) return false;
  std::vector<std::string> items;
  for (const auto& x : v.AsSequence()) {
    if (x.IsSequence() || x.IsMapping()) return false;
    items.push_back(ScalarText(x));
  }
  out = std::move(items);
  return true;
}

// Decodes a small document into the record; lists it does not name keep
// their values. False when the document does not decode into it.
bool DecodeInto(std::string_view text, RulePayload& rec) {
  auto doc = yaml::Parse(text);
  if (!doc) return false;
  if (doc->IsNull()) return true;
  if (!doc->IsMapping()) return false;
  bool ok = true;
  if (const auto* p = doc->Find("payload")) ok = ReadList(*p, rec.Payload) && ok;
  if (const auto* r = doc->Find("rules")) ok = ReadList(*r, rec.Rules) && ok;
  return ok;
}

bool IsPlainChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("._+*/=@,;~%$!?&()-:#").find(c) != std::string_view::npos;
}

// Whether a plain scalar reads as null, a boolean or a number under the
// core schema; those go through the decoder so both ways agree.
bool IsCoreNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",    "null", "Null",  "NULL",  "true", "True",
                                                "TRUE", "false", "False", "FALSE", ".nan", ".NaN", ".NAN"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  auto digits = [](std::string_view t, std::string_view set) {
    return !t.empty() && t.find_first_not_of(set) == std::string_view::npos;
  };
  if (s.starts_with("0o")) return digits(s.substr(2), "01234567");
  if (s.starts_with("0x")) return digits(s.substr(2), "0123456789abcdefABCDEF");
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with at least one digit before the exponent.
  size_t i = 0, mant = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    return digits(s.substr(i), "0123456789");
  }
  return i == s.size();
}

// The entry of an ordinary list line ("  - example.com", "- 'x' # note")
// without the YAML decoder, giving what the decoder would give; nullopt
// for any line that needs the decoder. An empty result is a null entry.
std::optional<std::string_view> SimpleEntry(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i + 1 >= line.size() || line[i] != '-' || line[i + 1] != ' ') return std::nullopt;
  i += 2;
  while (i < line.size() && line[i] == ' ') ++i;
  std::string_view rest = line.substr(i);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  auto commentOnly = [](std::string_view after) {
    size_t k = 0;
    while (k < after.size() && after[k] == ' ') ++k;
    return k == after.size() || (k > 0 && after[k] == '#');
  };
  if (rest[0] == '\'' || rest[0] == '"') {
    const char q = rest[0];
    size_t end = rest.find(q, 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = rest.substr(1, end - 1);
    if (q == '\'' && end + 1 < rest.size() && rest[end + 1] == '\'') return std::nullopt;  // an escaped quote
    if (q == '"' && body.find('\\') != std::string_view::npos) return std::nullopt;
    for (char c : body) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
    }
    if (!commentOnly(rest.substr(end + 1))) return std::nullopt;
    return body;
  }
  const char first = rest[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9') ||
        first == '.' || first == '_' || first == '+' || first == '/')) {
    return std::nullopt;
  }
  size_t end = rest.size();
  for (size_t k = 0; k < rest.size(); ++k) {
    const char c = rest[k];
    if (c == ' ') {
      // Only a comment may follow the scalar.
      if (!commentOnly(rest.substr(k))) return std::nullopt;
      end = k;
      break;
    }
    if (!IsPlainChar(c)) return std::nullopt;
    if (c == ':' && (k + 1 == rest.size() || rest[k + 1] == ' ')) return std::nullopt;
  }
  std::string_view scalar = rest.substr(0, end);
  if (IsCoreNonString(scalar)) return std::nullopt;
  return scalar;
}

bool IsSimpleHeader(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  return line == "payload:" || line == "rules:";
}

Result<std::vector<uint8_t>> Decompress(std::span<const uint8_t> content) {
  std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return Error::New("zstd: cannot make a decoder");
  ZSTD_initDStream(ds.get());
  std::vector<uint8_t> out;
  if (content.empty()) return out;
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  for (;;) {
    if (out.size() >= kMaxMrsSize) {
      return Error::Format("rule set is larger than {} bytes once decompressed", kMaxMrsSize);
    }
    const size_t have = out.size();
    out.resize(std::min(kMaxMrsSize, have + std::max<size_t>(ZSTD_DStreamOutSize(), have)));
    ZSTD_outBuffer o{out.data() + have, out.size() - have, 0};
    const size_t hint = ZSTD_decompressStream(ds.get(), &o, &in);
    out.resize(have + o.pos);
    if (ZSTD_isError(hint)) return Error::Format("zstd: {}", ZSTD_getErrorName(hint));
    if (hint == 0 && in.pos == in.size) break;
    // The decoder wants more input than there is: a cut-off stream.
    if (in.pos == in.size && o.pos < o.size) return Error(NetErrc::unexpected_eof);
  }
  return out;
}

// Compresses data with the default settings into out.
Error Compress(std::span<const uint8_t> data, const Writer& out) {
  std::unique_ptr<ZSTD_CStream, size_t (*)(ZSTD_CStream*)> cs(ZSTD_createCStream(), ZSTD_freeCStream);
  if (!cs) return Error::New("zstd: cannot make an encoder");
  ZSTD_initCStream(cs.get(), ZSTD_CLEVEL_DEFAULT);
  std::vector<uint8_t> buf(ZSTD_CStreamOutSize());
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t left = ZSTD_compressStream2(cs.get(), &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return Error::Format("zstd: {}", ZSTD_getErrorName(left));
    if (o.pos > 0) {
      if (Error e = out(std::span<const uint8_t>(buf.data(), o.pos))) return e;
    }
    if (left == 0) return {};
  }
}

}  // namespace

Result<RuleStrategyPtr> rulesParse(std::span<const uint8_t> content, RuleStrategyPtr strategy, RuleFormat format) {
  strategy->Reset();
  if (format == RuleFormat::kMrsRule) return rulesMrsParse(content, std::move(strategy));
  if (format != RuleFormat::kTextRule && format != RuleFormat::kYamlRule) return Error::New("invalid format");

  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  std::unique_ptr<pool::ByteBuffer> pooled = pool::GetBuffer();
  struct GiveBack {
    std::unique_ptr<pool::ByteBuffer>& b;
    ~GiveBack() { pool::PutBuffer(std::move(b)); }
  } giveBack{pooled};
  pool::ByteBuffer& buf = *pooled;
  auto bufText = [&] { return std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()); };
  auto append = [&](std::string_view s) { buf.insert(buf.end(), s.begin(), s.end()); };

  RulePayload record;
  size_t headerLength = 0;
  bool simpleHeader = false;
  size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line;
    const size_t lf = text.find('\n', pos);
    if (lf != std::string_view::npos) {
      line = text.substr(pos, lf + 1 - pos);
      pos = lf + 1;
    } else {
      if (format == RuleFormat::kYamlRule && headerLength == 0) {
        return Error::New("file must have a `payload` field");
      }
      line = text.substr(pos);
      pos = text.size();
    }

    const std::string_view trimmed = common::TrimSpace(line);
    if (format == RuleFormat::kTextRule) {
      if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with("//")) continue;
      strategy->Insert(trimmed);
      continue;
    }

    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    if (headerLength == 0) {
      append(line);
      const size_t L = buf.size();
      append("  - ''");
      const bool ok = DecodeInto(bufText(), record);
      buf.resize(L);
      if (!ok || (record.Payload.empty() && record.Rules.empty())) {
        buf.clear();
      } else {
        headerLength = L;
        simpleHeader = IsSimpleHeader(bufText());
      }
      continue;
    }
    std::optional<std::string_view> entry;
    if (simpleHeader) entry = SimpleEntry(line);
    if (entry) {
      if (!entry->empty()) strategy->Insert(*entry);
      continue;
    }
    append(line);
    const bool ok = DecodeInto(bufText(), record);
    buf.resize(headerLength);
    if (!ok) continue;
    const std::string* first = !record.Payload.empty() ? &record.Payload.front()
                               : !record.Rules.empty()  ? &record.Rules.front()
                                                        : nullptr;
    if (first && !first->empty()) strategy->Insert(*first);
  }
  strategy->FinishInsert();
  return strategy;
}

Result<RuleStrategyPtr> rulesMrsParse(std::span<const uint8_t> content, RuleStrategyPtr strategy) {
  auto* mrs = dynamic_cast<MrsRuleStrategy*>(strategy.get());
  if (!mrs) return Error::New("invalid format");
  auto plain = Decompress(content);
  if (!plain) return plain.error();
  binio::Reader r(*plain);
  auto magic = r.Bytes(4);
  if (!magic) return magic.error();
  if (std::memcmp(magic->data(), kMrsMagic, 4) != 0) return Error::New("invalid MrsMagic bytes");
  auto behavior = r.U8();
  if (!behavior) return behavior.error();
  if (*behavior != constant::provider::Byte(strategy->Behavior())) return Error::New("invalid behavior");
  auto count = r.I64();
  if (!count) return count.error();
  auto extra = r.I64();
  if (!extra) return extra.error();
  if (*extra < 0) return Error::New("length is invalid");
  if (*extra > 0) {
    if (static_cast<uint64_t>(*extra) > r.Remaining()) return Error::New("length is invalid");
    if (Error e = r.Skip(static_cast<size_t>(*extra))) return e;
  }
  std::span<const uint8_t> body = r.Rest();
  if (Error e = mrs->FromMrs(body, *count)) return e;
  return strategy;
}

Error ConvertToMrs(std::span<const uint8_t> content, RuleBehavior behavior, RuleFormat format, const Writer& out) {
  RuleStrategyPtr strategy;
  if (behavior != RuleBehavior::kClassical) strategy = NewStrategy(behavior, nullptr);
  if (!strategy) return Error::New("invalid format");
  auto parsed = rulesParse(content, strategy, format);
  if (!parsed) return parsed.error();
  if (strategy->Count() == 0) return Error::New("empty rule");
  auto* mrs = static_cast<MrsRuleStrategy*>(strategy.get());

  if (format == RuleFormat::kMrsRule) {
    Error failed;
    mrs->DumpMrs([&](const std::string& entry) {
      std::string line = entry + "\n";
      failed = out(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      return !failed;
    });
    return failed;
  }

  std::vector<uint8_t> plain(std::begin(kMrsMagic), std::end(kMrsMagic));
  plain.push_back(constant::provider::Byte(behavior));
  binio::PutI64(plain, strategy->Count());
  binio::PutI64(plain, 0);
  if (Error e = mrs->WriteMrs(plain)) return e;
  return Compress(plain, out);
}

int ConvertMain(const std::vector<std::string>& args) {
  auto run = [&]() -> Error {
    if (args.size() < 4) return Error::New("Usage: convert-ruleset <behavior> <format> <source file> <target file>");
    auto behavior = constant::provider::ParseBehavior(args[0]);
    if (!behavior) return behavior.error();
    auto format = constant::provider::ParseRuleFormat(args[1]);
    if (!format) return format.error();
    std::ifstream src(args[2], std::ios::binary);
    if (!src) return Error::Format("open {}: {}", args[2], std::strerror(errno));
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
    if (src.bad()) return Error::Format("read {}: {}", args[2], std::strerror(errno));
    const std::string& target = args[3];
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::Format("open {}: {}", target, std::strerror(errno));
    Writer write = [&](std::span<const uint8_t> b) -> Error {
      while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Error::Format("write {}: {}", target, std::strerror(n < 0 ? errno : EIO));
        b = b.subspan(static_cast<size_t>(n));
      }
      return {};
    };
    Error e = ConvertToMrs(content, *behavior, *format, write);
    if (::close(fd) != 0 && !e) e = Error::Format("close {}: {}", target, std::strerror(errno));
    return e;
  };
  if (Error e = run()) {
    std::fprintf(stderr, "%s\n", e.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace veltrane::rules::provider
