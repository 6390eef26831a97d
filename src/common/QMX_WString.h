// QMX_WString: the wide-character (wchar_t, 32-bit) twin of QMX_String, with
// the same owned/borrowed/no-text rules. Lengths and capacities count wide
// characters. It has no case operations and no (text, length, copy)
// constructor: texts are given with set() or operator=.
#pragma once

#include <cstdint>

#include "common/internal/BasicString.h"

namespace qmx {
namespace common {

class QMX_WString;

namespace internal {
template <>
struct StringTraits<wchar_t> {
  static constexpr const wchar_t* kEmpty = L"";
  static constexpr const wchar_t* kFormatU = L"%u";
  static constexpr const wchar_t* kFormatI = L"%i";
  static constexpr const wchar_t* kFormatLLU = L"%llu";
  static constexpr const wchar_t* kFormatLLD = L"%lld";
  static size_t measure(const wchar_t* text);
  static int compare(const wchar_t* a, const wchar_t* b);
  // Only characters from 1 to 32 that the wide classification calls space.
  static bool isTrimmable(wchar_t c);
  template <class V>
  static int print(wchar_t* out, size_t room, const wchar_t* format, V value);
};
extern template class BasicString<QMX_WString, wchar_t>;
}  // namespace internal

class QMX_WString : public internal::BasicString<QMX_WString, wchar_t> {
 public:
  QMX_WString() = default;
  QMX_WString(const QMX_WString& other) : BasicString(other) {}
  // Concatenations: always an owned copy of the joined text.
  QMX_WString(const QMX_WString& left, const wchar_t* right);
  QMX_WString(const wchar_t* left, const QMX_WString& right);
  QMX_WString(const QMX_WString& left, const QMX_WString& right);
  ~QMX_WString() = default;

  // Same as set(text, 0, true).
  QMX_WString& operator=(const wchar_t* text);
  QMX_WString& operator=(const QMX_WString& other);
};

QMX_WString operator+(const QMX_WString& left, const wchar_t* right);
QMX_WString operator+(const wchar_t* left, const QMX_WString& right);
QMX_WString operator+(const QMX_WString& left, const QMX_WString& right);

}  // namespace common
}  // namespace qmx
