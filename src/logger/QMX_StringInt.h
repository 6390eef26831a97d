// The toolkit string's internal editing view: operations that change a text
// in place, for code inside the toolkit (the log-line formatter).
#pragma once

#include "common/QMX_String.h"

namespace qmx {
namespace common {

class QMX_StringInt : public QMX_String {
 public:
  QMX_StringInt() = default;
  explicit QMX_StringInt(const QMX_String& text) : QMX_String(text) {}
  explicit QMX_StringInt(const char* text) : QMX_String(text) {}

  // Replaces `count` characters from `pos` by `text` and returns the string.
  // A position at or past the end, a count of 0 or a null text change
  // nothing; a count reaching past the end replaces up to the end. One
  // character replaced by one character is changed in place; any other
  // replacement builds one new buffer of exactly the new length.
  QMX_String& replaceChars(unsigned pos, unsigned count, const char* text);
  // Drops every occurrence of `c`, in place.
  void removeAll(char c);
  // Cuts the text to `length` characters (no change when it is not longer).
  void truncate(unsigned length);
};

}  // namespace common
}  // namespace qmx
