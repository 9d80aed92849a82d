// The syntax tree of override expressions and its evaluation. An
// expression yields a stream of zero, one or several results; statements
// change a proxy record in place. Trees are immutable once parsed and may
// be evaluated from several threads at once.
#pragma once

#include "core/adapter/provider/override/lexer.h"
#include "core/adapter/provider/override/path.h"
#include "core/adapter/provider/override/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::adapter::provider::override {

class overrideValueExpr {
 public:
  virtual ~overrideValueExpr() = default;
  // One result, the no-result marker, or an error.
  virtual Result<OptValue> eval(const Value& input) const = 0;
  // The results in order; a node that is no stream gives eval's result.
  virtual Result<Stream> evalAll(const Value& input) const;
  // The joined results over several inputs, each input in turn.
  virtual Result<Stream> evalAllInputs(const Stream& inputs) const;
};
using overrideExprPtr = std::unique_ptr<overrideValueExpr>;

// A node that yields a stream; its eval is single evaluation of it.
class overrideStreamValueExpr : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  Result<Stream> evalAll(const Value& input) const override = 0;
};

Result<Stream> evalOverrideStream(const overrideValueExpr& e, const Value& input);
// Fails with "expression produced %d results; collect them with [...]".
Result<OptValue> evalOverrideSingle(const overrideValueExpr& e, const Value& input);
Result<Stream> evalOverrideStreamInputs(const overrideValueExpr& e, const Stream& inputs);
// Each expression's stream on input, joined in list order.
Result<Stream> evalOverrideExpressionList(const std::vector<overrideExprPtr>& exprs, const Value& input);

class overrideLiteralExpr final : public overrideValueExpr {
 public:
  explicit overrideLiteralExpr(Value v) : value(std::move(v)) {}
  Result<OptValue> eval(const Value& input) const override;
  Value value;
};

struct overrideStringPart {
  std::string literal;
  overrideExprPtr expression;  // absent for a literal part
};

// A string with at least one interpolation.
class overrideStringExpr final : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  std::vector<overrideStringPart> parts;
};

class overridePathExpr final : public overrideStreamValueExpr {
 public:
  explicit overridePathExpr(overridePath p) : path(std::move(p)) {}
  Result<Stream> evalAll(const Value& input) const override;
  overridePath path;
};

class overrideArrayExpr final : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  std::vector<overrideExprPtr> values;
};

struct overrideMapEntry {
  std::string key;
  overrideExprPtr value;
};

class overrideMapExpr final : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  std::vector<overrideMapEntry> entries;
};

class overridePipelineExpr final : public overrideStreamValueExpr {
 public:
  Result<Stream> evalAll(const Value& input) const override;
  std::vector<overrideExprPtr> stages;
};

class overrideUnionExpr final : public overrideStreamValueExpr {
 public:
  Result<Stream> evalAll(const Value& input) const override;
  // All results of the first member over every input come before any of
  // the second.
  Result<Stream> evalAllInputs(const Stream& inputs) const override;
  std::vector<overrideExprPtr> values;
};

class overrideBinaryExpr final : public overrideStreamValueExpr {
 public:
  overrideBinaryExpr(overrideOp o, overrideExprPtr l, overrideExprPtr r)
      : op(o), left(std::move(l)), right(std::move(r)) {}
  Result<Stream> evalAll(const Value& input) const override;
  overrideOp op;
  overrideExprPtr left, right;
};

// path op value inside an expression: a changed copy of the input.
class overrideValueUpdateExpr final : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  overridePath path;
  overrideTokenKind op = overrideTokenKind::kAssign;
  overrideExprPtr value;
};

enum class overrideFunction : uint8_t;
enum class overrideStreamFunction : uint8_t;

class overrideFunctionExpr final : public overrideValueExpr {
 public:
  Result<OptValue> eval(const Value& input) const override;
  std::string name;
  overrideFunction fn{};
  std::vector<overrideExprPtr> args;
};

class overrideStreamFunctionExpr final : public overrideStreamValueExpr {
 public:
  Result<Stream> evalAll(const Value& input) const override;
  std::string name;
  overrideStreamFunction fn{};
  std::vector<overrideExprPtr> args;
};

// Statements take the record as a value holding a mapping and leave it one.
class overrideStatement {
 public:
  virtual ~overrideStatement() = default;
  virtual Error apply(Value& record) const = 0;
};

struct overrideTargetStage {
  std::optional<overridePath> path;  // a path stage
  overrideExprPtr condition;          // a select stage
};

struct overrideAssignmentTarget {
  std::vector<overrideTargetStage> stages;
  // The places the target names in record, in order.
  Result<std::vector<overrideTargetSelection>> resolve(const Value& record) const;
};

class overrideAssignStatement final : public overrideStatement {
 public:
  Error apply(Value& record) const override;
  overridePath path;                                 // unused with a target
  std::unique_ptr<overrideAssignmentTarget> target;  // (select(...) | .path) = ...
  overrideTokenKind op = overrideTokenKind::kAssign;
  overrideExprPtr value;
};

class overrideFilterStatement final : public overrideStatement {
 public:
  Error apply(Value& record) const override;
  overrideExprPtr expression;
};

class overrideDeleteStatement final : public overrideStatement {
 public:
  Error apply(Value& record) const override;
  std::vector<overridePath> paths;  // each with at least one segment
};

// Makes record's content that of mapping (already a copy of its own).
void replaceOverrideMapping(Value& record, Value mapping);

}  // namespace veltrane::adapter::provider::override
