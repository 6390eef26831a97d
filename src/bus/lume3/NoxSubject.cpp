#include "bus/lume3/NoxSubject.h"

#include <cstring>

#include "foundation/Plat/ByteOrder.h"
#include "foundation/Plat/WordBytes.h"

namespace qmx {
namespace nox {

namespace {

// Splits text as CopyFromString does: fills lengths (at most 30), sets the
// element count and the bytes the elements take with their terminators, and
// the number of text characters used. False when the storage limit is
// passed.
bool Split(const char* text, uint8_t* lengths, int& count, size_t& storage, size_t& used) {
  used = 0;
  count = 0;
  storage = 0;
  const char* p = text;
  for (;;) {
    const char* start = p;
    while (*p != '\0' && *p != '.') ++p;
    size_t len = static_cast<size_t>(p - start);
    storage += len + 1;
    if (len > NOX_SUBJECT_MAX_ELEMENT_LENGTH || storage > NOX_SUBJECT_MAX_STORAGE) return false;
    lengths[count++] = static_cast<uint8_t>(len);
    if (*p == '\0' || count == NOX_SUBJECT_MAX_ELEMENTS) break;
    ++p;  // past the dot: another element follows, perhaps empty
  }
  used = static_cast<size_t>(p - text);
  return true;
}

// Moves p to the end of the element it is in: the next '.' or the end.
const char* SkipElement(const char* p) {
  while (*p != '\0' && *p != '.') ++p;
  return p;
}

// Whether position p of text (not its start) sits right after a '.'.
bool AfterDot(const char* text, const char* p) { return p > text && p[-1] == '.'; }

// The walk of both wildcard tests; aWild lets empty elements of a match too.
int Match(const char* a, const char* b, bool aWild) {
  if (a == nullptr || b == nullptr) return 1;
  const char* pa = a;
  const char* pb = b;
  if (*pb == '.')
    pa = SkipElement(pa);
  else if (aWild && *pa == '.' && *pb != '\0')
    pb = SkipElement(pb);
  while (*pa != '\0' && *pb != '\0') {
    if (*pa == *pb) {
      ++pa;
      ++pb;
    } else if (*pb == '.' && AfterDot(b, pb) && *pa != '.') {
      pa = SkipElement(pa);
    } else if (aWild && *pa == '.' && AfterDot(a, pa) && *pb != '.') {
      pb = SkipElement(pb);
    } else {
      return 1;
    }
  }
  if (*pb != '\0') {
    // a has ended: only its trailing wildcard may take b's last element.
    if (!aWild || !AfterDot(a, pa)) return 1;
    return *SkipElement(pb) == '\0' ? 0 : 1;
  }
  if (*pa == '\0') return 0;
  // b has ended: only its trailing wildcard may take a's last element.
  if (!AfterDot(b, pb)) return 1;
  return *SkipElement(pa) == '\0' ? 0 : 1;
}

}  // namespace

NoxSubject::NoxSubject(const char* text) { CopyFromString(text); }

NoxSubject::~NoxSubject() { delete[] elements_; }

void NoxSubject::Assign(int n, const uint8_t* lengths, const char* texts, size_t storage) {
  if (capacity_ < storage) {
    size_t cap = (storage + 15) & ~static_cast<size_t>(15);
    char* grown = new char[cap];
    delete[] elements_;
    elements_ = grown;
    capacity_ = static_cast<uint8_t>(cap);
  }
  if (storage > 0) memmove(elements_, texts, storage);
  memcpy(lengths_, lengths, static_cast<size_t>(n));
  count_ = static_cast<uint8_t>(n);
}

bool NoxSubject::CopyFromString(const char* text) {
  if (text == nullptr) return false;
  if (*text == '\0') {
    count_ = 0;
    return true;
  }
  uint8_t lengths[NOX_SUBJECT_MAX_ELEMENTS];
  int n = 0;
  size_t storage = 0, used = 0;
  if (!Split(text, lengths, n, storage, used)) return false;
  // The elements in place: every dot within the used text becomes a NUL.
  char texts[NOX_SUBJECT_MAX_STORAGE];
  memcpy(texts, text, storage - 1);
  texts[storage - 1] = '\0';
  for (size_t i = 0; i + 1 < storage; ++i)
    if (texts[i] == '.') texts[i] = '\0';
  Assign(n, lengths, texts, storage);
  return true;
}

void NoxSubject::CopyToString(char* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return;
  size_t pos = 0;
  const char* e = elements_;
  for (int i = 0; i < count_; ++i) {
    size_t len = lengths_[i];
    size_t sep = i > 0 ? 1 : 0;
    size_t room = size - 1 - pos;
    if (sep + len > room) {
      if (room < sep + 2) break;  // fewer than 2 characters would fit
      len = room - sep;
    }
    if (sep) buffer[pos++] = '.';
    memcpy(buffer + pos, e, len);
    pos += len;
    if (len < lengths_[i]) break;
    e += lengths_[i] + 1;
  }
  buffer[pos] = '\0';
}

size_t NoxSubject::GetMessageSize() const {
  size_t n = 1 + count_;
  for (int i = 0; i < count_; ++i) n += lengths_[i] + 1u;
  return (n + 3) & ~static_cast<size_t>(3);
}

void NoxSubject::CopyToMessage(char* bytes) const {
  size_t total = GetMessageSize();
  size_t storage = 0;
  for (int i = 0; i < count_; ++i) storage += lengths_[i] + 1u;
  bytes[0] = static_cast<char>(count_);
  memcpy(bytes + 1, lengths_, count_);
  if (storage > 0) memcpy(bytes + 1 + count_, elements_, storage);
  size_t written = 1 + count_ + storage;
  memset(bytes + written, 0, total - written);
}

bool NoxSubject::CopyFromMessage(const char* bytes, size_t size) {
  if (bytes == nullptr || size < 1) return false;
  const uint8_t n = static_cast<uint8_t>(bytes[0]);
  if (n > NOX_SUBJECT_MAX_ELEMENTS || size - 1 < n) return false;
  const uint8_t* lengths = reinterpret_cast<const uint8_t*>(bytes + 1);
  const char* texts = bytes + 1 + n;
  size_t left = size - 1 - n;
  size_t storage = 0;
  for (int i = 0; i < n; ++i) {
    storage += lengths[i] + 1u;
    if (storage > NOX_SUBJECT_MAX_STORAGE || storage > left) return false;
    // Each element is exactly its length long: no NUL within, one after.
    const char* e = texts + storage - lengths[i] - 1;
    if (memchr(e, '\0', lengths[i]) != nullptr || e[lengths[i]] != '\0') return false;
  }
  Assign(n, lengths, texts, storage);
  return true;
}

const char* NoxSubject::GetPart(int i) const {
  if (i < 0 || i >= count_) return nullptr;
  const char* e = elements_;
  for (int k = 0; k < i; ++k) e += lengths_[k] + 1;
  return e;
}

bool NoxSubject::ContainsWildCards() const {
  for (int i = 0; i < count_; ++i)
    if (lengths_[i] == 0) return true;
  return false;
}

bool NoxSubject::IsWildcardSubject(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  return text[0] == '.' || strstr(text, "..") != nullptr || text[strlen(text) - 1] == '.';
}

int NoxSubject::WildcardMatch2(const char* a, const char* b) { return Match(a, b, true); }

int NoxSubject::WildcardMatch(const char* subject, const char* pattern) {
  return Match(subject, pattern, false);
}

bool NoxSubject::FitsElementLimits(const char* text) {
  if (text == nullptr) return false;
  uint8_t lengths[NOX_SUBJECT_MAX_ELEMENTS];
  int n = 0;
  size_t storage = 0, used = 0;
  if (!Split(text, lengths, n, storage, used)) return false;
  return text[used] == '\0';  // nothing dropped past the 30th element
}

namespace {

// Bytes i to i + 7 of a text of n bytes as one word, the first byte highest;
// bytes past n read as zero.
inline uint64_t WordAt(const char* text, size_t i, size_t n) {
  const size_t left = n - i;
  if (left >= 8) return support::loadBe64(text + i);
  if (n >= 8) return support::loadBe64(text + n - 8) << (8 * (8 - left));
  char tail[8] = {};
  memcpy(tail, text + i, left);
  return support::loadBe64(tail);
}

inline uint64_t MixWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

inline uint64_t FinishHash(uint64_t h, size_t n) {
  h ^= n;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

}  // namespace

uint64_t NoxSubject::Hash(const char* text, size_t n) {
  uint64_t h = 0;
  for (size_t i = 0; i < n; i += 8) h = MixWord(h, WordAt(text, i, n));
  return FinishHash(h, n);
}

bool NoxSubject::Measure(const char* text, size_t* size, bool* wildcard, uint64_t* hash) {
  if (text == nullptr) return false;
  // A text fits when all its elements are kept (at most 29 dots) and they
  // take at most NOX_SUBJECT_MAX_STORAGE bytes with their terminators, which
  // is its length plus one.
  constexpr size_t kMaxLength = NOX_SUBJECT_MAX_STORAGE - 1;
  const size_t n = strnlen(text, kMaxLength + 1);
  if (n > kMaxLength) return false;
  // Eight bytes a step: the dots of a word are marked by their top bit; two marks a byte apart, within a word
  // or across two, are dots side by side. The hash takes the same words.
  uint64_t dots = 0;
  uint64_t sideBySide = 0;
  uint64_t lastByteDot = 0;  // the previous word's last byte was a dot
  uint64_t h = 0;
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t w = WordAt(text, i, n);
    const uint64_t marks = support::bytesEqualTo(w, '.');
    dots += support::lowBitsSet(marks >> 7);
    sideBySide |= (marks & (marks << 8)) | (lastByteDot & (marks >> 63));
    lastByteDot = marks >> 7;
    h = MixWord(h, w);
  }
  if (dots >= static_cast<size_t>(NOX_SUBJECT_MAX_ELEMENTS)) return false;
  *size = n;
  *wildcard = n > 0 && (text[0] == '.' || sideBySide != 0 || text[n - 1] == '.');
  if (hash) *hash = FinishHash(h, n);
  return true;
}

}  // namespace nox
}  // namespace qmx
