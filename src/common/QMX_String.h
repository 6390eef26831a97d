// QMX_String: the toolkit's 8-bit text type.
//
// A string owns a heap buffer, borrows memory its caller keeps alive, or has
// no text. Borrowing (set(text, length, false)) costs no allocation: use it for
// literals and for texts that outlive the string. Changing a string,
// assigning it or copying it always gives an owned, NUL-terminated buffer.
// Positions count from 0; searches answer -1 when nothing is found. A null
// `const char*` counts as the empty text everywhere.
//
// See internal/BasicString.h for the thread rules: const operations may run
// concurrently; anything else needs exclusive access.
#pragma once

#include <cstdint>

#include "common/internal/BasicString.h"

namespace qmx {
namespace common {

class QMX_String;

namespace internal {
template <>
struct StringTraits<char> {
  static constexpr const char* kEmpty = "";
  static constexpr const char* kFormatU = "%u";
  static constexpr const char* kFormatI = "%i";
  static constexpr const char* kFormatLLU = "%llu";
  static constexpr const char* kFormatLLD = "%lld";
  static size_t measure(const char* text);
  static int compare(const char* a, const char* b);
  static bool isTrimmable(char c);
  template <class V>
  static int print(char* out, size_t room, const char* format, V value);
};
extern template class BasicString<QMX_String, char>;
}  // namespace internal

class QMX_String : public internal::BasicString<QMX_String, char> {
 public:
  QMX_String() = default;
  // Starts with no text, then set(text, length, copy). The defaults copy the
  // text up to its NUL.
  QMX_String(const char* text, int length = 0, bool copy = true);
  QMX_String(const QMX_String& other) : BasicString(other) {}
  // Concatenations: always an owned copy of the joined text.
  QMX_String(const QMX_String& left, const char* right);
  QMX_String(const char* left, const QMX_String& right);
  QMX_String(const QMX_String& left, const QMX_String& right);
  ~QMX_String() = default;

  // Same as set(text, 0, true).
  QMX_String& operator=(const char* text);
  QMX_String& operator=(const QMX_String& other);

  // strncasecmp over the shorter length; on a tie, this length minus the other.
  int compareIgnoreCase(const QMX_String& other) const;
  int compareIgnoreCase(const char* other) const;
  QMX_String& toLower();
  QMX_String& toUpper();
};

QMX_String operator+(const QMX_String& left, const char* right);
QMX_String operator+(const char* left, const QMX_String& right);
QMX_String operator+(const QMX_String& left, const QMX_String& right);

}  // namespace common
}  // namespace qmx
