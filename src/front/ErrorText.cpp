#include "front/ErrorText.h"

namespace qmx {
namespace front {

void ErrorText::set(const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    for (; n < kCapacity - 1 && text[n] != '\0'; ++n) text_[n] = text[n];
  }
  text_[n] = '\0';
}

}  // namespace front
}  // namespace qmx
