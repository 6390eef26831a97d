/*
 * Supplies the char primitives behind the shared BasicString template, instantiates that template,
 * and adds joining, assignment and case handling on top. The + operators go through the joining
 * constructors, which measure a raw pointer first and leave building the buffer to the base class.
 * Case conversion rewrites the string's own buffer, while comparison only reads.
 */
#include "common/QMX_String.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mutex>

#include "common/internal/BasicStringImpl.h"

namespace qmx {
namespace common {
namespace internal {

// Objects are spread over 64 mutexes by address, with the low four bits dropped: 0x1230 and 0x1630
// both land in slot 35. Unrelated strings can therefore share a mutex, so a thread holding one
// must not lock another.
std::mutex& stringConversionLock(const void* object) {
  // std::mutex has a constant-initialising constructor and a trivial
  // destructor here, so the table is usable by static initialisers and
  // destructors of any file.
  static std::mutex locks[64];
  auto a = reinterpret_cast<uintptr_t>(object);
  return locks[(a >> 4) % 64];
}

size_t StringTraits<char>::measure(const char* text) { return strlen(text); }
int StringTraits<char>::compare(const char* a, const char* b) { return strcmp(a, b); }
// The cast keeps bytes above 127 from reaching isspace as negative values, for which it is
// undefined.
bool StringTraits<char>::isTrimmable(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }
template <class V>
int StringTraits<char>::print(char* out, size_t room, const char* format, V value) {
  return snprintf(out, room, format, value);
}

template class BasicString<QMX_String, char>;

}  // namespace internal

namespace {
uint32_t lengthOf(const char* text) {
  return text == nullptr ? 0 : internal::detail::checkedLength(strlen(text));
}
}  // namespace

QMX_String::QMX_String(const char* text, int length, bool copy) {
  set(text, static_cast<unsigned>(length), copy);
}

QMX_String::QMX_String(const QMX_String& left, const char* right)
    : BasicString(left.data(), left.length(), right, lengthOf(right)) {}

QMX_String::QMX_String(const char* left, const QMX_String& right)
    : BasicString(left, lengthOf(left), right.data(), right.length()) {}

QMX_String::QMX_String(const QMX_String& left, const QMX_String& right)
    : BasicString(left.data(), left.length(), right.data(), right.length()) {}

QMX_String& QMX_String::operator=(const char* text) {
  set(text, 0, true);
  return *this;
}

QMX_String& QMX_String::operator=(const QMX_String& other) {
  assign(other);
  return *this;
}

// "abc" against "ABCDE" ties over three bytes and gives 3 - 5 = -2. With n == 0 the call is
// skipped, so a null data() never reaches strncasecmp.
int QMX_String::compareIgnoreCase(const QMX_String& other) const {
  uint32_t n = length() < other.length() ? length() : other.length();
  if (n != 0) {
    int r = strncasecmp(data(), other.data(), n);
    if (r != 0) return r;
  }
  // Widened to 64 bits because an unsigned 3 - 5 would wrap.
  return static_cast<int>(static_cast<int64_t>(length()) - other.length());
}

int QMX_String::compareIgnoreCase(const char* other) const {
  QMX_String borrowed(other, 0, false);
  return compareIgnoreCase(borrowed);
}

QMX_String& QMX_String::toLower() {
  // Must come before text(): a borrowed buffer belongs to the caller and may be a read-only
  // literal.
  makeOwned();
  char* buf = text();
  for (uint32_t i = 0; i < length(); ++i)
    buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(buf[i])));
  return *this;
}

QMX_String& QMX_String::toUpper() {
  makeOwned();
  char* buf = text();
  for (uint32_t i = 0; i < length(); ++i)
    buf[i] = static_cast<char>(toupper(static_cast<unsigned char>(buf[i])));
  return *this;
}

QMX_String operator+(const QMX_String& left, const char* right) { return QMX_String(left, right); }
QMX_String operator+(const char* left, const QMX_String& right) { return QMX_String(left, right); }
QMX_String operator+(const QMX_String& left, const QMX_String& right) {
  return QMX_String(left, right);
}

}  // namespace common
}  // namespace qmx
