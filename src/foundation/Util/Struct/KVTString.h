// The utility library's growable byte string.
//
// Positions that callers give or receive count from 1 (the one exception is
// set() on a plain character pointer, which takes 0-based indices). Buffers
// grow to exact sizes, never geometrically: an operation that lengthens the
// text to c characters asks grow(c + 1), so a buffer that has to grow ends
// with c + 2 bytes.
//
// Zero bytes inside the text survive the operations that copy by count or by
// a given length, and end the text for those that treat it as a C string
// (comparisons, contains(const char*), number conversions, toBoolean).
//
// Not safe for concurrent use: even read-only operations may replace the
// buffer (the terminator check below), so every use of one string, reads
// included, is serialised by the caller. A pointer from operator const char*
// is valid only until the next operation on the string.
#pragma once

#include <cstdint>

class KVTString {
 public:
  // Capacity of a default-constructed string, room reserved for a float or
  // double text by append(), first buffer size of the numeric prepend().
  static uint32_t defaultCapacity;
  // The one word toBoolean() accepts, after lower-casing.
  static const char* trueString;

  KVTString();
  explicit KVTString(unsigned n);        // empty, capacity n + 1
  KVTString(char c, unsigned n);         // n copies of c
  KVTString(const char* s);              // copy of s (null: empty)
  KVTString(const char* s, unsigned n);  // first n bytes of s
  KVTString(const char* s, int n);       // first n bytes of s
  KVTString(const KVTString& o);         // o's count and capacity
  ~KVTString();

  KVTString& operator=(const char* s);
  KVTString& operator=(const KVTString& o);

  // Text becomes the first n bytes of s.
  KVTString& set(const char* s, unsigned n);
  // Text becomes s[from..to], 0-based indices, both included.
  KVTString& set(const char* s, unsigned from, unsigned to);
  // Text becomes o's positions from..to, 1-based, both included.
  KVTString& set(KVTString& o, unsigned from, unsigned to);
  // New string with positions from..to, 1-based, both included.
  KVTString subString(int from, int to) const;

  // Text replaced by the number.
  KVTString& fromInteger(int v);
  KVTString& fromNumeric(int v);
  KVTString& fromNumeric(unsigned v);
  KVTString& fromNumeric(long v);
  KVTString& fromNumeric(unsigned long v);
  KVTString& fromNumeric(long long v);
  KVTString& fromNumeric(double v);  // "%.14f", however long the text

  KVTString& prepend(const char* s);
  KVTString& prepend(char c);
  KVTString& prepend(unsigned long v);
  KVTString& prepend(long v);
  KVTString& prepend(double v);

  KVTString& append(const char* s);
  KVTString& append(const char* s, int n);
  KVTString& append(const KVTString& o);
  KVTString& append(char c);
  KVTString& append(unsigned char c);
  KVTString& append(short v);
  KVTString& append(unsigned short v);
  KVTString& append(int v);
  KVTString& append(unsigned v);
  KVTString& append(long v);
  KVTString& append(unsigned long v);
  KVTString& append(long long v);
  KVTString& append(float v);   // "%.6f"
  KVTString& append(double v);  // "%.14f"
  KVTString& operator+=(const char* s) { return append(s); }
  KVTString& operator+=(const KVTString& o) { return append(o); }
  KVTString& operator+=(char c) { return append(c); }

  // Case and white space (the current locale's classes).
  KVTString& toLower();
  KVTString& toUpper();
  KVTString& leftAdjust();
  KVTString& rightAdjust();
  KVTString& head(unsigned n);  // keep the first n characters when n < count
  KVTString& tail(unsigned n);  // keep the last n characters when n < count
  // Sets count and writes the terminator there; n must be below capacity
  // (a larger n is cut to capacity - 1).
  KVTString& setCount(unsigned n);

  // Character at position i (1-based); not validated.
  char& operator[](int i) { return data_[i - 1]; }
  char operator[](int i) const { return data_[i - 1]; }

  // Position of the first c at or after `start`, or -1.
  int indexOf(char c, int start) const;
  int index(char c, int start) const { return indexOf(c, start); }
  bool contains(const char* s) const;  // null: false; empty: true
  bool contains(char c) const;

  // Byte-wise (unsigned) comparison as C strings, normalised to -1, 0, 1.
  // A null text counts as empty.
  int compare(const char* s) const;
  unsigned isEqual(const char* s) const { return compare(s) == 0; }

  unsigned operator==(const char* s) const;
  unsigned operator!=(const char* s) const;
  unsigned operator<(const char* s) const;
  unsigned operator<=(const char* s) const;
  unsigned operator>(const char* s) const;
  unsigned operator>=(const char* s) const;
  unsigned operator==(const KVTString& o) const;
  unsigned operator!=(const KVTString& o) const;
  unsigned operator<(const KVTString& o) const;
  unsigned operator<=(const KVTString& o) const;
  unsigned operator>(const KVTString& o) const;
  unsigned operator>=(const KVTString& o) const;

  operator const char*() const;
  int toInteger() const;
  float toFloat() const;
  double toDouble() const;
  // 1 when the lower-cased text equals trueString, else 0.
  unsigned toBoolean() const;

  // h = (h mod 8388593) * 256 + b over the bytes b taken as signed chars, in
  // unsigned 32-bit arithmetic. Recomputed on every call; empty text gives 0.
  uint32_t hash() const;

  uint32_t count() const { return count_; }
  uint32_t length() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  // The buffer without the terminator check.
  const char* data() const { return data_; }

 private:
  void grow(uint32_t n) const;
  void reallocate(uint32_t n);
  void replace(const char* s, uint32_t n);
  void appendBytes(const char* s, uint32_t n, uint32_t room);
  void appendNumber(const char* text, uint32_t len, uint32_t room);
  void setNumber(const char* text, uint32_t len, uint32_t reserve);
  void prependNumber(const char* text, uint32_t len);
  void terminatorCheck() const;
  int compareBytes(const char* s) const;

  // The terminator check may replace the buffer of a string used read-only.
  mutable char* data_;
  mutable uint32_t capacity_;
  uint32_t count_;
};
