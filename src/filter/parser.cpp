// Lexer and recursive-descent parser of the rule filter language (grammar in expression.hpp).
//
//   expr    := or
//   or      := and ( "||" and )*
//   and     := eq ( "&&" eq )*
//   eq      := rel ( ( "==" | "!=" ) rel )*
//   rel     := add ( ( "<" | "<=" | ">" | ">=" ) add )*
//   add     := mul ( ( "+" | "-" ) mul )*
//   mul     := unary ( ( "*" | "/" | "%" ) unary )*
//   unary   := ( "!" | "-" ) unary | primary
//   primary := "true" | "false" | INT | STRING | NAME | NAME "(" [ expr ( "," expr )* ] ")"
//            | "(" expr ")"
#include <algorithm>
#include <limits>

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "filter/expression.hpp"

namespace tavrel::filter {

// `kOp` tokens carry their operator in `Token::op`. `kEnd` is returned at the end of input and
// again on every later call.
enum class Tok : std::uint8_t {
  kEnd,
  kInt,
  kString,
  kName,
  kLParen,
  kRParen,
  kComma,
  kOp,
};

// Which fields are meaningful depends on `kind`. `offset` is the first byte of the token after
// skipped white space, and error messages point there.
struct Token {
  Tok kind = Tok::kEnd;
  Op op = Op::kNone;
  std::size_t offset = 0;
  std::int64_t int_value = 0;
  std::string text;  // decoded string literal or name
};

namespace {

// Names are ASCII only: a byte of 0x80 or above starts no token and fails as "unexpected byte
// 0x..".
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
// Only these four ASCII bytes separate tokens; other Unicode white space is a lexing error here,
// although the uncompiled path of `constant_condition` trims it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable rendering of one source byte for error messages.
std::string show_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  // Printable ASCII other than space is quoted; everything else is shown in hex, so a space gives
  // "byte 0x20" and 0xC3 gives "byte 0xc3".
  if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 0xf];
}

}  // namespace

// Turns a source view into one token per `next()`. The view must outlive the lexer. `pos_` only
// moves forward, and each call skips white space first.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  expected<Token, ParseError> next() {
    while (pos_ < src_.size() && is_space(src_[pos_])) ++pos_;
    Token tok;
    tok.offset = pos_;
    if (pos_ >= src_.size()) return tok;
    char c = src_[pos_];
    // A literal has no sign: "-5" lexes as a `kSub` operator and the integer 5, which the parser
    // turns into a negation node.
    if (is_digit(c)) return lex_int(std::move(tok));
    if (is_name_start(c)) {
      std::size_t start = pos_;
      while (pos_ < src_.size() && is_name_char(src_[pos_])) ++pos_;
      tok.kind = Tok::kName;
      tok.text = std::string(src_.substr(start, pos_ - start));
      return tok;
    }
    if (c == '"') return lex_string(std::move(tok));
    // The first byte is consumed here, so `two` looks at the byte after it.
    ++pos_;
    auto two = [&](char second) {
      if (pos_ < src_.size() && src_[pos_] == second) {
        ++pos_;
        return true;
      }
      return false;
    };
    auto op = [&](Op o) {
      tok.kind = Tok::kOp;
      tok.op = o;
      return tok;
    };
    switch (c) {
      case '(':
        tok.kind = Tok::kLParen;
        return tok;
      case ')':
        tok.kind = Tok::kRParen;
        return tok;
      case ',':
        tok.kind = Tok::kComma;
        return tok;
      case '+':
        return op(Op::kAdd);
      // Always lexed as subtraction; `parse_unary` reinterprets it as `kNeg` in prefix position.
      case '-':
        return op(Op::kSub);
      case '*':
        return op(Op::kMul);
      case '/':
        return op(Op::kDiv);
      case '%':
        return op(Op::kRem);
      case '<':
        return op(two('=') ? Op::kLe : Op::kLt);
      case '>':
        return op(two('=') ? Op::kGe : Op::kGt);
      case '!':
        // A '!' directly followed by '=' is always read as "!=", never as "!" before "=".
        return op(two('=') ? Op::kNe : Op::kNot);
      case '=':
        if (two('=')) return op(Op::kEq);
        return fail(tok.offset, "unexpected '=' (equality is written '==')");
      case '&':
        if (two('&')) return op(Op::kAnd);
        return fail(tok.offset, "unexpected '&' (logical and is written '&&')");
      case '|':
        if (two('|')) return op(Op::kOr);
        return fail(tok.offset, "unexpected '|' (logical or is written '||')");
      default:
        return fail(tok.offset, "unexpected " + show_byte(c));
    }
  }

 private:
  static unexpected<ParseError> fail(std::size_t offset, std::string message) {
    return unexpected(ParseError{std::move(message), offset});
  }

  expected<Token, ParseError> lex_int(Token tok) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    while (pos_ < src_.size() && is_digit(src_[pos_])) {
      int digit = src_[pos_] - '0';
      // `value * 10 + digit <= kMax` exactly when `value <= (kMax - digit) / 10`, tested without
      // overflowing. With value 922337203685477580, digit 7 passes and gives kMax, while digit 8
      // (limit 922337203685477579) fails.
      if (value > (kMax - digit) / 10) {
        return fail(tok.offset, "integer literal out of range (max 9223372036854775807)");
      }
      value = value * 10 + digit;
      ++pos_;
    }
    // "12ab" is rejected at the 'a' instead of lexing as the integer 12 followed by the name "ab".
    if (pos_ < src_.size() && is_name_char(src_[pos_])) {
      return fail(pos_, "unexpected " + show_byte(src_[pos_]) + " in integer literal");
    }
    tok.kind = Tok::kInt;
    tok.int_value = value;
    return tok;
  }

  // Copies raw bytes and decodes escapes into `out`. UTF-8 validity is checked once on the decoded
  // whole, so that error points at the opening quote, not at the bad byte.
  expected<Token, ParseError> lex_string(Token tok) {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      // An unterminated literal is reported at its opening quote.
      if (pos_ >= src_.size()) return fail(tok.offset, "unterminated string literal");
      char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      // Tested before the backslash case, so a raw tab or newline, or a two-byte C1 control, must
      // be written as an escape. An escape that produces one is still allowed.
      if (is_control_at(pos_)) {
        return fail(pos_, "control character in string literal (use an escape such as \\n)");
      }
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      // The offset of the backslash, where escape errors are reported.
      std::size_t escape_at = pos_;
      if (++pos_ >= src_.size()) return fail(tok.offset, "unterminated string literal");
      char e = src_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '0':
          // Adds a NUL byte inside the string; it is valid UTF-8 and counts as one byte in
          // lengths.
          out += '\0';
          break;
        case 'u': {
          auto code = lex_unicode_escape(escape_at);
          if (!code) return unexpected(code.error());
          base::append_utf8(out, *code);
          break;
        }
        default:
          return fail(escape_at, "unknown escape \\" + std::string(1, e) + " in string literal");
      }
    }
    // Raw bytes that are not valid UTF-8, such as a lone 0xFF, are caught here.
    if (!base::is_valid_utf8(out)) return fail(tok.offset, "string literal is not valid UTF-8");
    tok.kind = Tok::kString;
    tok.text = std::move(out);
    return tok;
  }

  // A raw control character (general category Cc) starts at byte `at`: U+0000 to U+001F and
  // DEL are one byte each, U+0080 to U+009F are 0xC2 followed by 0x80 to 0x9F.
  bool is_control_at(std::size_t at) const {
    const auto byte = static_cast<unsigned char>(src_[at]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // A 0xC2 that is the last source byte is not flagged here; the next loop pass then reports the
    // literal as unterminated.
    if (byte != 0xc2 || at + 1 >= src_.size()) return false;
    const auto next = static_cast<unsigned char>(src_[at + 1]);
    return next >= 0x80 && next <= 0x9f;
  }

  // After "\u": "{" 1 to 6 hex digits "}" naming a Unicode scalar value.
  expected<char32_t, ParseError> lex_unicode_escape(std::size_t escape_at) {
    constexpr std::string_view kBad = "\\u escape must be \\u{...} with 1 to 6 hex digits";
    if (pos_ >= src_.size() || src_[pos_] != '{') return fail(escape_at, std::string(kBad));
    ++pos_;
    std::uint32_t code = 0;
    std::size_t digits = 0;
    // Digits are read up to the first byte that is not hex, which must then be '}'.
    while (pos_ < src_.size() && base::hex_digit_value(src_[pos_]) >= 0) {
      if (++digits > 6) return fail(escape_at, std::string(kBad));
      code = code * 16 + static_cast<std::uint32_t>(base::hex_digit_value(src_[pos_]));
      ++pos_;
    }
    if (digits == 0 || pos_ >= src_.size() || src_[pos_] != '}') {
      return fail(escape_at, std::string(kBad));
    }
    ++pos_;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return fail(escape_at, "\\u escape is not a Unicode scalar value");
    }
    return static_cast<char32_t>(code);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

// One-token lookahead held in `tok_`. Each `parse_*` starts at the first token of its construct
// and returns with `tok_` on the first token after it. Nodes are appended to `expr_` in
// post-order, with `depths_` kept parallel by index.
class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) {}

  expected<Expression, ParseError> run() {
    // Primes the lookahead before any rule reads `tok_`.
    if (auto r = advance(); !r) return unexpected(r.error());
    auto root = parse_or(0);
    if (!root) return unexpected(root.error());
    // A token left after a complete expression, as in "a b", gives "expected an operator, found
    // 'b'" at the offset of `b`.
    if (tok_.kind != Tok::kEnd) return unexpected(error_here("expected an operator"));
    // The root must be the last node: every node is pushed after its children, so it is.
    return std::move(expr_);
  }

 private:
  using Index = expected<std::uint32_t, ParseError>;

  expected<void, ParseError> advance() {
    auto t = lexer_.next();
    if (!t) return unexpected(t.error());
    tok_ = std::move(*t);
    return {};
  }

  // A string token is described without its contents.
  std::string describe_token() const {
    switch (tok_.kind) {
      case Tok::kEnd:
        return "end of input";
      case Tok::kInt:
        return "integer " + std::to_string(tok_.int_value);
      case Tok::kString:
        return "a string";
      case Tok::kName:
        return "'" + tok_.text + "'";
      case Tok::kLParen:
        return "'('";
      case Tok::kRParen:
        return "')'";
      case Tok::kComma:
        return "','";
      case Tok::kOp:
        return "'" + std::string(op_text(tok_.op)) + "'";
    }
    return "?";
  }

  ParseError error_here(std::string what) const {
    // Always reports the offset of the current lookahead token.
    return ParseError{std::move(what) + ", found " + describe_token(), tok_.offset};
  }

  static ParseError too_deep(std::size_t offset) {
    return ParseError{"expression nested too deeply (at most " + std::to_string(kMaxNestingDepth) +
                          " levels of parentheses, calls and prefix operators, and " +
                          std::to_string(kMaxExpressionDepth) + " levels in all)",
                      offset};
  }

  // Appends a node whose children are already in the list; refuses trees deeper than the cap
  // (each node remembers its depth, so long chains of binary operators are capped too).
  Index push(Node node, std::size_t offset) {
    // A leaf has depth 1 and a parent one more than its deepest child. In "a+b+c", `a+b` is 2 and
    // the outer `+` is 3, so a left chain of k operators has depth k+1 and at most 1023 fit under
    // the cap.
    std::size_t depth = 1;
    for (auto child : node.children) depth = std::max(depth, depths_[child] + 1);
    // The error carries the node's own offset, which for a binary node is its operator.
    if (depth > kMaxExpressionDepth) return unexpected(too_deep(offset));
    node.offset = offset;
    // Both lists grow together, so `depths_[i]` stays the depth of node `i`, which later `push`
    // calls read for children.
    expr_.nodes_.push_back(std::move(node));
    depths_.push_back(depth);
    return static_cast<std::uint32_t>(expr_.nodes_.size() - 1);
  }

  Index binary(Op op, std::uint32_t lhs, std::uint32_t rhs, std::size_t offset) {
    Node n;
    n.kind = NodeKind::kBinary;
    n.op = op;
    n.children = {lhs, rhs};
    return push(std::move(n), offset);
  }

  // One precedence level of left-associative binary operators.
  template <class Next, class Accept>
  Index parse_level(std::size_t nesting, Next next, Accept accepts) {
    // `next` is the member parser of the next tighter level. Binary operators pass `nesting`
    // unchanged; their recursion is bounded by the depth cap in `push`, not by nesting.
    auto lhs = (this->*next)(nesting);
    if (!lhs) return lhs;
    while (tok_.kind == Tok::kOp && accepts(tok_.op)) {
      Op op = tok_.op;
      std::size_t at = tok_.offset;
      if (auto r = advance(); !r) return unexpected(r.error());
      auto rhs = (this->*next)(nesting);
      if (!rhs) return rhs;
      // The new node becomes the left operand of the next operator, which makes "a-b-c" parse as
      // (a-b)-c.
      lhs = binary(op, *lhs, *rhs, at);
      if (!lhs) return lhs;
    }
    return lhs;
  }

  Index parse_or(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_and, [](Op o) { return o == Op::kOr; });
  }
  Index parse_and(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_eq, [](Op o) { return o == Op::kAnd; });
  }
  Index parse_eq(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_rel,
                       [](Op o) { return o == Op::kEq || o == Op::kNe; });
  }
  Index parse_rel(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_add, [](Op o) {
      return o == Op::kLt || o == Op::kLe || o == Op::kGt || o == Op::kGe;
    });
  }
  Index parse_add(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_mul,
                       [](Op o) { return o == Op::kAdd || o == Op::kSub; });
  }
  Index parse_mul(std::size_t nesting) {
    return parse_level(nesting, &Parser::parse_unary,
                       [](Op o) { return o == Op::kMul || o == Op::kDiv || o == Op::kRem; });
  }

  // `nesting` counts the prefix operators, parentheses and calls around the current point; it
  // bounds the parser's own recursion before any node exists.
  Index parse_unary(std::size_t nesting) {
    // A '-' met where an operand is expected is negation, so "a - -b" parses as a minus the
    // negation of b.
    if (tok_.kind == Tok::kOp && (tok_.op == Op::kNot || tok_.op == Op::kSub)) {
      std::size_t at = tok_.offset;
      // Checked before recursing, with prefix operators, parentheses and calls sharing one
      // counter: the 257th enclosing level fails, whatever mix produced it.
      if (nesting >= kMaxNestingDepth) return unexpected(too_deep(at));
      Op op = tok_.op == Op::kNot ? Op::kNot : Op::kNeg;
      if (auto r = advance(); !r) return unexpected(r.error());
      auto operand = parse_unary(nesting + 1);
      if (!operand) return operand;
      Node n;
      n.kind = NodeKind::kUnary;
      n.op = op;
      n.children = {*operand};
      return push(std::move(n), at);
    }
    return parse_primary(nesting);
  }

  Index parse_primary(std::size_t nesting) {
    Node n;
    std::size_t at = tok_.offset;
    switch (tok_.kind) {
      case Tok::kInt:
        n.kind = NodeKind::kInt;
        n.int_value = tok_.int_value;
        break;
      case Tok::kString:
        n.kind = NodeKind::kString;
        n.text = std::move(tok_.text);
        break;
      case Tok::kName:
        // `true` and `false` never become variables or calls: "true(1)" yields a literal and then
        // "expected an operator, found '('".
        if (tok_.text == "true" || tok_.text == "false") {
          n.kind = NodeKind::kBool;
          n.bool_value = tok_.text == "true";
          break;
        }
        return parse_name(nesting);
      case Tok::kLParen: {
        // The group is kept as a node of its own so that `constant_condition` can count grouping
        // levels and errors can point at the '('.
        if (nesting >= kMaxNestingDepth) return unexpected(too_deep(at));
        if (auto r = advance(); !r) return unexpected(r.error());
        auto inner = parse_or(nesting + 1);
        if (!inner) return inner;
        // For "(a" the message reads "expected ')' to close the '(' at offset 0, found end of
        // input", placed at the end offset.
        if (tok_.kind != Tok::kRParen) {
          return unexpected(
              error_here("expected ')' to close the '(' at offset " + std::to_string(at)));
        }
        n.kind = NodeKind::kGroup;
        n.children = {*inner};
        break;
      }
      default:
        return unexpected(error_here("expected an expression"));
    }
    // Steps past the literal, or past the ')' of a group.
    if (auto r = advance(); !r) return unexpected(r.error());
    return push(std::move(n), at);
  }

  // A variable, or a call when the name is followed by "(".
  Index parse_name(std::size_t nesting) {
    Node n;
    std::size_t at = tok_.offset;
    n.text = std::move(tok_.text);
    if (auto r = advance(); !r) return unexpected(r.error());
    if (tok_.kind != Tok::kLParen) {
      n.kind = NodeKind::kVariable;
      return push(std::move(n), at);
    }
    // Reported at the call's '(' rather than at the name.
    if (nesting >= kMaxNestingDepth) return unexpected(too_deep(tok_.offset));
    n.kind = NodeKind::kCall;
    if (auto r = advance(); !r) return unexpected(r.error());
    // "f()" gives a call with no children. A trailing comma, as in "f(a,)", fails in
    // `parse_primary` with "expected an expression, found ')'".
    if (tok_.kind != Tok::kRParen) {
      for (;;) {
        auto arg = parse_or(nesting + 1);
        if (!arg) return arg;
        n.children.push_back(*arg);
        if (tok_.kind == Tok::kComma) {
          if (auto r = advance(); !r) return unexpected(r.error());
          continue;
        }
        if (tok_.kind != Tok::kRParen) {
          return unexpected(error_here("expected ',' or ')' in the arguments of '" + n.text + "'"));
        }
        break;
      }
    }
    // Consumes the closing ')' so the caller resumes at the token after the call.
    if (auto r = advance(); !r) return unexpected(r.error());
    return push(std::move(n), at);
  }

  Lexer lexer_;
  Token tok_;
  Expression expr_;
  std::vector<std::size_t> depths_;
};

// Both `kNeg` and `kSub` read "-", and `kNone` gives an empty string.
std::string_view op_text(Op op) {
  switch (op) {
    case Op::kNone:
      return "";
    case Op::kNot:
      return "!";
    case Op::kNeg:
      return "-";
    case Op::kOr:
      return "||";
    case Op::kAnd:
      return "&&";
    case Op::kEq:
      return "==";
    case Op::kNe:
      return "!=";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kRem:
      return "%";
  }
  return "";
}

std::string ParseError::to_string() const {
  return message + " at offset " + std::to_string(offset);
}

expected<Expression, ParseError> Expression::parse(std::string_view source) {
  // Each call builds a fresh parser, so no lexer position or node list carries over between
  // parses.
  return Parser(source).run();
}

expected<std::shared_ptr<const Expression>, ParseError> compile(std::string_view source) {
  auto parsed = Expression::parse(source);
  if (!parsed) return unexpected(std::move(parsed).error());
  // The parsed tree is moved into shared, const ownership so that many holders can read it.
  return std::shared_ptr<const Expression>(std::make_shared<const Expression>(std::move(*parsed)));
}

// On the compiled path the text is ignored: "((true))" descends through two groups and gives true.
// Eight groups still count, a ninth gives nothing, and so do "!false" and "true || false".
std::optional<bool> constant_condition(std::string_view text, const Expression* compiled) {
  if (compiled == nullptr) {
    // Without a tree only the bare word counts, so "(true)" is not constant on this path although
    // its compiled tree is.
    auto trimmed = base::trim_unicode_whitespace(text);
    if (trimmed == "true") return true;
    if (trimmed == "false") return false;
    return std::nullopt;
  }
  std::uint32_t at = compiled->root();
  for (std::size_t groups = 0;; ++groups) {
    const Node& n = compiled->node(at);
    if (n.kind == NodeKind::kBool) return n.bool_value;
    if (n.kind != NodeKind::kGroup || n.children.size() != 1 ||
        groups == kMaxConstantGroupingDepth) {
      return std::nullopt;
    }
    at = n.children[0];
  }
}

}  // namespace tavrel::filter
