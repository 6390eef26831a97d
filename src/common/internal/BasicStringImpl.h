// Member definitions of BasicString. Included only by the two sources that
// instantiate it (QMX_String.cpp, QMX_WString.cpp), after their traits.
#pragma once

#include <string.h>

#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "common/internal/BasicString.h"

namespace qmx {
namespace common {
namespace internal {

// The lock that serialises c_str() conversions of the string at `object`
// (one of a fixed set of locks, chosen by address).
std::mutex& stringConversionLock(const void* object);

namespace detail {

// Compares addresses as integers, because ordering pointers into unrelated objects with < has no
// defined result. The range is half open: begin + bytes is already outside.
inline bool pointerInside(const void* p, const void* begin, size_t bytes) {
  auto u = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(begin);
  return u >= b && u < b + bytes;
}

// The largest length let through is 4294967294, so length + 1 for the terminator still fits in 32
// bits. set() relies on this when it computes cap + 1u.
inline uint32_t checkedLength(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max() - 1u) throw std::length_error("QMX string too long");
  return static_cast<uint32_t>(n);
}

// The ranges may overlap, which trimming and in-place assignment depend on. The zero test matters
// because an empty text may be a null pointer, which memmove must not be given even for zero
// bytes.
template <class CharT>
void moveUnits(CharT* dst, const CharT* src, size_t n) {
  if (n != 0) memmove(dst, src, n * sizeof(CharT));
}

// Returns n + 1 units, the last one a NUL, which the caller owns. src may be null when n is 0, and
// it needs no terminator of its own.
template <class CharT>
CharT* newCopy(const CharT* src, uint32_t n) {
  CharT* b = new CharT[static_cast<size_t>(n) + 1];
  moveUnits(b, src, n);
  b[n] = 0;
  return b;
}

struct Measured {
  uint32_t length;
  bool terminated;
};

// The measuring rule of set(): null is empty and unterminated; a length of 0
// means up to the first NUL; otherwise one trailing NUL inside the range is
// dropped. `bound` limits how many units may be read at all.
template <class CharT>
Measured measure(const CharT* text, unsigned length, size_t bound) {
  if (text == nullptr) return {0, false};
  if (length == 0) {
    size_t n = 0;
    if (bound == SIZE_MAX) {
      n = StringTraits<CharT>::measure(text);
    } else {
      while (n < bound && text[n] != 0) ++n;
      if (n == bound) return {checkedLength(n), false};
    }
    return {checkedLength(n), true};
  }
  size_t n = length;
  if (n > bound) n = bound;
  if (n == 0) return {0, false};
  // Just one NUL is dropped: "abc" plus one NUL with length 4 gives 3, while "abc" plus two NULs
  // with length 5 gives 4 and keeps the first NUL as content.
  if (text[n - 1] == 0) return {static_cast<uint32_t>(n - 1), true};
  return {static_cast<uint32_t>(n), false};
}

template <class CharT>
uint32_t measurePointer(const CharT* text) {
  return text == nullptr ? 0 : checkedLength(StringTraits<CharT>::measure(text));
}

}  // namespace detail

// The copy owns its buffer even when other only borrows, and its capacity is the exact length,
// without other's spare room. It reads text() rather than c_str(), so an unterminated source isn't
// converted on the way.
template <class D, class C>
BasicString<D, C>::BasicString(const BasicString& other) {
  uint32_t n = other.length_;
  adopt(detail::newCopy(other.text(), n), n, n);
}

template <class D, class C>
BasicString<D, C>::BasicString(const C* left, uint32_t leftLength, const C* right,
                               uint32_t rightLength) {
  uint32_t total = detail::checkedLength(static_cast<size_t>(leftLength) + rightLength);
  C* b = new C[static_cast<size_t>(total) + 1];
  detail::moveUnits(b, left, leftLength);
  detail::moveUnits(b + leftLength, right, rightLength);
  b[total] = 0;
  adopt(b, total, total);
}

template <class D, class C>
BasicString<D, C>::~BasicString() {
  releaseOwned();
}

// Takes ownership of a buffer from new[] that holds capacity + 1 units and is already terminated.
// The previous buffer isn't freed here: a caller that had one keeps its pointer and deletes it
// afterwards.
template <class D, class C>
void BasicString<D, C>::adopt(C* buffer, uint32_t length, uint32_t capacity) {
  length_ = length;
  capacity_.store(capacity, std::memory_order_relaxed);
  data_.store(buffer, std::memory_order_release);
  owned_.store(true, std::memory_order_release);
  terminated_.store(true, std::memory_order_release);
}

// Capacity 0 and owned_ false keep the writing methods off the caller's memory. The const_cast
// serves only to fit data_'s type, since each method that writes in place first checks or
// establishes ownership.
template <class D, class C>
void BasicString<D, C>::becomeBorrowed(const C* text, uint32_t length, bool terminated) {
  length_ = length;
  capacity_.store(0, std::memory_order_relaxed);
  owned_.store(false, std::memory_order_release);
  data_.store(const_cast<C*>(text), std::memory_order_release);
  terminated_.store(terminated, std::memory_order_release);
}

// Leaves the members pointing at the freed buffer, so it must be followed by becomeBorrowed() or
// by the end of the object.
template <class D, class C>
void BasicString<D, C>::releaseOwned() {
  if (owned_.load(std::memory_order_acquire)) delete[] text();
}

// A null src with copy gives an owned empty string; without copy it gives no text at all.
// Otherwise the outcome depends on whether a buffer is owned and on where src lies relative to it.
template <class D, class C>
void BasicString<D, C>::set(const C* src, unsigned length, bool copy) {
  C* buf = isOwned() ? text() : nullptr;
  uint32_t cap = capacity();
  // A text that lies in our own buffer is never read (or written) past the
  // buffer's end, whatever length the caller gives.
  size_t bound = SIZE_MAX;
  if (buf != nullptr && src != nullptr && detail::pointerInside(src, buf, (cap + 1u) * sizeof(C))) {
    // Counts the units from src to the end of the buffer, terminator slot included. With cap 7 and
    // src at buf + 3, at most 5 units may be read.
    bound = static_cast<size_t>(buf + cap + 1 - src);
  }
  detail::Measured m = detail::measure(src, length, bound);

  if (src == nullptr) {
    if (copy && buf != nullptr) {
      buf[0] = 0;
      length_ = 0;
    } else if (copy) {
      adopt(detail::newCopy<C>(nullptr, 0), 0, 0);
    } else {
      releaseOwned();
      becomeBorrowed(nullptr, 0, false);
    }
    return;
  }
  if (buf == nullptr) {
    if (copy) {
      adopt(detail::newCopy(src, m.length), m.length, m.length);
    } else {
      becomeBorrowed(src, m.length, m.terminated);
    }
    return;
  }

  auto s = reinterpret_cast<uintptr_t>(src);
  auto b = reinterpret_cast<uintptr_t>(buf);
  bool startsAtBuffer = s == b;
  // Touching counts as overlapping: only a text with a gap on either side of
  // the buffer is "wholly outside".
  bool outside = s + m.length * sizeof(C) < b || s > b + (cap + 1u) * sizeof(C);

  if (copy) {
    // A source that begins inside the buffer, or touches it, gets a fresh buffer. One that starts
    // exactly at buf is already in place, so it only needs the new terminator and length.
    if (m.length > cap || (!outside && !startsAtBuffer)) {
      adopt(detail::newCopy(src, m.length), m.length, m.length);
      delete[] buf;  // after the copy: the source may lie in it
    } else {
      if (outside) detail::moveUnits(buf, src, m.length);
      buf[m.length] = 0;
      length_ = m.length;
    }
    return;
  }
  if (outside) {
    releaseOwned();
    becomeBorrowed(src, m.length, m.terminated);
  } else if (startsAtBuffer) {
    // The bound allows cap + 1 units, one more than the text can hold, so the length is cut to cap
    // to leave the last slot for the NUL.
    uint32_t n = m.length > cap ? cap : m.length;
    buf[n] = 0;
    length_ = n;
  } else {
    // Borrowing a text inside our own buffer would leave nobody to free that buffer, so a copy is
    // taken even though the caller asked for none.
    adopt(detail::newCopy(src, m.length), m.length, m.length);
    delete[] buf;
  }
}

template <class D, class C>
void BasicString<D, C>::clear() {
  if (isOwned()) {
    text()[0] = 0;
    length_ = 0;
  } else {
    becomeBorrowed(nullptr, 0, false);
  }
}

template <class D, class C>
void BasicString<D, C>::wipe() {
  if (isOwned()) {
    // Clears the whole capacity and not just length_ units, because a longer earlier text may
    // remain behind the current end. explicit_bzero is used as the compiler may not drop it as a
    // dead store. Borrowed text is merely let go, with its bytes untouched.
    explicit_bzero(text(), (static_cast<size_t>(capacity()) + 1) * sizeof(C));
    length_ = 0;
  } else {
    becomeBorrowed(nullptr, 0, false);
  }
}

template <class D, class C>
const C* BasicString<D, C>::c_str() const {
  if (terminated_.load(std::memory_order_acquire)) return text();
  std::lock_guard<std::mutex> lock(stringConversionLock(this));
  // Checked again under the lock, since another thread may have finished the conversion while this
  // one waited. A second copy would leak the first.
  if (terminated_.load(std::memory_order_acquire)) return text();
  // Borrowed and unterminated, or no text: take an owned, terminated copy.
  // The borrowed text stays valid, so a reader racing with us reads equal
  // bytes from either pointer.
  C* b = detail::newCopy(text(), length_);
  capacity_.store(length_, std::memory_order_relaxed);
  data_.store(b, std::memory_order_release);
  owned_.store(true, std::memory_order_release);
  // Stored last: a reader that sees true through its acquire load is then sure to see the new
  // data_ as well. length_ isn't written, so other readers may use it meanwhile.
  terminated_.store(true, std::memory_order_release);
  return b;
}

template <class D, class C>
void BasicString<D, C>::assign(const BasicString& other) {
  if (this == &other) return;
  uint32_t n = other.length_;
  const C* src = other.text();
  C* buf = isOwned() ? text() : nullptr;
  if (buf != nullptr && capacity() >= n) {
    detail::moveUnits(buf, src, n);
    buf[n] = 0;
    length_ = n;
  } else {
    // Copied before the delete below, because other may be borrowing from this very buffer.
    adopt(detail::newCopy(src, n), n, n);
    delete[] buf;
  }
}

template <class D, class C>
void BasicString<D, C>::appendUnits(const C* src, uint32_t count) {
  uint32_t newLength = detail::checkedLength(static_cast<size_t>(length_) + count);
  C* buf = isOwned() ? text() : nullptr;
  if (buf != nullptr && capacity() >= newLength) {
    detail::moveUnits(buf + length_, src, count);
    buf[newLength] = 0;
    length_ = newLength;
    return;
  }
  // Allocates exactly the new length with no room for growth: 3 units plus 2 give capacity 5, and
  // the next non-empty append allocates again.
  C* b = new C[static_cast<size_t>(newLength) + 1];
  detail::moveUnits(b, text(), length_);
  detail::moveUnits(b + length_, src, count);
  b[newLength] = 0;
  adopt(b, newLength, newLength);
  delete[] buf;  // after the copy: appending a string to itself reads from it
}

template <class D, class C>
D& BasicString<D, C>::append(const C* t) {
  uint32_t n = detail::measurePointer(t);
  if (n != 0) appendUnits(t, n);
  return self();
}

template <class D, class C>
D& BasicString<D, C>::append(const D& other) {
  if (other.length_ != 0) appendUnits(other.text(), other.length_);
  return self();
}

// Asks for room for the whole reserve before printing, however short the number turns out. With
// length 5 and reserve 12, printing one digit gives length 6 and capacity 17; the next such append
// needs 18 and allocates again.
template <class D, class C>
template <class V>
D& BasicString<D, C>::appendNumber(const C* format, uint32_t reserve, V value) {
  uint32_t need = detail::checkedLength(static_cast<size_t>(length_) + reserve);
  C* buf = isOwned() ? text() : nullptr;
  if (buf != nullptr && capacity() >= need) {
    int n = Traits::print(buf + length_, reserve + 1u, format, value);
    // A failed print appends nothing; the NUL written below then restores the old end.
    if (n < 0) n = 0;
    length_ += static_cast<uint32_t>(n);
    buf[length_] = 0;
    return self();
  }
  C* b = new C[static_cast<size_t>(need) + 1];
  detail::moveUnits(b, text(), length_);
  int n = Traits::print(b + length_, reserve + 1u, format, value);
  if (n < 0) n = 0;
  uint32_t newLength = length_ + static_cast<uint32_t>(n);
  b[newLength] = 0;
  adopt(b, newLength, need);
  delete[] buf;
  return self();
}

template <class D, class C>
D& BasicString<D, C>::append(unsigned value) {
  // In decimal a 32-bit value takes at most 11 units (-2147483648) and a 64-bit one at most 20, so
  // reserves of 12 and 21 suffice.
  return appendNumber(Traits::kFormatU, 12, value);
}
template <class D, class C>
D& BasicString<D, C>::append(int value) {
  return appendNumber(Traits::kFormatI, 12, value);
}
template <class D, class C>
D& BasicString<D, C>::append(unsigned long long value) {
  return appendNumber(Traits::kFormatLLU, 21, value);
}
template <class D, class C>
D& BasicString<D, C>::append(long long value) {
  return appendNumber(Traits::kFormatLLD, 21, value);
}

namespace detail {

template <class C>
int findUnits(const C* text, uint32_t n, const C* pat, uint32_t m, unsigned start) {
  // An empty pattern is never found. m > n is tested before n - m, which would wrap otherwise. For
  // n = 5 and m = 2 the last start tried is 3.
  if (m == 0 || m > n || start > n - m) return -1;
  for (uint32_t p = start; p <= n - m; ++p) {
    if (text[p] == pat[0] && memcmp(text + p, pat, m * sizeof(C)) == 0) return static_cast<int>(p);
  }
  return -1;
}

template <class C>
int findLastUnits(const C* text, uint32_t n, const C* pat, uint32_t m) {
  if (m == 0 || m > n) return -1;
  // Since m is at least 1, end stops before it could wrap below 0. For n = 5 and m = 2 the
  // candidates start at 3, 2, 1, 0.
  for (uint32_t end = n; end >= m; --end) {  // end is one past the candidate's last unit
    uint32_t i = m;
    while (i > 0 && text[end - m + i - 1] == pat[i - 1]) --i;
    if (i == 0) return static_cast<int>(end - m);
  }
  return -1;
}

}  // namespace detail

template <class D, class C>
int BasicString<D, C>::find(const D& pattern, unsigned start) const {
  return detail::findUnits(text(), length_, pattern.text(), pattern.length_, start);
}
template <class D, class C>
int BasicString<D, C>::find(const C* pattern, unsigned start) const {
  if (pattern == nullptr) return -1;
  return detail::findUnits(text(), length_, pattern, detail::measurePointer(pattern), start);
}
template <class D, class C>
int BasicString<D, C>::findLast(const D& pattern) const {
  return detail::findLastUnits(text(), length_, pattern.text(), pattern.length_);
}
template <class D, class C>
int BasicString<D, C>::findLast(const C* pattern) const {
  if (pattern == nullptr) return -1;
  return detail::findLastUnits(text(), length_, pattern, detail::measurePointer(pattern));
}

template <class D, class C>
void BasicString<D, C>::makeOwned() {
  // Whatever text is replaced here was borrowed, so there is no old buffer to free.
  if (isOwned() || text() == nullptr) return;
  adopt(detail::newCopy(text(), length_), length_, length_);
}

// Works in place on an owned buffer, as borrowed text must not be changed. "  ab " has first 2 and
// end 4, so two units move to the front. If everything is trimmable, end meets first and the
// length becomes 0.
template <class D, class C>
D& BasicString<D, C>::trimWhitespace() {
  makeOwned();
  C* buf = text();
  if (buf == nullptr) return self();
  uint32_t first = 0;
  while (first < length_ && Traits::isTrimmable(buf[first])) ++first;
  uint32_t end = length_;
  while (end > first && Traits::isTrimmable(buf[end - 1])) --end;
  detail::moveUnits(buf, buf + first, end - first);
  length_ = end - first;
  buf[length_] = 0;
  return self();
}

template <class D, class C>
bool BasicString<D, C>::operator==(const D& other) const {
  if (this == &other) return true;
  if (length_ != other.length_) return false;
  // Length 0 is settled without memcmp because either text may be null; no text and an empty text
  // are therefore equal.
  return length_ == 0 || memcmp(text(), other.text(), length_ * sizeof(C)) == 0;
}

// A null pointer equals an empty string. A string with a NUL inside never matches, as other is
// measured only up to its first NUL.
template <class D, class C>
bool BasicString<D, C>::operator==(const C* other) const {
  uint32_t n = detail::measurePointer(other);
  if (length_ != n) return false;
  return n == 0 || memcmp(text(), other, n * sizeof(C)) == 0;
}

// Goes through c_str() because a borrowed text may lack its terminator, so a comparison can make
// this string take an owned copy.
template <class D, class C>
int BasicString<D, C>::compareTerminated(const C* other) const {
  return Traits::compare(c_str(), other != nullptr ? other : Traits::kEmpty);
}

}  // namespace internal
}  // namespace common
}  // namespace qmx
