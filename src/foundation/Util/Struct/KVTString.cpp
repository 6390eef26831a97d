#include "foundation/Util/Struct/KVTString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

uint32_t KVTString::defaultCapacity = 80;
const char* KVTString::trueString = "true";

namespace {

constexpr uint32_t kHashModulus = 8388593;  // 2^23 - 15

uint32_t kvt__len(const char* s) {
  return s == nullptr ? 0 : static_cast<uint32_t>(std::strlen(s));
}

// "%.14f" of a double can run to over 300 characters; render it whole.
std::string kvt__formatDouble(const char* format, double v) {
  int n = std::snprintf(nullptr, 0, format, v);
  if (n < 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), format, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

template <class V>
uint32_t kvt__formatInt(char (&buf)[32], const char* format, V v) {
  int n = std::snprintf(buf, sizeof buf, format, v);
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

bool kvt__inside(const char* p, const char* begin, uint32_t size) {
  std::less<const char*> before;
  return !before(p, begin) && before(p, begin + size);
}

}  // namespace

// ---- construction -------------------------------------------------------

KVTString::KVTString()
    : data_(new char[defaultCapacity > 0 ? defaultCapacity : 1]),
      capacity_(defaultCapacity > 0 ? defaultCapacity : 1),
      count_(0) {
  data_[0] = '\0';
}

KVTString::KVTString(unsigned n) : data_(new char[n + 1]), capacity_(n + 1), count_(0) {
  data_[0] = '\0';
}

KVTString::KVTString(char c, unsigned n) : data_(new char[n + 1]), capacity_(n + 1), count_(n) {
  std::memset(data_, c, n);
  data_[n] = '\0';
}

KVTString::KVTString(const char* s) : KVTString(s, kvt__len(s)) {}

KVTString::KVTString(const char* s, unsigned n)
    : data_(new char[n + 1]), capacity_(n + 1), count_(s == nullptr ? 0 : n) {
  if (count_ > 0) std::memcpy(data_, s, count_);
  data_[count_] = '\0';
}

KVTString::KVTString(const char* s, int n) : KVTString(s, static_cast<unsigned>(n > 0 ? n : 0)) {}

KVTString::KVTString(const KVTString& o)
    : data_(new char[o.capacity_]), capacity_(o.capacity_), count_(o.count_) {
  std::memcpy(data_, o.data_, count_);
  data_[count_] = '\0';
}

KVTString::~KVTString() { delete[] data_; }

// ---- buffer rules -------------------------------------------------------

void KVTString::grow(uint32_t n) const {
  if (n < capacity_) return;
  char* fresh = new char[n + 1];
  std::memcpy(fresh, data_, count_);
  fresh[count_] = '\0';
  delete[] data_;
  data_ = fresh;
  capacity_ = n + 1;
}

void KVTString::reallocate(uint32_t n) {
  char* fresh = new char[n + 1];
  uint32_t keep = count_ < n ? count_ : n;
  std::memcpy(fresh, data_, keep);
  fresh[keep] = '\0';
  delete[] data_;
  data_ = fresh;
  capacity_ = n + 1;
  count_ = keep;
}

void KVTString::terminatorCheck() const {
  grow(count_ + 1);
  data_[count_] = '\0';
}

// Replacing rule: the buffer is kept when n is below capacity, otherwise a
// fresh one of exactly n + 1 bytes is taken (the old text is not copied).
void KVTString::replace(const char* s, uint32_t n) {
  if (n < capacity_) {
    if (n > 0) std::memmove(data_, s, n);
  } else {
    char* fresh = new char[n + 1];
    std::memcpy(fresh, s, n);
    delete[] data_;
    data_ = fresh;
    capacity_ = n + 1;
  }
  count_ = n;
  data_[n] = '\0';
}

// Appends n bytes after asking grow(room). The old buffer is released only
// after the bytes are copied, so a source inside it stays readable.
void KVTString::appendBytes(const char* s, uint32_t n, uint32_t room) {
  if (room < count_ + n + 1) room = count_ + n;  // never write past the buffer
  if (room >= capacity_) {
    char* fresh = new char[room + 1];
    std::memcpy(fresh, data_, count_);
    if (n > 0) std::memcpy(fresh + count_, s, n);
    delete[] data_;
    data_ = fresh;
    capacity_ = room + 1;
  } else if (n > 0) {
    std::memmove(data_ + count_, s, n);
  }
  count_ += n;
  data_[count_] = '\0';
}

void KVTString::appendNumber(const char* text, uint32_t len, uint32_t room) {
  appendBytes(text, len, count_ + room);
}

// Integer texts are written in place after making sure the buffer holds at
// least `reserve` + 1 bytes; a longer text (64-bit values) gets room to fit.
void KVTString::setNumber(const char* text, uint32_t len, uint32_t reserve) {
  if (capacity_ <= reserve) reallocate(reserve);
  if (len + 1 > capacity_) reallocate(len);
  std::memcpy(data_, text, len);
  count_ = len;
  data_[len] = '\0';
}

// A fresh buffer of count + defaultCapacity bytes (more when the number is
// longer) takes the number, then the old text up to its first zero byte.
void KVTString::prependNumber(const char* text, uint32_t len) {
  uint32_t oldLen = static_cast<uint32_t>(strnlen(data_, count_));
  uint32_t size = count_ + defaultCapacity;
  if (size < len + 1) size = len + 1;
  char* old = data_;
  data_ = new char[size];
  capacity_ = size;
  std::memcpy(data_, text, len);
  count_ = len;
  data_[len] = '\0';
  appendBytes(old, oldLen, count_ + oldLen + 1);
  delete[] old;
}

// ---- assignment and slices ----------------------------------------------

KVTString& KVTString::operator=(const char* s) {
  if (s == data_) return *this;
  if (s == nullptr) {
    count_ = 0;
    data_[0] = '\0';
    return *this;
  }
  replace(s, kvt__len(s));
  return *this;
}

KVTString& KVTString::operator=(const KVTString& o) {
  if (o.data_ == data_) return *this;
  if (o.count_ == 0) {
    count_ = 0;
    data_[0] = '\0';
    return *this;
  }
  replace(o.data_, o.count_);
  return *this;
}

KVTString& KVTString::set(const char* s, unsigned n) {
  replace(s, s == nullptr ? 0 : n);
  return *this;
}

KVTString& KVTString::set(const char* s, unsigned from, unsigned to) {
  if (s == nullptr || to < from) return set(s, 0u);
  return set(s + from, to - from + 1);
}

KVTString& KVTString::set(KVTString& o, unsigned from, unsigned to) {
  if (from < 1 || to < from) return set(o.data_, 0u);
  return set(o.data_ + from - 1, to - from + 1);
}

KVTString KVTString::subString(int from, int to) const {
  if (from < 1 || to < from) return KVTString(0u);
  return KVTString(data_ + from - 1, static_cast<unsigned>(to - from + 1));
}

// ---- numbers into text --------------------------------------------------

KVTString& KVTString::fromInteger(int v) { return fromNumeric(v); }

KVTString& KVTString::fromNumeric(int v) {
  char buf[32];
  setNumber(buf, kvt__formatInt(buf, "%i", v), 11);
  return *this;
}

KVTString& KVTString::fromNumeric(unsigned v) {
  char buf[32];
  setNumber(buf, kvt__formatInt(buf, "%u", v), 11);
  return *this;
}

KVTString& KVTString::fromNumeric(long v) {
  char buf[32];
  setNumber(buf, kvt__formatInt(buf, "%li", v), 11);
  return *this;
}

KVTString& KVTString::fromNumeric(unsigned long v) {
  char buf[32];
  setNumber(buf, kvt__formatInt(buf, "%lu", v), 11);
  return *this;
}

KVTString& KVTString::fromNumeric(long long v) {
  char buf[32];
  setNumber(buf, kvt__formatInt(buf, "%lld", v), 21);
  return *this;
}

KVTString& KVTString::fromNumeric(double v) {
  std::string text = kvt__formatDouble("%.14f", v);
  uint32_t len = static_cast<uint32_t>(text.size());
  grow(len + 1);
  std::memcpy(data_, text.data(), len);
  count_ = len;
  data_[len] = '\0';
  return *this;
}

// ---- prepending ---------------------------------------------------------

KVTString& KVTString::prepend(const char* s) {
  if (s == nullptr) return *this;
  uint32_t n = kvt__len(s);
  std::string copy;
  if (kvt__inside(s, data_, capacity_)) {  // the source would move under us
    copy.assign(s, n);
    s = copy.c_str();
  }
  grow(count_ + n + 1);
  std::memmove(data_ + n, data_, count_);
  std::memcpy(data_, s, n);
  count_ += n;
  data_[count_] = '\0';
  return *this;
}

KVTString& KVTString::prepend(char c) {
  grow(count_ + 2);
  std::memmove(data_ + 1, data_, count_);
  data_[0] = c;
  ++count_;
  data_[count_] = '\0';
  return *this;
}

KVTString& KVTString::prepend(unsigned long v) {
  char buf[32];
  prependNumber(buf, kvt__formatInt(buf, "%lu", v));
  return *this;
}

KVTString& KVTString::prepend(long v) {
  char buf[32];
  prependNumber(buf, kvt__formatInt(buf, "%li", v));
  return *this;
}

KVTString& KVTString::prepend(double v) {
  std::string text = kvt__formatDouble("%.14f", v);
  prependNumber(text.data(), static_cast<uint32_t>(text.size()));
  return *this;
}

// ---- appending ----------------------------------------------------------

KVTString& KVTString::append(const char* s) {
  if (s == nullptr) return *this;
  uint32_t n = kvt__len(s);
  appendBytes(s, n, count_ + n + 1);
  return *this;
}

KVTString& KVTString::append(const char* s, int n) {
  uint32_t len = s == nullptr || n <= 0 ? 0 : static_cast<uint32_t>(n);
  appendBytes(s, len, count_ + len + 1);
  return *this;
}

KVTString& KVTString::append(const KVTString& o) {
  uint32_t n = o.count_;
  appendBytes(o.data_, n, count_ + n + 1);
  return *this;
}

KVTString& KVTString::append(char c) {
  appendBytes(&c, 1, count_ + 2);
  return *this;
}

KVTString& KVTString::append(unsigned char c) { return append(static_cast<char>(c)); }

KVTString& KVTString::append(short v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%hi", v), 11);
  return *this;
}

KVTString& KVTString::append(unsigned short v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%hu", v), 11);
  return *this;
}

KVTString& KVTString::append(int v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%i", v), 12);
  return *this;
}

KVTString& KVTString::append(unsigned v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%u", v), 12);
  return *this;
}

KVTString& KVTString::append(long v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%li", v), 12);
  return *this;
}

KVTString& KVTString::append(unsigned long v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%lu", v), 12);
  return *this;
}

KVTString& KVTString::append(long long v) {
  char buf[32];
  appendNumber(buf, kvt__formatInt(buf, "%lld", v), 21);
  return *this;
}

KVTString& KVTString::append(float v) {
  std::string text = kvt__formatDouble("%.6f", static_cast<double>(v));
  appendNumber(text.data(), static_cast<uint32_t>(text.size()), defaultCapacity);
  return *this;
}

KVTString& KVTString::append(double v) {
  std::string text = kvt__formatDouble("%.14f", v);
  appendNumber(text.data(), static_cast<uint32_t>(text.size()), defaultCapacity);
  return *this;
}

// ---- case and white space -----------------------------------------------

KVTString& KVTString::toLower() {
  for (uint32_t i = 0; i < count_; ++i) {
    data_[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(data_[i])));
  }
  return *this;
}

KVTString& KVTString::toUpper() {
  for (uint32_t i = 0; i < count_; ++i) {
    data_[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(data_[i])));
  }
  return *this;
}

KVTString& KVTString::leftAdjust() {
  uint32_t skip = 0;
  while (skip < count_ && std::isspace(static_cast<unsigned char>(data_[skip]))) ++skip;
  if (skip > 0) {
    std::memmove(data_, data_ + skip, count_ - skip);
    count_ -= skip;
    data_[count_] = '\0';
  }
  return *this;
}

KVTString& KVTString::rightAdjust() {
  while (count_ > 0 && std::isspace(static_cast<unsigned char>(data_[count_ - 1]))) --count_;
  data_[count_] = '\0';
  return *this;
}

KVTString& KVTString::head(unsigned n) {
  if (n < count_) {
    count_ = n;
    data_[n] = '\0';
  }
  return *this;
}

KVTString& KVTString::tail(unsigned n) {
  if (n < count_) {
    std::memmove(data_, data_ + (count_ - n), n);
    count_ = n;
    data_[n] = '\0';
  }
  return *this;
}

KVTString& KVTString::setCount(unsigned n) {
  if (n >= capacity_) n = capacity_ - 1;
  count_ = n;
  data_[n] = '\0';
  return *this;
}

// ---- search -------------------------------------------------------------

int KVTString::indexOf(char c, int start) const {
  if (start < 1) start = 1;
  for (uint32_t i = static_cast<uint32_t>(start) - 1; i < count_; ++i) {
    if (data_[i] == c) return static_cast<int>(i) + 1;
  }
  return -1;
}

bool KVTString::contains(const char* s) const {
  if (s == nullptr) return false;
  uint32_t n = kvt__len(s);
  if (n > count_) return false;
  for (uint32_t at = 0; at + n <= count_; ++at) {
    if (std::memcmp(data_ + at, s, n) == 0) return true;
  }
  return false;
}

bool KVTString::contains(char c) const { return std::memchr(data_, c, count_) != nullptr; }

// ---- comparison ---------------------------------------------------------

int KVTString::compareBytes(const char* s) const {
  int r = std::strcmp(data_, s == nullptr ? "" : s);  // compares as unsigned char
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int KVTString::compare(const char* s) const {
  terminatorCheck();
  return compareBytes(s);
}

unsigned KVTString::operator==(const char* s) const { return compareBytes(s) == 0; }
unsigned KVTString::operator!=(const char* s) const { return compareBytes(s) != 0; }
unsigned KVTString::operator<(const char* s) const {
  terminatorCheck();
  return compareBytes(s) < 0;
}
unsigned KVTString::operator<=(const char* s) const { return compareBytes(s) <= 0; }
unsigned KVTString::operator>(const char* s) const { return compareBytes(s) > 0; }
unsigned KVTString::operator>=(const char* s) const {
  terminatorCheck();
  return compareBytes(s) >= 0;
}

unsigned KVTString::operator==(const KVTString& o) const { return compareBytes(o.data_) == 0; }
unsigned KVTString::operator!=(const KVTString& o) const {
  o.terminatorCheck();
  return compareBytes(o.data_) != 0;
}
unsigned KVTString::operator<(const KVTString& o) const {
  terminatorCheck();
  o.terminatorCheck();
  return compareBytes(o.data_) < 0;
}
unsigned KVTString::operator<=(const KVTString& o) const {
  terminatorCheck();
  o.terminatorCheck();
  return compareBytes(o.data_) <= 0;
}
unsigned KVTString::operator>(const KVTString& o) const {
  terminatorCheck();
  o.terminatorCheck();
  return compareBytes(o.data_) > 0;
}
unsigned KVTString::operator>=(const KVTString& o) const {
  terminatorCheck();
  o.terminatorCheck();
  return compareBytes(o.data_) >= 0;
}

// ---- conversions --------------------------------------------------------

KVTString::operator const char*() const {
  terminatorCheck();
  return data_;
}

int KVTString::toInteger() const {
  terminatorCheck();
  return std::atoi(data_);
}

float KVTString::toFloat() const {
  terminatorCheck();
  return static_cast<float>(std::atof(data_));
}

double KVTString::toDouble() const {
  terminatorCheck();
  return std::strtod(data_, nullptr);
}

unsigned KVTString::toBoolean() const {
  terminatorCheck();
  KVTString lowered(data_);
  lowered.toLower();
  return std::strcmp(lowered.data_, trueString) == 0;
}

uint32_t KVTString::hash() const {
  uint32_t h = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    int32_t b = static_cast<signed char>(data_[i]);
    if (h >= kHashModulus) h %= kHashModulus;  // skips the division while h is small
    h = h * 256u + static_cast<uint32_t>(b);
  }
  return h;
}
