// The machinery shared by QMX_String and QMX_WString.
//
// A string either owns a heap buffer (capacity + 1 units, a NUL always at
// data[length]) or borrows memory that its caller keeps alive, or has no text
// at all. Borrowing avoids copies of constants and of texts that are only
// looked at; a copy is taken when the string is changed or has to hand out a
// NUL-terminated pointer it cannot guarantee.
//
// Threads: a string has no lock and distinct strings may be used from
// different threads. Const operations may be called from several threads at
// once, also on a borrowed unterminated text: the one const operation that
// changes the object (c_str() turning such a text into an owned copy) takes a
// small lock keyed by the object's address, and publishes the copy so that
// readers that race with it see either the borrowed text or the complete copy,
// both holding the same bytes. Non-const operations need exclusive access.
//
// Not included by callers: use "common/QMX_String.h" or "common/QMX_WString.h".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qmx {
namespace common {
namespace internal {

// Per-character-type operations (measuring, ordering, number printing,
// white space). Specialised in BasicString.cpp-side headers of each string.
template <class CharT>
struct StringTraits;

template <class Derived, class CharT>
class BasicString {
 public:
  // Number of units in the text, not counting any terminator.
  uint32_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // Units the owned buffer holds beside its terminator; 0 when borrowed.
  uint32_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
  bool isOwned() const { return owned_.load(std::memory_order_acquire); }
  // A NUL is known to follow the text.
  bool isTerminated() const { return terminated_.load(std::memory_order_acquire); }
  // First unit of the text, or null when there is none. Not necessarily
  // terminated; use c_str() for a terminated text.
  const CharT* data() const { return text(); }

  // Replaces the text. A null text counts as empty; a length of 0 means "up to
  // the first NUL"; one trailing NUL inside the given length is dropped. With
  // copy false the text is borrowed when that is safe (see the source).
  void set(const CharT* text, unsigned length, bool copy);
  // Owned: length 0, buffer kept. Borrowed: back to no text.
  void clear();
  // Zeroes every unit of an owned buffer (with a store the compiler may not
  // drop) and leaves the string owned and empty, buffer kept; a borrowed text
  // is only forgotten. For secrets, before they are overwritten or freed.
  void wipe();

  // NUL-terminated text, never null. May turn a borrowed unterminated text or
  // the no-text state into an owned buffer (safe against concurrent readers).
  const CharT* c_str() const;

  Derived& append(const CharT* text);
  Derived& append(const Derived& other);
  Derived& append(unsigned value);
  Derived& append(int value);
  Derived& append(unsigned long long value);
  Derived& append(long long value);
  // Convenience for callers holding a long: the 64-bit forms.
  Derived& append(long value) { return append(static_cast<long long>(value)); }
  Derived& append(unsigned long value) { return append(static_cast<unsigned long long>(value)); }

  // Position of the first occurrence at or after start, -1 if none (also for
  // an empty or null pattern).
  int find(const Derived& pattern, unsigned start) const;
  int find(const CharT* pattern, unsigned start) const;
  // Position of the last occurrence, -1 if none.
  int findLast(const Derived& pattern) const;
  int findLast(const CharT* pattern) const;

  Derived& trimWhitespace();

  // Length-and-units equality; embedded NULs count.
  bool operator==(const Derived& other) const;
  bool operator==(const CharT* other) const;
  bool operator!=(const Derived& other) const { return !(*this == other); }
  bool operator!=(const CharT* other) const { return !(*this == other); }
  // Ordering of the NUL-terminated texts (up to the first NUL of either).
  bool operator<(const Derived& other) const { return compareTerminated(other.c_str()) < 0; }
  bool operator<(const CharT* other) const { return compareTerminated(other) < 0; }
  bool operator<=(const Derived& other) const { return compareTerminated(other.c_str()) <= 0; }
  bool operator<=(const CharT* other) const { return compareTerminated(other) <= 0; }
  bool operator>(const Derived& other) const { return compareTerminated(other.c_str()) > 0; }
  bool operator>(const CharT* other) const { return compareTerminated(other) > 0; }
  bool operator>=(const Derived& other) const { return compareTerminated(other.c_str()) >= 0; }
  bool operator>=(const CharT* other) const { return compareTerminated(other) >= 0; }

 protected:
  using Traits = StringTraits<CharT>;

  BasicString() = default;
  // Owned copy of other's text, exactly length + 1 units.
  BasicString(const BasicString& other);
  // Owned copy of the two texts joined (either may be null or empty).
  BasicString(const CharT* left, uint32_t leftLength, const CharT* right, uint32_t rightLength);
  ~BasicString();

  // Owned copy of other's text (assigning to itself changes nothing).
  void assign(const BasicString& other);

  // Turns a borrowed text into an owned copy; no-text stays no-text.
  void makeOwned();

  CharT* text() const { return data_.load(std::memory_order_acquire); }
  Derived& self() { return static_cast<Derived&>(*this); }

 private:
  int compareTerminated(const CharT* other) const;
  void appendUnits(const CharT* src, uint32_t count);
  template <class V>
  Derived& appendNumber(const CharT* format, uint32_t reserve, V value);
  // Installs an owned buffer of capacity + 1 units (NUL already written).
  void adopt(CharT* buffer, uint32_t length, uint32_t capacity);
  void becomeBorrowed(const CharT* text, uint32_t length, bool terminated);
  void releaseOwned();

  // Field order as the design gives it. The fields that c_str() may change on a
  // const object are atomics; data_ is published with release after the new
  // buffer is filled, terminated_ last.
  mutable std::atomic<CharT*> data_{nullptr};
  mutable std::atomic<bool> terminated_{false};
  uint32_t length_ = 0;
  mutable std::atomic<bool> owned_{false};
  mutable std::atomic<uint32_t> capacity_{0};
};

}  // namespace internal
}  // namespace common
}  // namespace qmx
