// The regular expressions of the sector-guessing configuration: item
// patterns in the syntax the configuration files are written in.
//
//   expression  branch ('|' branch)*          (an empty expression matches all)
//   branch      piece*
//   piece       atom ('*' | '+' | '?')?
//   atom        '.' any character; '^' start; '$' end; '(' expression ')';
//               '[' list ']' or '[^' list ']'; '\' c the character c;
//               any other character itself ('{' and '}' too)
//   list        characters and ranges a-z; ']' or '-' first and '-' last
//               stand for themselves; '\' has no special meaning
//
// Matching is case-sensitive and unanchored. Compilation fails for "*" or
// "+" after an atom that can match the empty string, a repetition right
// after another, a repetition with nothing before it, a trailing '\',
// unbalanced '(' ')' or an unclosed '[', a range whose start lies above its
// end, more than 9 groups, and a program that would reach 32767 bytes.
//
// A match that would need more than a million backtracking steps is given up
// as no match, so a pathological pattern cannot stall the adapter thread.
//
// A compiled expression is immutable and keeps no state between calls, so
// any number of threads may compile and match at the same time.
#pragma once

#include <memory>
#include <string>

namespace qmx {
namespace sessionLayer {

class ItemRegexp {
 public:
  // Null when the pattern is null or does not compile; `error` (may be
  // null) receives the reason.
  static std::unique_ptr<ItemRegexp> compile(const char* pattern, std::string* error = nullptr);
  ~ItemRegexp();
  // True when the expression matches somewhere in `text` ('^' matches at
  // its start). A null text matches nothing.
  bool match(const char* text) const;

  struct Node;

 private:
  ItemRegexp();
  std::unique_ptr<Node> root_;
};

}  // namespace sessionLayer
}  // namespace qmx
