// One command invocation and its answer. A handler decodes its shared
// objects and arguments in order through CallCtx; the first failure answers
// with the bridge's text and the command does not run.
#pragma once

#include "app/errors/app_error.h"
#include "app/json/decode.h"
#include "app/shell/app.h"

#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrix::commands {

// ok: the JSON result; !ok: the JSON error value (as a rule a JSON string).
struct Answer {
  bool ok = true;
  std::string json = "null";

  static Answer Ok(std::string json) { return Answer{true, std::move(json)}; }
  static Answer Null() { return Answer{true, "null"}; }
  // A failure answered as a JSON string holding text.
  static Answer ErrText(std::string_view text);
  static Answer Err(const AppError& e) { return Answer{false, e.ToJSON()}; }
};

using Reply = std::function<void(Answer)>;

struct Invocation {
  std::string name;
  boost::json::value args;  // the argument object
  std::string window;       // label of the calling window ("" when the view has none)
  std::string origin;       // origin of the calling page
  Reply reply;              // called exactly once
};

class CallCtx {
 public:
  CallCtx(AppHandle app, Invocation inv) : app_(std::move(app)), inv_(std::move(inv)) {}

  App& app() { return *app_; }
  const AppHandle& handle() const { return app_; }
  const std::string& name() const { return inv_.name; }
  const std::string& window() const { return inv_.window; }

  // The shared object of type T, or the missing-state text naming key.
  template <typename T>
  Expected<std::shared_ptr<T>, std::string> State(std::string_view key) {
    if (auto v = app_->state().Get<T>()) return v;
    return Fail(MissingState(key));
  }

  // Arguments; the error is the whole argument-error text.
  Expected<bool, std::string> ArgBool(std::string_view key);
  Expected<std::string, std::string> ArgString(std::string_view key);
  Expected<uint64_t, std::string> ArgU64(std::string_view key);
  Expected<std::optional<std::string>, std::string> OptArgString(std::string_view key);
  Expected<std::optional<bool>, std::string> OptArgBool(std::string_view key);
  Expected<std::optional<uint64_t>, std::string> OptArgU64(std::string_view key);
  Expected<size_t, std::string> ArgVariant(std::string_view key, std::span<const std::string_view> names);
  // Any JSON value, null included, for handlers that decode it themselves.
  Expected<boost::json::value, std::string> ArgValue(std::string_view key);
  // The argument-error text for key: "invalid args `key` for command `name`: message".
  std::string ArgError(std::string_view key, std::string_view message) const;

  void Answer(commands::Answer a);
  void Ok(std::string json) { Answer(commands::Answer::Ok(std::move(json))); }
  void Null() { Answer(commands::Answer::Null()); }
  void Reject(std::string_view text) { Answer(commands::Answer::ErrText(text)); }
  void Reject(const AppError& e) { Answer(commands::Answer::Err(e)); }
  bool answered() const { return answered_; }

 private:
  std::string MissingState(std::string_view key) const;
  // The member of key, or the missing-key text when absent.
  Expected<const boost::json::value*, std::string> Member(std::string_view key, bool optional);

  AppHandle app_;
  Invocation inv_;
  bool answered_ = false;
};

}  // namespace tamrix::commands
