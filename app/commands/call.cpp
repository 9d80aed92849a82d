#include "app/commands/call.h"

#include "app/json/writer.h"

#include <fmt/format.h>

namespace tamrix::commands {

Answer Answer::ErrText(std::string_view text) { return Answer{false, json::Quote(text)}; }

std::string CallCtx::MissingState(std::string_view key) const {
  return fmt::format("state not managed for field `{}` on command `{}`", key, inv_.name);
}

std::string CallCtx::ArgError(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv_.name, message);
}

Expected<const boost::json::value*, std::string> CallCtx::Member(std::string_view key, bool optional) {
  const boost::json::value* v = nullptr;
  if (inv_.args.is_object()) {
    auto& obj = inv_.args.get_object();
    auto it = obj.find(key);
    if (it != obj.end()) v = &it->value();
  }
  if (v == nullptr && !optional) {
    return Fail(ArgError(key, fmt::format("command {} missing required key {}", inv_.name, key)));
  }
  return v;
}

Expected<boost::json::value, std::string> CallCtx::ArgValue(std::string_view key) {
  auto m = Member(key, false);
  if (!m) return Fail(m.error());
  return **m;
}

Expected<bool, std::string> CallCtx::ArgBool(std::string_view key) {
  auto m = Member(key, false);
  if (!m) return Fail(m.error());
  auto v = json::DecodeBool(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return *v;
}

Expected<std::string, std::string> CallCtx::ArgString(std::string_view key) {
  auto m = Member(key, false);
  if (!m) return Fail(m.error());
  auto v = json::DecodeString(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return std::move(v).value();
}

Expected<uint64_t, std::string> CallCtx::ArgU64(std::string_view key) {
  auto m = Member(key, false);
  if (!m) return Fail(m.error());
  auto v = json::DecodeU64(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return *v;
}

Expected<std::optional<std::string>, std::string> CallCtx::OptArgString(std::string_view key) {
  auto m = Member(key, true);
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  auto v = json::DecodeString(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return std::optional<std::string>(std::move(v).value());
}

Expected<std::optional<bool>, std::string> CallCtx::OptArgBool(std::string_view key) {
  auto m = Member(key, true);
  if (*m == nullptr || (*m)->is_null()) return std::optional<bool>();
  auto v = json::DecodeBool(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return std::optional<bool>(*v);
}

Expected<std::optional<uint64_t>, std::string> CallCtx::OptArgU64(std::string_view key) {
  auto m = Member(key, true);
  if (*m == nullptr || (*m)->is_null()) return std::optional<uint64_t>();
  auto v = json::DecodeU64(**m);
  if (!v) return Fail(ArgError(key, v.error().message));
  return std::optional<uint64_t>(*v);
}

Expected<size_t, std::string> CallCtx::ArgVariant(std::string_view key, std::span<const std::string_view> names) {
  auto m = Member(key, false);
  if (!m) return Fail(m.error());
  auto v = json::DecodeVariant(**m, names);
  if (!v) return Fail(ArgError(key, v.error().message));
  return *v;
}

void CallCtx::Answer(commands::Answer a) {
  if (answered_) return;
  answered_ = true;
  if (inv_.reply) inv_.reply(std::move(a));
}

}  // namespace tamrix::commands
