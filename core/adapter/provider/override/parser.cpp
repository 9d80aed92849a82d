#include "core/adapter/provider/override/expr.h"
#include "core/adapter/provider/override/functions.h"

#include "core/common/structure/number.h"
#include "core/common/textfmt/textfmt.h"

#include <fmt/format.h>

namespace veltrane::adapter::provider::override {
namespace {

using K = overrideTokenKind;
using StatementList = OverrideExpr::StatementList;
using StatementPtr = std::unique_ptr<const overrideStatement>;

// The end of an interpolation that starts at raw[start]: the ')' that
// closes it, counting parentheses and skipping escaped bytes.
size_t findOverrideInterpolationEnd(std::string_view raw, size_t start) {
  int depth = 0;
  for (size_t j = start; j < raw.size(); ++j) {
    char c = raw[j];
    if (c == '\\') {
      ++j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return j;
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string ReplaceEscapedQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      out += '"';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<overrideOp> ComparisonOf(K k) {
  switch (k) {
    case K::kEqual: return overrideOp::kEq;
    case K::kNotEqual: return overrideOp::kNe;
    case K::kLess: return overrideOp::kLt;
    case K::kLessEqual: return overrideOp::kLe;
    case K::kGreater: return overrideOp::kGt;
    case K::kGreaterEqual: return overrideOp::kGe;
    default: return std::nullopt;
  }
}

// Nesting the parser accepts: every level is a few frames of recursion in
// the parser and again in the evaluator, so a bound keeps a pathological
// text from running out of stack.
constexpr int kMaxNesting = 200;

class overrideExprParser {
 public:
  // depth: the nesting already open around the text (an interpolation's).
  explicit overrideExprParser(std::vector<overrideToken> tokens, int depth = 0)
      : toks_(std::move(tokens)), depth_(depth) {}

  Result<StatementList> parse() {
    if (toks_.size() == 1) return Error::New("expression is empty");
    StatementList out;
    for (;;) {
      auto st = parseStatement();
      if (!st) return st.error();
      out.push_back(std::move(*st));
      if (at(K::kPipe)) {
        take();
        if (at(K::kEnd)) return errorf(cur(), "expected expression after pipe");
        continue;
      }
      if (at(K::kEnd)) return out;
      return unexpected();
    }
  }

  // A union of full values that must use up every token.
  Result<overrideExprPtr> parseStandalone() {
    auto e = parseUnionExpression();
    if (!e) return e;
    if (!at(K::kEnd)) return unexpected();
    return e;
  }

 private:
  const overrideToken& cur() const { return toks_[pos_]; }
  bool at(K k) const { return cur().kind == k; }
  bool atIdent(std::string_view text) const { return at(K::kIdentifier) && cur().text == text; }
  // Takes the current token; the end token is never passed.
  const overrideToken& take() {
    const overrideToken& t = toks_[pos_];
    if (t.kind != K::kEnd) ++pos_;
    return t;
  }

  static Error errorf(const overrideToken& t, std::string_view msg) {
    return Error::Format("column {}: {}", t.pos + 1, msg);
  }
  Error unexpected() const { return errorf(cur(), fmt::format("unexpected {}", textfmt::Quote(cur().text))); }
  // Takes the current token even when it is of the wrong kind, so that the
  // error names the offending token's column.
  Error expect(K k, std::string_view msg) {
    const overrideToken& t = take();
    if (t.kind != k) return errorf(t, msg);
    return {};
  }

  static std::string pathField(const overrideToken& t) {
    return t.kind == K::kString ? decodeOverrideString(t.text) : t.text;
  }

  Result<StatementPtr> parseStatement() {
    if (atIdent("del")) {
      take();
      if (Error err = expect(K::kLParen, "expected '(' after del")) return err;
      auto st = std::make_unique<overrideDeleteStatement>();
      for (;;) {
        auto p = parsePath();
        if (!p) return p.error();
        st->paths.push_back(std::move(*p));
        if (!at(K::kComma)) break;
        take();
      }
      if (Error err = expect(K::kRParen, "expected ')' after del arguments")) return err;
      for (const overridePath& p : st->paths) {
        if (p.segments.empty()) return errorf(cur(), "del(.) cannot be represented by a mapping override");
      }
      return StatementPtr(std::move(st));
    }
    if (startsAssignmentStatement()) {
      auto st = std::make_unique<overrideAssignStatement>();
      if (at(K::kLParen)) {
        take();
        auto t = parseAssignmentTarget();
        if (!t) return t.error();
        st->target = std::move(*t);
      } else {
        auto p = parsePath();
        if (!p) return p.error();
        st->path = std::move(*p);
      }
      if (!IsAssignmentKind(cur().kind)) return unexpected();
      st->op = take().kind;
      auto v = parseValueExpression(false);
      if (!v) return v.error();
      st->value = std::move(*v);
      return StatementPtr(std::move(st));
    }
    auto e = parseUnionExpression();
    if (!e) return e.error();
    auto st = std::make_unique<overrideFilterStatement>();
    st->expression = std::move(*e);
    return StatementPtr(std::move(st));
  }

  // Looks ahead without taking anything.
  bool startsAssignmentStatement() {
    const size_t save = pos_;
    bool yes = false;
    if (at(K::kDot)) {
      auto p = parsePath();
      yes = p.ok() && IsAssignmentKind(cur().kind);
    } else if (at(K::kLParen)) {
      int depth = 0;
      for (size_t i = pos_; i < toks_.size() && toks_[i].kind != K::kEnd; ++i) {
        if (toks_[i].kind == K::kLParen) {
          ++depth;
        } else if (toks_[i].kind == K::kRParen && --depth == 0) {
          yes = i + 1 < toks_.size() && IsAssignmentKind(toks_[i + 1].kind);
          break;
        }
      }
    }
    pos_ = save;
    return yes;
  }

  // After the opening parenthesis: stages separated by pipes.
  Result<std::unique_ptr<overrideAssignmentTarget>> parseAssignmentTarget() {
    auto target = std::make_unique<overrideAssignmentTarget>();
    bool has_path = false;
    for (;;) {
      overrideTargetStage st;
      if (atIdent("select")) {
        take();
        if (Error err = expect(K::kLParen, "expected '(' after select")) return err;
        auto c = parseValueExpression(true);
        if (!c) return c.error();
        if (Error err = expect(K::kRParen, "expected ')' after select condition")) return err;
        st.condition = std::move(*c);
      } else {
        auto p = parsePath();
        if (!p) return p.error();
        st.path = std::move(*p);
        has_path = true;
      }
      target->stages.push_back(std::move(st));
      if (!at(K::kPipe)) break;
      take();
    }
    if (Error err = expect(K::kRParen, "expected ')' after assignment path")) return err;
    if (!has_path) return errorf(cur(), "conditional assignment must select a path");
    return target;
  }

  Result<overridePath> parsePath() {
    if (Error err = expect(K::kDot, "expected path starting with '.'")) return err;
    overridePath path;
    auto& segs = path.segments;
    if (at(K::kIdentifier) || at(K::kString)) segs.push_back(overridePathSegment::Key(pathField(take())));
    for (;;) {
      if (at(K::kDot)) {
        take();
        const overrideToken& t = take();
        if (t.kind != K::kIdentifier && t.kind != K::kString) return errorf(t, "expected field name after '.'");
        segs.push_back(overridePathSegment::Key(pathField(t)));
        continue;
      }
      if (!at(K::kLBracket)) return path;
      take();
      if (at(K::kRBracket)) {
        take();
        segs.push_back(overridePathSegment::Iterate());
        continue;
      }
      if (at(K::kIdentifier) || at(K::kString)) {
        segs.push_back(overridePathSegment::Key(pathField(take())));
      } else if (at(K::kNumber) || at(K::kMinus)) {
        std::string text;
        if (at(K::kMinus)) {
          take();
          text = "-";
          if (!at(K::kNumber)) return errorf(take(), "expected array index after '-'");
        }
        const overrideToken& num = take();
        text += num.text;
        auto idx = ParseOverrideInt(text, 10);
        if (!idx) return errorf(num, fmt::format("invalid array index {}", textfmt::Quote(text)));
        segs.push_back(overridePathSegment::Index(*idx));
      } else {
        return errorf(take(), "expected field name or array index");
      }
      if (Error err = expect(K::kRBracket, "expected ']' after path index")) return err;
    }
  }

  Result<overrideExprPtr> parseUnionExpression() {
    auto first = parseValueExpression(true);
    if (!first || !at(K::kComma)) return first;
    auto u = std::make_unique<overrideUnionExpr>();
    u->values.push_back(std::move(*first));
    while (at(K::kComma)) {
      take();
      auto v = parseValueExpression(true);
      if (!v) return v;
      u->values.push_back(std::move(*v));
    }
    return overrideExprPtr(std::move(u));
  }

  // The full form takes pipes and or/and; the restricted form, the value
  // of an assignment, takes neither.
  Result<overrideExprPtr> parseValueExpression(bool full) {
    Nested nested(depth_);
    if (nested.too_deep()) return errorf(cur(), "expression is nested too deeply");
    auto stage = [&]() -> Result<overrideExprPtr> {
      auto up = parseValueUpdateExpression();
      if (!up || *up) return up;
      return full ? parseOr() : parseAlternative();
    };
    auto first = stage();
    if (!first || !full || !at(K::kPipe)) return first;
    auto p = std::make_unique<overridePipelineExpr>();
    p->stages.push_back(std::move(*first));
    while (at(K::kPipe)) {
      take();
      auto s = stage();
      if (!s) return s;
      p->stages.push_back(std::move(*s));
    }
    return overrideExprPtr(std::move(p));
  }

  // A path and an assignment operator; nothing (a null node) otherwise,
  // with the position back at the '.'.
  Result<overrideExprPtr> parseValueUpdateExpression() {
    if (!at(K::kDot)) return overrideExprPtr();
    const size_t save = pos_;
    auto p = parsePath();
    if (!p || !IsAssignmentKind(cur().kind)) {
      pos_ = save;
      return overrideExprPtr();
    }
    auto up = std::make_unique<overrideValueUpdateExpr>();
    up->path = std::move(*p);
    up->op = take().kind;
    auto v = parseValueExpression(false);
    if (!v) return v;
    up->value = std::move(*v);
    return overrideExprPtr(std::move(up));
  }

  // Operators fold to the left, so a long chain is a deep tree: each
  // operator counts as one level of nesting.
  template <typename Next, typename Match>
  Result<overrideExprPtr> parseBinaryLevel(Next next, Match match) {
    auto left = (this->*next)();
    if (!left) return left;
    const int outer = depth_;
    struct Restore {
      int& d;
      int v;
      ~Restore() { d = v; }
    } restore{depth_, outer};
    for (;;) {
      std::optional<overrideOp> op = match();
      if (!op) return left;
      if (++depth_ > kMaxNesting) return errorf(cur(), "expression is nested too deeply");
      take();
      auto right = (this->*next)();
      if (!right) return right;
      *left = std::make_unique<overrideBinaryExpr>(*op, std::move(*left), std::move(*right));
    }
  }

  Result<overrideExprPtr> parseOr() {
    return parseBinaryLevel(&overrideExprParser::parseAnd, [&]() -> std::optional<overrideOp> {
      if (atIdent("or")) return overrideOp::kOr;
      return std::nullopt;
    });
  }
  Result<overrideExprPtr> parseAnd() {
    return parseBinaryLevel(&overrideExprParser::parseAlternative, [&]() -> std::optional<overrideOp> {
      if (atIdent("and")) return overrideOp::kAnd;
      return std::nullopt;
    });
  }
  Result<overrideExprPtr> parseAlternative() {
    return parseBinaryLevel(&overrideExprParser::parseComparison, [&]() -> std::optional<overrideOp> {
      if (at(K::kAlternative)) return overrideOp::kAlt;
      return std::nullopt;
    });
  }
  Result<overrideExprPtr> parseComparison() {
    return parseBinaryLevel(&overrideExprParser::parseAdditive, [&] { return ComparisonOf(cur().kind); });
  }
  Result<overrideExprPtr> parseAdditive() {
    return parseBinaryLevel(&overrideExprParser::parseMultiplicative, [&]() -> std::optional<overrideOp> {
      if (at(K::kPlus)) return overrideOp::kAdd;
      if (at(K::kMinus)) return overrideOp::kSub;
      return std::nullopt;
    });
  }
  Result<overrideExprPtr> parseMultiplicative() {
    return parseBinaryLevel(&overrideExprParser::parseUnary, [&]() -> std::optional<overrideOp> {
      if (at(K::kStar)) return overrideOp::kMul;
      if (at(K::kSlash)) return overrideOp::kDiv;
      if (at(K::kPercent)) return overrideOp::kMod;
      return std::nullopt;
    });
  }

  Result<overrideExprPtr> parseUnary() {
    if (!at(K::kMinus)) return parsePrimary();
    const overrideToken& minus = take();
    if (!at(K::kNumber)) return errorf(minus, "unary '-' is only supported for number literals");
    const overrideToken& num = take();
    return parseNumber("-" + num.text, num);
  }

  Result<overrideExprPtr> parsePrimary() {
    const overrideToken& t = cur();
    switch (t.kind) {
      case K::kDot: {
        auto p = parsePath();
        if (!p) return p.error();
        return overrideExprPtr(std::make_unique<overridePathExpr>(std::move(*p)));
      }
      case K::kIdentifier: return parseIdentifier();
      case K::kString: return parseString(take());
      case K::kNumber: {
        const overrideToken& num = take();
        return parseNumber(num.text, num);
      }
      case K::kLParen: {
        take();
        auto e = parseUnionExpression();
        if (!e) return e;
        if (Error err = expect(K::kRParen, "expected ')'")) return err;
        return e;
      }
      case K::kLBracket: {
        take();
        auto a = std::make_unique<overrideArrayExpr>();
        if (at(K::kRBracket)) {
          take();
          return overrideExprPtr(std::move(a));
        }
        for (;;) {
          auto v = parseValueExpression(true);
          if (!v) return v;
          a->values.push_back(std::move(*v));
          if (!at(K::kComma)) break;
          take();
        }
        if (Error err = expect(K::kRBracket, "expected ']' after array")) return err;
        return overrideExprPtr(std::move(a));
      }
      case K::kLBrace: {
        take();
        auto m = std::make_unique<overrideMapExpr>();
        if (at(K::kRBrace)) {
          take();
          return overrideExprPtr(std::move(m));
        }
        for (;;) {
          const overrideToken& key = take();
          if (key.kind != K::kString) return errorf(key, "expected quoted map key");
          if (Error err = expect(K::kColon, "expected ':' after map key")) return err;
          auto v = parseValueExpression(true);
          if (!v) return v;
          m->entries.push_back({decodeOverrideString(key.text), std::move(*v)});
          if (!at(K::kComma)) break;
          take();
        }
        if (Error err = expect(K::kRBrace, "expected '}' after map")) return err;
        return overrideExprPtr(std::move(m));
      }
      default: return errorf(t, "expected value");
    }
  }

  Result<overrideExprPtr> parseIdentifier() {
    const overrideToken& id = take();
    if (id.text == "null" || id.text == "~") return overrideExprPtr(std::make_unique<overrideLiteralExpr>(Value()));
    if (id.text == "true" || id.text == "false") {
      return overrideExprPtr(std::make_unique<overrideLiteralExpr>(Value(id.text == "true")));
    }
    std::vector<overrideExprPtr> args;
    if (at(K::kLParen)) {
      take();
      if (at(K::kRParen)) {
        take();
      } else {
        for (;;) {
          auto a = parseValueExpression(true);
          if (!a) return a;
          args.push_back(std::move(*a));
          if (!at(K::kComma) && !at(K::kSemicolon)) break;
          take();
        }
        if (Error err = expect(K::kRParen, "expected ')' after function arguments")) return err;
      }
    }
    if (auto fn = LookupOverrideFunction(id.text)) {
      auto call = std::make_unique<overrideFunctionExpr>();
      call->name = id.text;
      call->fn = *fn;
      call->args = std::move(args);
      return overrideExprPtr(std::move(call));
    }
    if (auto fn = LookupOverrideStreamFunction(id.text)) {
      auto call = std::make_unique<overrideStreamFunctionExpr>();
      call->name = id.text;
      call->fn = *fn;
      call->args = std::move(args);
      return overrideExprPtr(std::move(call));
    }
    return errorf(id, fmt::format("unknown function {}", textfmt::Quote(id.text)));
  }

  // text may carry the '-' of a unary minus in front of the token's own.
  static Result<overrideExprPtr> parseNumber(const std::string& text, const overrideToken& tok) {
    std::string_view body = text;
    bool neg = !body.empty() && body[0] == '-';
    if (neg) body.remove_prefix(1);
    std::optional<Value> v;
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      std::string digits = std::string(neg ? "-" : "") + std::string(body.substr(2));
      if (body.size() > 2) {
        if (auto i = ParseOverrideInt(digits, 16)) v = Value(*i);
      }
    } else if (body.find_first_of(".eE") != std::string_view::npos) {
      if (auto f = structure::ParseFloat(text, 64); f.ok()) v = Value(*f);
    } else if (auto i = ParseOverrideInt(text, 10)) {
      v = Value(*i);
    }
    if (!v) return errorf(tok, fmt::format("invalid number {}", textfmt::Quote(text)));
    return overrideExprPtr(std::make_unique<overrideLiteralExpr>(std::move(*v)));
  }

  Result<overrideExprPtr> parseString(const overrideToken& tok) const {
    const std::string& raw = tok.text;
    auto node = std::make_unique<overrideStringExpr>();
    bool interpolated = false;
    size_t lit = 0, i = 0;
    auto literal = [&](size_t end) {
      std::string text = decodeOverrideString(std::string_view(raw).substr(lit, end - lit));
      if (!text.empty()) node->parts.push_back({std::move(text), nullptr});
    };
    while (i < raw.size()) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        ++i;
        continue;
      }
      if (raw[i + 1] != '(') {
        i += 2;
        continue;
      }
      interpolated = true;
      literal(i);
      size_t end = findOverrideInterpolationEnd(raw, i + 2);
      if (end == std::string_view::npos) return errorf(tok, "unterminated interpolation");
      auto e = ParseInterpolation(ReplaceEscapedQuotes(std::string_view(raw).substr(i + 2, end - i - 2)), depth_);
      if (!e) return errorf(tok, fmt::format("invalid interpolation: {}", e.error().Message()));
      node->parts.push_back({"", std::move(*e)});
      i = lit = end + 1;
    }
    if (!interpolated) return overrideExprPtr(std::make_unique<overrideLiteralExpr>(Value(decodeOverrideString(raw))));
    literal(raw.size());
    return overrideExprPtr(std::move(node));
  }

  // Counts one level of nesting for the lifetime of a production.
  class Nested {
   public:
    explicit Nested(int& d) : d_(d) { ++d_; }
    ~Nested() { --d_; }
    bool too_deep() const { return d_ > kMaxNesting; }

   private:
    int& d_;
  };

  static Result<overrideExprPtr> ParseInterpolation(std::string_view text, int depth) {
    auto toks = lexOverrideExpr(text);
    if (!toks) return toks.error();
    return overrideExprParser(std::move(*toks), depth).parseStandalone();
  }

  std::vector<overrideToken> toks_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<overrideExprPtr> parseOverrideValueExpr(std::string_view text) {
  auto toks = lexOverrideExpr(text);
  if (!toks) return toks.error();
  return overrideExprParser(std::move(*toks)).parseStandalone();
}

Result<OverrideExpr> NewOverrideExpr(std::string_view text) {
  auto toks = lexOverrideExpr(text);
  if (!toks) return toks.error();
  auto st = overrideExprParser(std::move(*toks)).parse();
  if (!st) return st.error();
  OverrideExpr e;
  e.source_ = std::string(text);
  e.statements_ = std::make_shared<const StatementList>(std::move(*st));
  return e;
}

Error OverrideExpr::UnmarshalText(std::string_view text) {
  auto e = NewOverrideExpr(text);
  if (!e) return e.error();
  *this = std::move(*e);
  return {};
}

const OverrideExpr::StatementList& OverrideExpr::statements() const {
  static const StatementList kNone;
  return statements_ ? *statements_ : kNone;
}

}  // namespace veltrane::adapter::provider::override
