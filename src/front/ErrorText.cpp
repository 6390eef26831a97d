#include "front/ErrorText.h"

namespace qmx {
namespace front {

std::string oneLine(const char* text) {
  std::string line;
  bool gap = false;  // control characters skipped since the last one kept
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      gap = true;
      continue;
    }
    if (gap && !line.empty() && line.back() != ' ' && c != ' ') line += ' ';
    gap = false;
    line += static_cast<char>(c);
  }
  return line;
}

void ErrorText::set(const char* text) {
  const std::string line = oneLine(text);
  size_t n = line.size();
  if (n > kCapacity - 1) {
    n = kCapacity - 1;
    // Not inside a UTF-8 character: drop the one the cut went through (its
    // continuation bytes kept and the byte that starts it).
    size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && (static_cast<unsigned char>(line[start - 1]) & 0xC0) == 0xC0) {
      const unsigned char lead = static_cast<unsigned char>(line[start - 1]);
      const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (n - (start - 1) < length) n = start - 1;
    }
  }
  line.copy(text_, n);
  text_[n] = '\0';
}

}  // namespace front
}  // namespace qmx
