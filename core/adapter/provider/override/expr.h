// One compiled override expression: the text as configured and its
// statements. Compiled once when the provider's configuration is decoded;
// applying it changes nothing in it.
#pragma once

#include "core/adapter/provider/override/ast.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::adapter::provider::override {

class OverrideExpr {
 public:
  using StatementList = std::vector<std::unique_ptr<const overrideStatement>>;

  OverrideExpr() = default;

  // Parses text; on failure keeps what the expression held and returns
  // the error, which names its column ("column 5: expected value").
  Error UnmarshalText(std::string_view text);
  std::string MarshalText() const { return source_; }
  const std::string& String() const { return source_; }

  const std::string& source() const { return source_; }
  const StatementList& statements() const;

 private:
  friend Result<OverrideExpr> NewOverrideExpr(std::string_view text);
  std::string source_;
  std::shared_ptr<const StatementList> statements_;  // shared by copies
};

Result<OverrideExpr> NewOverrideExpr(std::string_view text);

// A value expression on its own, as an interpolation holds it.
Result<overrideExprPtr> parseOverrideValueExpr(std::string_view text);

}  // namespace veltrane::adapter::provider::override
