#include "core/adapter/provider/override/ast.h"

#include <fmt/format.h>

namespace veltrane::adapter::provider::override {
namespace {

using K = overrideTokenKind;

Error Append(Stream& out, Result<Stream> r) {
  if (!r) return r.error();
  if (out.empty()) {
    out = std::move(*r);
  } else {
    for (Value& v : *r) out.push_back(std::move(v));
  }
  return {};
}

overrideOp BinaryOf(K k) {
  switch (k) {
    case K::kAddAssign: return overrideOp::kAdd;
    case K::kSubAssign: return overrideOp::kSub;
    default: return overrideOp::kMul;
  }
}

// The updater of an assignment operator. For every operator but |= the
// value is evaluated once, on base; without a result there is nothing to
// do and no updater is returned.
Result<std::optional<overrideUpdater>> MakeUpdater(K op, const overrideValueExpr& value, const Value& base) {
  if (op == K::kUpdateAssign) {
    overrideUpdater f = [&value](const Value& cur) -> Result<OptValue> { return evalOverrideSingle(value, cur); };
    return std::optional<overrideUpdater>(std::move(f));
  }
  auto r = evalOverrideSingle(value, base);
  if (!r) return r.error();
  if (!r->has_value()) return std::optional<overrideUpdater>();
  overrideUpdater f;
  if (op == K::kAssign) {
    f = [v = std::move(**r)](const Value&) -> Result<OptValue> { return OptValue(v); };
  } else {
    f = [v = std::move(**r), bin = BinaryOf(op)](const Value& cur) -> Result<OptValue> {
      auto x = evaluateOverrideBinary(bin, cur, v);
      if (!x) return x.error();
      return OptValue(std::move(*x));
    };
  }
  return std::optional<overrideUpdater>(std::move(f));
}

// The text an interpolated result adds.
std::string InterpolatedText(const Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsSequence() || v.IsMapping()) {
    std::string s = overrideYAMLText(v);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  return overrideDefaultText(v);
}

Error RootNotMapping(const Value& v) {
  return Error::Format("root expression must produce a mapping, got {}", overrideType(v));
}

}  // namespace

Result<Stream> overrideValueExpr::evalAll(const Value& input) const {
  auto r = eval(input);
  if (!r) return r.error();
  Stream out;
  if (r->has_value()) out.push_back(std::move(**r));
  return out;
}

Result<Stream> overrideValueExpr::evalAllInputs(const Stream& inputs) const {
  Stream out;
  for (const Value& in : inputs) {
    if (Error err = Append(out, evalAll(in))) return err;
  }
  return out;
}

Result<OptValue> overrideStreamValueExpr::eval(const Value& input) const {
  auto s = evalAll(input);
  if (!s) return s.error();
  if (s->empty()) return OptValue(overrideNoMatch);
  if (s->size() > 1) return Error::Format("expression produced {} results; collect them with [...]", s->size());
  return OptValue(std::move(s->front()));
}

Result<Stream> evalOverrideStream(const overrideValueExpr& e, const Value& input) { return e.evalAll(input); }

Result<OptValue> evalOverrideSingle(const overrideValueExpr& e, const Value& input) { return e.eval(input); }

Result<Stream> evalOverrideStreamInputs(const overrideValueExpr& e, const Stream& inputs) {
  return e.evalAllInputs(inputs);
}

Result<Stream> evalOverrideExpressionList(const std::vector<overrideExprPtr>& exprs, const Value& input) {
  Stream out;
  for (const auto& e : exprs) {
    if (Error err = Append(out, e->evalAll(input))) return err;
  }
  return out;
}

Result<OptValue> overrideLiteralExpr::eval(const Value&) const { return OptValue(value); }

Result<OptValue> overrideStringExpr::eval(const Value& input) const {
  std::string out;
  for (const overrideStringPart& p : parts) {
    if (!p.expression) {
      out += p.literal;
      continue;
    }
    auto s = p.expression->evalAll(input);
    if (!s) return s.error();
    if (!s->empty()) out += InterpolatedText(s->front());
  }
  return OptValue(Value(std::move(out)));
}

Result<Stream> overridePathExpr::evalAll(const Value& input) const {
  return lookupOverridePathStream(input, path.segments);
}

Result<OptValue> overrideArrayExpr::eval(const Value& input) const {
  auto s = evalOverrideExpressionList(values, input);
  if (!s) return s.error();
  return OptValue(Value(std::move(*s)));
}

Result<OptValue> overrideMapExpr::eval(const Value& input) const {
  yaml::Mapping out;
  for (const overrideMapEntry& e : entries) {
    auto s = e.value->evalAll(input);
    if (!s) return s.error();
    if (!s->empty()) out.Set(e.key, std::move(s->back()));
  }
  return OptValue(Value(std::move(out)));
}

Result<Stream> overridePipelineExpr::evalAll(const Value& input) const {
  auto cur = stages.front()->evalAll(input);
  if (!cur) return cur;
  for (size_t i = 1; i < stages.size(); ++i) {
    cur = stages[i]->evalAllInputs(*cur);
    if (!cur) return cur;
  }
  return cur;
}

// On one input the batch rule and member by member are the same.
Result<Stream> overrideUnionExpr::evalAll(const Value& input) const {
  Stream out;
  for (const auto& v : values) {
    if (Error err = Append(out, v->evalAll(input))) return err;
  }
  return out;
}

Result<Stream> overrideUnionExpr::evalAllInputs(const Stream& inputs) const {
  Stream out;
  for (const auto& v : values) {
    if (Error err = Append(out, v->evalAllInputs(inputs))) return err;
  }
  return out;
}

Result<Stream> overrideBinaryExpr::evalAll(const Value& input) const {
  auto ls = left->evalAll(input);
  if (!ls) return ls;
  Stream out;
  switch (op) {
    case overrideOp::kAlt: {
      if (ls->empty()) return right->evalAll(input);
      for (Value& l : *ls) {
        if (overrideTruthy(l)) {
          out.push_back(std::move(l));
        } else if (Error err = Append(out, right->evalAll(input))) {
          return err;
        }
      }
      return out;
    }
    case overrideOp::kAnd:
    case overrideOp::kOr: {
      const bool is_and = op == overrideOp::kAnd;
      // "and" needs the right side only after a true left, "or" only after a false one.
      bool need = false;
      for (const Value& l : *ls) need = need || overrideTruthy(l) == is_and;
      if (!need) return Stream(ls->size(), Value(!is_and));
      auto rs = right->evalAll(input);
      if (!rs) return rs;
      for (const Value& l : *ls) {
        if (overrideTruthy(l) != is_and) {
          out.emplace_back(!is_and);
          continue;
        }
        for (const Value& r : *rs) out.emplace_back(overrideTruthy(r));
      }
      return out;
    }
    default: {
      auto rs = right->evalAll(input);
      if (!rs) return rs;
      out.reserve(ls->size() * rs->size());
      for (const Value& l : *ls) {
        for (const Value& r : *rs) {
          auto v = evaluateOverrideBinary(op, l, r);
          if (!v) return v.error();
          out.push_back(std::move(*v));
        }
      }
      return out;
    }
  }
}

Result<OptValue> overrideValueUpdateExpr::eval(const Value& input) const {
  Value work = input;  // the input itself never changes
  auto f = MakeUpdater(op, *value, work);
  if (!f) return f.error();
  if (!f->has_value()) return OptValue(std::move(work));
  if (Error err = updateOverridePath(work, path.segments, **f)) {
    return Error::Wrap(fmt::format("update {}", path.String()), err);
  }
  return OptValue(std::move(work));
}

Result<std::vector<overrideTargetSelection>> overrideAssignmentTarget::resolve(const Value& record) const {
  std::vector<overrideTargetSelection> sels{{&record, {}}};
  for (const overrideTargetStage& st : stages) {
    std::vector<overrideTargetSelection> next;
    for (overrideTargetSelection& s : sels) {
      if (st.path) {
        auto e = expandOverrideTargetPath(*s.value, std::move(s.path), st.path->segments);
        if (!e) return e.error();
        for (overrideTargetSelection& x : *e) next.push_back(std::move(x));
        continue;
      }
      auto c = st.condition->evalAll(*s.value);
      if (!c) return c.error();
      bool keep = false;
      for (const Value& v : *c) keep = keep || overrideTruthy(v);
      if (keep) next.push_back(std::move(s));
    }
    sels = std::move(next);
  }
  return sels;
}

void replaceOverrideMapping(Value& record, Value mapping) { record = std::move(mapping); }

Error overrideAssignStatement::apply(Value& record) const {
  auto f = MakeUpdater(op, *value, record);
  if (!f) return f.error();
  if (!f->has_value()) return {};
  const overrideUpdater& update = **f;
  // The whole record replaced, as the path "." or a selection of it names.
  auto replace_root = [&](std::string_view prefix) -> Error {
    auto r = update(record);
    if (!r) return Error::Wrap(prefix, r.error());
    if (!r->has_value()) return {};
    if (!(*r)->IsMapping()) return RootNotMapping(**r);
    replaceOverrideMapping(record, std::move(**r));
    return {};
  };
  if (!target) {
    std::string prefix = fmt::format("update {}", path.String());
    if (path.segments.empty()) return replace_root(prefix);
    if (Error err = updateOverridePath(record, path.segments, update)) return Error::Wrap(prefix, err);
    if (!record.IsMapping()) return RootNotMapping(record);
    return {};
  }
  auto sels = target->resolve(record);
  if (!sels) return sels.error();
  // Selections point into the record; only their paths are used once it changes.
  for (overrideTargetSelection& s : *sels) {
    s.value = nullptr;
    if (s.path.empty()) {
      if (Error err = replace_root("update selected path")) return err;
      continue;
    }
    if (Error err = updateOverridePath(record, s.path, update)) return Error::Wrap("update selected path", err);
    if (!record.IsMapping()) return RootNotMapping(record);
  }
  return {};
}

Error overrideFilterStatement::apply(Value& record) const {
  auto r = evalOverrideSingle(*expression, record);
  if (!r) return r.error();
  if (!r->has_value()) return Error::New("filter expression produced no result; a mapping is required");
  if (!(*r)->IsMapping()) {
    return Error::Format("filter expression must produce a mapping, got {}", overrideType(**r));
  }
  replaceOverrideMapping(record, std::move(**r));
  return {};
}

Error overrideDeleteStatement::apply(Value& record) const {
  std::vector<overrideSegments> segs;
  segs.reserve(paths.size());
  for (const overridePath& p : paths) segs.emplace_back(p.segments);
  if (Error err = deleteOverridePaths(record, segs)) return err;
  if (!record.IsMapping()) return Error::New("root expression must produce a mapping");
  return {};
}

}  // namespace veltrane::adapter::provider::override
