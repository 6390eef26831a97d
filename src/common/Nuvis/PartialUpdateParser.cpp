/*
 * Finds partial updates in a byte text and expands them. An update is ESC [ offset, then HPA or
 * PUT, then text in which further sequences stand for repeated characters.
 * puparserHasPartialUpdate() is a quick look for such a sequence. puparserGetPartialUpdate()
 * decodes one update per call and returns the position of the next, to be passed as the next
 * start, 0 after the last, or -1 on error. The text is expanded into the caller's new[] buffer,
 * which the Output helper may replace with a larger one.
 */
#include "common/Nuvis/PartialUpdateParser.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace qmx {
namespace common {
namespace {

// A sequence is ESC, '[', decimal digits and one final byte. Missing digits count as 0.
constexpr char kEsc = 0x1B;
constexpr char kLeftBracket = 0x5B;
constexpr char kHpa = 0x60;
constexpr char kPut = 0x78;
constexpr char kRrep = 0x62;
constexpr char kRepeatNext = 0x76;
constexpr char kRepeatPair = 0x77;
// Largest offset or position a signed 16-bit result carries.
constexpr uint32_t kMaxShort = 32767;

const char kInvalidArgument[] = "Invalid input argument";
const char kOffsetNotDigit[] = "partial offset is not digit";
const char kOffsetNotDelimited[] = "partial offset is not delimited with <HPA> or <PUT>";
const char kCountNotDigit[] = "partial offset or repeat length is not digit";
const char kNoRepeatChar[] = "no character for repetition <RREP>";
const char kOffsetTooLarge[] = "partial offset is out of range";
const char kPositionTooLarge[] = "partial update position is out of range";
const char kTextTooLong[] = "partial update text is too long";

// An update's text stops at the first of these bytes, except at a separator that a repeat sequence
// swallows.
inline bool isEnd(char c) { return c == 0 || c == 0x1C || c == 0x1E; }
inline bool isSeparator(char c) { return c == 0x1C || c == 0x1E; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isFinal(char c) {
  return c == kHpa || c == kPut || c == kRrep || c == kRepeatNext || c == kRepeatPair;
}

inline bool csiAt(const char* text, size_t pos, size_t length) {
  return pos + 1 < length && text[pos] == kEsc && text[pos + 1] == kLeftBracket;
}

short fail(char* errorText, const char* message) {
  if (errorText != nullptr) snprintf(errorText, PartialUpdateParser::kErrorTextSize, "%s", message);
  return -1;
}

// The expanded text of one update, in the caller's new[] buffer.
class Output {
 public:
  Output(char** buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  size_t size() const { return size_; }
  void reset() { size_ = 0; }
  // Neither push() nor terminate() checks the capacity; both rely on the room that the caller's
  // buffer and reserve() provide.
  void push(char c) { (*buffer_)[size_++] = c; }
  void terminate() { (*buffer_)[size_] = '\0'; }

  // Makes room for `extra` more bytes while keeping room for the `rest` input
  // bytes that ordinary text may still copy, plus the terminator.
  void reserve(size_t extra, size_t rest) {
    // With 5 bytes written, 4 to add and 3 of input left, 5 + 4 + 3 + 1 = 13 bytes are needed.
    size_t need = size_ + extra + rest + 1;
    if (need <= capacity_) return;
    // Replaces the caller's own pointer, so the caller must read *output again after the call.
    char* bigger = new char[need];
    memcpy(bigger, *buffer_, size_);
    delete[] * buffer_;
    *buffer_ = bigger;
    capacity_ = need;
  }

 private:
  char** buffer_;
  size_t capacity_;
  size_t size_ = 0;
};

}  // namespace

// No length is checked. The second byte is read only after an ESC, so a NUL-terminated text is
// enough.
bool PartialUpdateParser::puparserIsCSI(const char* position) {
  return position[0] == kEsc && position[1] == kLeftBracket;
}

// Digits are not checked: ESC [ 1 a x gives true, though puparserGetPartialUpdate() refuses the
// 'a'.
bool PartialUpdateParser::puparserHasPartialUpdate(const unsigned start, const char* text,
                                                   unsigned length) {
  if (length == 0 || text == nullptr || start >= length) return false;
  for (size_t i = start; i < length; ++i) {
    if (text[i] != kEsc) continue;
    if (i + 1 >= length) return false;
    if (text[i + 1] != kLeftBracket) continue;  // go on with the byte after ESC
    for (size_t j = i + 2; j < length; ++j) {
      if (text[j] == kHpa || text[j] == kPut) return true;
    }
    return false;
  }
  return false;
}

short PartialUpdateParser::puparserGetPartialUpdate(const unsigned start, const char* text,
                                                    unsigned length, short* offset, char** output,
                                                    char* errorText) {
  if (offset != nullptr) *offset = 0;
  if (text == nullptr || output == nullptr || *output == nullptr || offset == nullptr) {
    return fail(errorText, kInvalidArgument);
  }
  (*output)[0] = '\0';
  if (!csiAt(text, start, length)) return fail(errorText, kInvalidArgument);

  size_t pos = start;
  Output out(output, 0);
  bool capacityKnown = false;

  // Each turn parses the update whose CSI stands at `pos`; an empty update
  // hands over to the one that directly follows it.
  for (;;) {
    // Offset digits up to HPA or PUT.
    size_t p = pos + 2;
    uint32_t number = 0;
    for (; p < length; ++p) {
      char c = text[p];
      if (isDigit(c)) {
        number = number * 10 + static_cast<uint32_t>(c - '0');
        // Tested at each digit, so number cannot overflow: the largest value formed is 32767 * 10
        // + 9 = 327679.
        if (number > kMaxShort) return fail(errorText, kOffsetTooLarge);
        continue;
      }
      if (isEnd(c)) return fail(errorText, kOffsetNotDelimited);
      if (isFinal(c)) break;
      return fail(errorText, kOffsetNotDigit);
    }
    if (p >= length || (text[p] != kHpa && text[p] != kPut)) {
      return fail(errorText, kOffsetNotDelimited);
    }
    bool putState = text[p] == kPut;
    const size_t textStart = p + 1;
    // With length 10 and textStart 4 the buffer must hold 7 bytes. A restart leaves less text to
    // copy, so this first capacity still holds.
    if (!capacityKnown) {
      // The caller's buffer holds the bytes after the first sequence, plus one.
      out = Output(output, length - textStart + 1);
      capacityKnown = true;
    }
    out.reset();
    size_t lastSequenceEnd = textStart;
    size_t i = textStart;
    bool restart = false;

    while (i < length && !isEnd(text[i])) {
      if (!csiAt(text, i, length)) {
        out.push(text[i++]);
        continue;
      }
      const size_t csi = i;
      size_t q = csi + 2;
      uint32_t count = 0;
      bool cut = false;
      for (; q < length; ++q) {
        char c = text[q];
        if (isDigit(c)) {
          count = count * 10 + static_cast<uint32_t>(c - '0');
          if (count > kMaxExpandedText) return fail(errorText, kTextTooLong);
          continue;
        }
        if (isEnd(c)) {
          cut = true;
          break;
        }
        if (isFinal(c)) break;
        return fail(errorText, kCountNotDigit);
      }
      if (cut || q >= length) break;  // an incomplete sequence ends the text
      const char finalByte = text[q];

      if (finalByte == kHpa || finalByte == kPut) {
        // Nothing stands between the two sequences, so the first offset is dropped: ESC [ 5 HPA
        // ESC [ 8 HPA A B yields offset 8 and "AB".
        if (csi == textStart) {
          pos = csi;
          restart = true;
          break;
        }
        if (csi > kMaxShort) return fail(errorText, kPositionTooLarge);
        out.terminate();
        *offset = static_cast<short>(number);
        // ESC [ 2 HPA A B ESC [ 7 HPA C returns 6 with offset 2 and "AB"; a call with start 6 then
        // returns 0 with offset 7 and "C". The position is at least 4 here, so it cannot be
        // mistaken for the final 0.
        return static_cast<short>(csi);
      }

      if (finalByte == kRrep && !putState) {
        // The character to repeat must directly precede the sequence in the input.
        if (csi == lastSequenceEnd) return fail(errorText, kNoRepeatChar);
        size_t next = q + 1;
        if (out.size() + count > kMaxExpandedText) return fail(errorText, kTextTooLong);
        out.reserve(count, length - next);
        // The character itself was already copied, so A ESC [ 3 RREP gives "AAAA".
        for (uint32_t k = 0; k < count; ++k) out.push(text[csi - 1]);
        i = lastSequenceEnd = next;
        continue;
      }

      // RREP in put state, repeat-next and repeat-pair take the bytes after
      // the final byte.
      const size_t width = finalByte == kRepeatPair ? 2 : 1;
      size_t taken = 0;
      bool ended = false;
      bool separated = false;
      for (; taken < width; ++taken) {
        size_t at = q + 1 + taken;
        if (at >= length || text[at] == '\0') {
          ended = true;  // nothing to repeat; the text ends here
          break;
        }
        if (isSeparator(text[at])) {
          separated = true;  // swallow the separator and go on after it
          ++taken;
          break;
        }
      }
      // Put state lasts only until the first such sequence; a later RREP repeats the character
      // before it.
      putState = false;
      if (ended) {
        i = length;
        break;
      }
      size_t next = q + 1 + taken;
      if (!separated) {
        if (out.size() + static_cast<size_t>(count) * width > kMaxExpandedText) {
          return fail(errorText, kTextTooLong);
        }
        out.reserve(static_cast<size_t>(count) * width, length - next);
        // The taken bytes are not copied again as ordinary text, so count is the total: a
        // repeat-pair with count 2 before A B gives "ABAB".
        for (uint32_t k = 0; k < count; ++k) {
          for (size_t w = 0; w < width; ++w) out.push(text[q + 1 + w]);
        }
      }
      // Moving lastSequenceEnd as well keeps an RREP that follows directly from repeating a byte
      // this sequence consumed.
      i = lastSequenceEnd = next;
    }
    if (restart) continue;
    out.terminate();
    *offset = static_cast<short>(number);
    return 0;
  }
}

}  // namespace common
}  // namespace qmx
