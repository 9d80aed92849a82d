// Helpers shared by the override tests: values written in YAML flow form
// and compared strictly (1 and 1.0 differ, mapping order does not matter).
#pragma once

#include "core/adapter/provider/override/ast.h"
#include "core/adapter/provider/override/expr.h"
#include "core/adapter/provider/override/value.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::adapter::provider::override::testutil {

inline Value Y(const std::string& flow) {
  auto r = yaml::Parse(flow);
  EXPECT_TRUE(r.ok()) << flow << ": " << r.error().Message();
  return r.ok() ? *r : Value();
}

// One line per value, for messages.
inline std::string Show(const Value& v) {
  std::string s = overrideYAMLText(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

inline ::testing::AssertionResult Same(const Value& got, const Value& want) {
  if (overrideEqual(got, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << Show(got) << " (" << overrideType(got) << "), want " << Show(want)
                                       << " (" << overrideType(want) << ")";
}

// The stream of a value expression text on input, or its error text.
struct Outcome {
  Stream values;
  std::string error;
};

inline Outcome Eval(const std::string& expr, const Value& input) {
  auto e = parseOverrideValueExpr(expr);
  EXPECT_TRUE(e.ok()) << expr << ": " << e.error().Message();
  if (!e.ok()) return {{}, "parse: " + e.error().Message()};
  auto r = evalOverrideStream(**e, input);
  if (!r.ok()) return {{}, r.error().Message()};
  return {std::move(*r), ""};
}

// The record after every statement of expr, or the first error's text.
struct Applied {
  Value record;
  std::string error;
};

inline Applied ApplyExpr(const std::string& expr, const Value& record) {
  auto e = NewOverrideExpr(expr);
  EXPECT_TRUE(e.ok()) << expr << ": " << e.error().Message();
  if (!e.ok()) return {record, "parse: " + e.error().Message()};
  Value work = record;
  for (const auto& st : e->statements()) {
    if (Error err = st->apply(work)) return {std::move(work), err.Message()};
  }
  return {std::move(work), ""};
}

}  // namespace veltrane::adapter::provider::override::testutil
