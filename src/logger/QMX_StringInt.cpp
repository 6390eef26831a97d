#include "logger/QMX_StringInt.h"

#include <cstring>

namespace qmx {
namespace common {

QMX_String& QMX_StringInt::replaceChars(unsigned pos, unsigned count, const char* text) {
  const uint32_t len = length();
  if (pos >= len || count == 0 || text == nullptr) return *this;
  if (count > len - pos) count = len - pos;
  const size_t insertLen = std::strlen(text);
  if (count == 1 && insertLen == 1) {
    makeOwned();
    this->text()[pos] = text[0];
    return *this;
  }
  const char* old = data();
  const size_t tail = len - pos - count;
  const size_t total = pos + insertLen + tail;
  // Joined in a scratch buffer first: the old text is read while it is built.
  char* joined = new char[total + 1];
  std::memcpy(joined, old, pos);
  std::memcpy(joined + pos, text, insertLen);
  std::memcpy(joined + pos + insertLen, old + pos + count, tail);
  joined[total] = '\0';
  set(joined, static_cast<unsigned>(total), true);
  delete[] joined;
  return *this;
}

void QMX_StringInt::removeAll(char c) {
  const uint32_t len = length();
  if (len == 0 || std::memchr(data(), c, len) == nullptr) return;
  makeOwned();
  char* buf = text();
  uint32_t kept = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (buf[i] != c) buf[kept++] = buf[i];
  }
  truncate(kept);
}

void QMX_StringInt::truncate(unsigned newLength) {
  if (newLength >= length()) return;
  makeOwned();
  char* buf = text();
  buf[newLength] = '\0';
  // Setting the string to its own buffer only records the new length.
  set(buf, newLength, true);
}

}  // namespace common
}  // namespace qmx
