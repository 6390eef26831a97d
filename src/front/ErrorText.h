// The one error text the front hands to q.
//
// q keeps the pointer that an entry point passes to krr() and reads the text
// after the entry point has returned, so the text lives in a fixed buffer of
// the front's own, never in a temporary string. At most 499 characters; a
// longer text is cut.
#pragma once

#include <cstddef>

namespace qmx {
namespace front {

class ErrorText {
 public:
  static constexpr size_t kCapacity = 500;

  // Copies the text (null: empty), cut to kCapacity - 1 characters.
  void set(const char* text);
  const char* c_str() const { return text_; }

 private:
  char text_[kCapacity] = {};
};

}  // namespace front
}  // namespace qmx
