// The one error text the front hands to q.
//
// q keeps the pointer that an entry point passes to krr() and reads the text
// after the entry point has returned, so the text lives in a fixed buffer of
// the front's own, never in a temporary string.
//
// A q error is one line: a line break, tab or other control character in
// the text given (a toolkit text written over several lines, a name that
// holds one) becomes a blank, a run of them one blank, and none is kept at
// either end. At most 499 characters: a longer text is cut, never inside a
// UTF-8 character.
#pragma once

#include <cstddef>
#include <string>

namespace qmx {
namespace front {

// The text as one line: each run of control characters (line breaks,
// tabs) becomes one blank, or nothing where a blank is beside it already or
// at either end.
std::string oneLine(const char* text);

class ErrorText {
 public:
  static constexpr size_t kCapacity = 500;

  // Stores the text (null: empty) as one line, cut to kCapacity - 1
  // characters.
  void set(const char* text);
  const char* c_str() const { return text_; }

 private:
  char text_[kCapacity] = {};
};

}  // namespace front
}  // namespace qmx
