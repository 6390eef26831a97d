/*
 * Gives the shared BasicString template its wchar_t primitives, instantiates it for QMX_WString,
 * and adds joining and assignment. Each + operator builds its result through a joining
 * constructor, which takes a string's stored length but measures a raw pointer up to its NUL.
 */
#include "common/QMX_WString.h"

#include <wchar.h>
#include <wctype.h>

#include "common/internal/BasicStringImpl.h"

namespace qmx {
namespace common {
namespace internal {

size_t StringTraits<wchar_t>::measure(const wchar_t* text) { return wcslen(text); }
int StringTraits<wchar_t>::compare(const wchar_t* a, const wchar_t* b) { return wcscmp(a, b); }
// The range test runs first, so wide spaces such as U+2003 stay in the text whatever the locale
// says; a tab (9) or blank (32) still goes to iswspace.
bool StringTraits<wchar_t>::isTrimmable(wchar_t c) {
  return c >= 1 && c <= 32 && iswspace(static_cast<wint_t>(c)) != 0;
}
// Unlike snprintf, swprintf returns a negative value when the result and its NUL do not fit in
// room, not the length needed.
template <class V>
int StringTraits<wchar_t>::print(wchar_t* out, size_t room, const wchar_t* format, V value) {
  return swprintf(out, room, format, value);
}

template class BasicString<QMX_WString, wchar_t>;

}  // namespace internal

namespace {
uint32_t lengthOf(const wchar_t* text) {
  return text == nullptr ? 0 : internal::detail::checkedLength(wcslen(text));
}
}  // namespace

QMX_WString::QMX_WString(const QMX_WString& left, const wchar_t* right)
    : BasicString(left.data(), left.length(), right, lengthOf(right)) {}

QMX_WString::QMX_WString(const wchar_t* left, const QMX_WString& right)
    : BasicString(left, lengthOf(left), right.data(), right.length()) {}

QMX_WString::QMX_WString(const QMX_WString& left, const QMX_WString& right)
    : BasicString(left.data(), left.length(), right.data(), right.length()) {}

QMX_WString& QMX_WString::operator=(const wchar_t* text) {
  set(text, 0, true);
  return *this;
}

QMX_WString& QMX_WString::operator=(const QMX_WString& other) {
  assign(other);
  return *this;
}

QMX_WString operator+(const QMX_WString& left, const wchar_t* right) {
  return QMX_WString(left, right);
}
QMX_WString operator+(const wchar_t* left, const QMX_WString& right) {
  return QMX_WString(left, right);
}
QMX_WString operator+(const QMX_WString& left, const QMX_WString& right) {
  return QMX_WString(left, right);
}

}  // namespace common
}  // namespace qmx
