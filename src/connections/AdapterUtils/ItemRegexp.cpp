#include "connections/AdapterUtils/ItemRegexp.h"

#include <bitset>
#include <cstring>
#include <vector>

namespace qmx {
namespace sessionLayer {

// Alternation of sequences of pieces; a piece is an atom and its repetition.
struct ItemRegexp::Node {
  enum Kind { Alt, Char, Any, Set, Bol, Eol, Group };
  struct Piece {
    std::unique_ptr<Node> atom;
    char op = 0;  // 0, '*', '+', '?'
  };
  Kind kind = Alt;
  unsigned char c = 0;
  std::bitset<256> set;
  std::vector<std::vector<Piece>> branches;  // Alt
  std::unique_ptr<Node> group;               // Group: an Alt
};

namespace {

using Node = ItemRegexp::Node;
using Piece = Node::Piece;
using Seq = std::vector<Piece>;

constexpr int kMaxGroups = 9;
// Backtracking can take exponential time on patterns like (a|aa)+; a match
// that needs more steps than this is given up as no match.
constexpr long kMaxSteps = 1000000;
constexpr long kMaxProgram = 32767;

class Parser {
 public:
  explicit Parser(const char* p) : p_(p) {}

  std::unique_ptr<Node> parse(std::string& error) {
    std::unique_ptr<Node> n = alternation(error);
    if (!n) return nullptr;
    if (*p_ == ')') return fail(error, "unmatched ()");
    if (size_ >= kMaxProgram) return fail(error, "regexp too big");
    return n;
  }

 private:
  std::unique_ptr<Node> fail(std::string& error, const char* why) {
    error = why;
    return nullptr;
  }

  // Whether what the node matches always has a width (a repetition by '*'
  // or '+' of something that may match nothing is refused).
  static bool hasWidth(const Node& n) {
    switch (n.kind) {
      case Node::Char:
      case Node::Any:
      case Node::Set:
        return true;
      case Node::Bol:
      case Node::Eol:
        return false;
      case Node::Group:
        return hasWidth(*n.group);
      case Node::Alt:
        for (const Seq& b : n.branches) {
          bool any = false;
          for (const Piece& p : b) {
            if (p.op != '*' && p.op != '?' && hasWidth(*p.atom)) any = true;
          }
          if (!any) return false;
        }
        return !n.branches.empty();
    }
    return false;
  }

  std::unique_ptr<Node> alternation(std::string& error) {
    auto alt = std::make_unique<Node>();
    alt->kind = Node::Alt;
    size_ += 3;
    for (;;) {
      Seq seq;
      while (*p_ != '\0' && *p_ != '|' && *p_ != ')') {
        Piece piece;
        piece.atom = atom(error);
        if (!piece.atom) return nullptr;
        if (*p_ == '*' || *p_ == '+' || *p_ == '?') {
          piece.op = *p_++;
          if (piece.op != '?' && !hasWidth(*piece.atom))
            return fail(error, "*+ operand could be empty");
          if (*p_ == '*' || *p_ == '+' || *p_ == '?') return fail(error, "nested *?+");
          size_ += 6;
        }
        seq.push_back(std::move(piece));
      }
      alt->branches.push_back(std::move(seq));
      if (*p_ != '|') break;
      ++p_;
      size_ += 3;
    }
    return alt;
  }

  std::unique_ptr<Node> atom(std::string& error) {
    auto n = std::make_unique<Node>();
    size_ += 3;
    const char ch = *p_++;
    switch (ch) {
      case '.':
        n->kind = Node::Any;
        return n;
      case '^':
        n->kind = Node::Bol;
        return n;
      case '$':
        n->kind = Node::Eol;
        return n;
      case '*':
      case '+':
      case '?':
        return fail(error, "?+* follows nothing");
      case '\\':
        if (*p_ == '\0') return fail(error, "trailing \\");
        n->kind = Node::Char;
        n->c = static_cast<unsigned char>(*p_++);
        size_ += 2;
        return n;
      case '(': {
        if (++groups_ > kMaxGroups) return fail(error, "too many ()");
        n->kind = Node::Group;
        n->group = alternation(error);
        if (!n->group) return nullptr;
        if (*p_ != ')') return fail(error, "unmatched ()");
        ++p_;
        return n;
      }
      case '[':
        return bracket(std::move(n), error);
      default:
        n->kind = Node::Char;
        n->c = static_cast<unsigned char>(ch);
        size_ += 2;
        return n;
    }
  }

  std::unique_ptr<Node> bracket(std::unique_ptr<Node> n, std::string& error) {
    n->kind = Node::Set;
    bool negate = false;
    if (*p_ == '^') {
      negate = true;
      ++p_;
    }
    if (*p_ == ']' || *p_ == '-') n->set.set(static_cast<unsigned char>(*p_++));
    while (*p_ != '\0' && *p_ != ']') {
      if (*p_ == '-') {
        ++p_;
        if (*p_ == ']' || *p_ == '\0') {
          n->set.set('-');
        } else {
          unsigned from = static_cast<unsigned char>(p_[-2]);
          unsigned to = static_cast<unsigned char>(*p_++);
          if (from > to + 1) return fail(error, "invalid [] range");
          for (unsigned c = from; c <= to; ++c) n->set.set(c);
        }
      } else {
        n->set.set(static_cast<unsigned char>(*p_++));
      }
      ++size_;
    }
    if (*p_ != ']') return fail(error, "unmatched []");
    ++p_;
    if (negate) {
      n->set.flip();
      n->set.reset(0);
    }
    size_ += 2;
    return n;
  }

  const char* p_;
  int groups_ = 0;
  long size_ = 1;
};

// Backtracking over continuations kept on the stack: what remains of the
// sequence being matched, then what remains of the enclosing ones.
struct Cont {
  const Seq* seq;
  size_t idx;
  const Cont* next;
  bool star;        // re-enter piece idx as a repetition
  size_t startPos;  // where this repetition round started (progress check)
};

class Matcher {
 public:
  Matcher(const char* text, size_t len) : t_(text), n_(len) {}

  bool alt(const Node& a, size_t pos, const Cont* k) const {
    for (const Seq& b : a.branches) {
      if (seq(&b, 0, pos, k)) return true;
    }
    return false;
  }

 private:
  bool run(const Cont* k, size_t pos) const {
    if (k == nullptr) return true;
    if (k->star) {
      if (pos == k->startPos) return false;
      return repeat(k->seq, k->idx, pos, k->next);
    }
    return seq(k->seq, k->idx, pos, k->next);
  }

  bool repeat(const Seq* s, size_t idx, size_t pos, const Cont* k) const {
    Cont again{s, idx, k, true, pos};
    if (atom(*(*s)[idx].atom, pos, &again)) return true;
    return seq(s, idx + 1, pos, k);
  }

  bool seq(const Seq* s, size_t idx, size_t pos, const Cont* k) const {
    if (idx == s->size()) return run(k, pos);
    const Piece& p = (*s)[idx];
    switch (p.op) {
      case '*':
        return repeat(s, idx, pos, k);
      case '+': {
        Cont again{s, idx, k, true, pos};
        return atom(*p.atom, pos, &again);
      }
      case '?': {
        Cont after{s, idx + 1, k, false, 0};
        return atom(*p.atom, pos, &after) || seq(s, idx + 1, pos, k);
      }
      default: {
        Cont after{s, idx + 1, k, false, 0};
        return atom(*p.atom, pos, &after);
      }
    }
  }

  bool atom(const Node& n, size_t pos, const Cont* k) const {
    if (++steps_ > kMaxSteps) return false;
    switch (n.kind) {
      case Node::Char:
        return pos < n_ && static_cast<unsigned char>(t_[pos]) == n.c && run(k, pos + 1);
      case Node::Any:
        return pos < n_ && run(k, pos + 1);
      case Node::Set:
        return pos < n_ && n.set.test(static_cast<unsigned char>(t_[pos])) && run(k, pos + 1);
      case Node::Bol:
        return pos == 0 && run(k, pos);
      case Node::Eol:
        return pos == n_ && run(k, pos);
      case Node::Group:
        return alt(*n.group, pos, k);
      case Node::Alt:
        return alt(n, pos, k);
    }
    return false;
  }

  const char* t_;
  size_t n_;
  mutable long steps_ = 0;
};

}  // namespace

ItemRegexp::ItemRegexp() = default;
ItemRegexp::~ItemRegexp() = default;

std::unique_ptr<ItemRegexp> ItemRegexp::compile(const char* pattern, std::string* error) {
  std::string why;
  if (pattern == nullptr) {
    if (error != nullptr) *error = "NULL argument";
    return nullptr;
  }
  Parser parser(pattern);
  std::unique_ptr<Node> root = parser.parse(why);
  if (!root) {
    if (error != nullptr) *error = why;
    return nullptr;
  }
  std::unique_ptr<ItemRegexp> r(new ItemRegexp);
  r->root_ = std::move(root);
  return r;
}

bool ItemRegexp::match(const char* text) const {
  if (text == nullptr) return false;
  const size_t len = std::strlen(text);
  Matcher m(text, len);
  for (size_t start = 0; start <= len; ++start) {
    if (m.alt(*root_, start, nullptr)) return true;
  }
  return false;
}

}  // namespace sessionLayer
}  // namespace qmx
