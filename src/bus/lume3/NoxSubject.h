// NoxSubject: a dotted bus subject ("A.B.C") split into its elements. In the
// LUME3 protocol an empty element (a leading dot, two dots in a row, or a
// trailing dot) is a wildcard standing for exactly one element.
//
// The elements are kept one after the other, each followed by a NUL, in one
// owned buffer of at most NOX_SUBJECT_MAX_STORAGE bytes, with a one-byte
// length per element. A subject that does not fit these limits is refused
// (the object keeps what it held), never cut into another subject.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {
namespace nox {

// At most this many elements are kept; text past the 30th is dropped.
constexpr int NOX_SUBJECT_MAX_ELEMENTS = 30;
// The element texts with their terminators take at most this many bytes.
constexpr int NOX_SUBJECT_MAX_STORAGE = 240;
// No element is longer than its one-byte length can say.
constexpr int NOX_SUBJECT_MAX_ELEMENT_LENGTH = 255;

class NoxSubject {
 public:
  NoxSubject() = default;
  // As CopyFromString; a text over the limits leaves the subject empty.
  explicit NoxSubject(const char* text);
  NoxSubject(const NoxSubject&) = delete;
  NoxSubject& operator=(const NoxSubject&) = delete;
  ~NoxSubject();

  // Splits text at each '.' (an empty text has no elements). Once a 30th element has been started,
  // the next
  // '.' ends it and the rest of the text is dropped. Returns false and keeps
  // the subject as it was when the text is null or its elements do not fit
  // in NOX_SUBJECT_MAX_STORAGE bytes (an element longer than 255 characters
  // never does).
  bool CopyFromString(const char* text);

  // Writes the elements joined by '.' and a terminator, never more than size
  // bytes in all. An element that does not fit in the space left is cut to
  // fit; when fewer than 2 of its characters would fit, copying stops before
  // it. The text is always terminated (when size is at least 1).
  void CopyToString(char* buffer, size_t size) const;

  // The packed form: a count byte, count length bytes, then the element
  // texts, each followed by a NUL. GetMessageSize is its size raised to the
  // next multiple of 4; CopyToMessage writes that many bytes (zero padding).
  size_t GetMessageSize() const;
  void CopyToMessage(char* bytes) const;
  // Reads the packed form from size received bytes. Returns false and keeps
  // the subject as it was when the count, a length or a terminator does not
  // agree with the bytes that remain, or the limits are exceeded.
  bool CopyFromMessage(const char* bytes, size_t size);

  int Count() const { return count_; }
  int Capacity() const { return capacity_; }
  // The text of element i, or null when i is outside 0 to Count() - 1.
  const char* GetPart(int i) const;
  int GetPartLength(int i) const { return (i >= 0 && i < count_) ? lengths_[i] : 0; }
  // True when any element is empty.
  bool ContainsWildCards() const;

  // True when text starts with '.', contains "..", or ends with '.'. A null
  // or empty text is not a wildcard subject.
  static bool IsWildcardSubject(const char* text);
  // 0 when the two texts match element by element, an empty element of
  // either standing for any one element of the other; 1 when they do not
  // (or either is null). '*' has no special meaning.
  static int WildcardMatch2(const char* a, const char* b);
  // The same test with wildcards taken from pattern only.
  static int WildcardMatch(const char* subject, const char* pattern);
  // True when text splits into at most NOX_SUBJECT_MAX_ELEMENTS elements
  // that fit the element storage: the test a subscription applies before
  // it keeps a subject, so nothing is cut or dropped.
  static bool FitsElementLimits(const char* text);
  // FitsElementLimits and IsWildcardSubject in one walk of the text, for a
  // subscription: false when the text does not fit (or is null); otherwise
  // true, with the text's length in *size and the wildcard test in
  // *wildcard, and, when hash is given, Hash(text, *size) in *hash.
  static bool Measure(const char* text, size_t* size, bool* wildcard, uint64_t* hash = nullptr);
  // The hash of a subject text of n bytes (any length) that a table's subject
  // index files it under. It reads the text eight bytes at a time, in the
  // same order on every host.
  static uint64_t Hash(const char* text, size_t n);

 private:
  // Replaces the content with n elements of the given lengths whose texts
  // (each NUL-terminated) are the first storage bytes of texts.
  void Assign(int n, const uint8_t* lengths, const char* texts, size_t storage);

  uint8_t count_ = 0;
  uint8_t capacity_ = 0;
  uint8_t lengths_[NOX_SUBJECT_MAX_ELEMENTS] = {};
  char* elements_ = nullptr;
};

}  // namespace nox
}  // namespace qmx
