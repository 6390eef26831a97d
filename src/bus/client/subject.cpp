// Encoded subjects: a 2-byte big-endian total length, a token count byte, and
// per token a length byte L (characters + 2), the characters and a NUL.
#include <string.h>

#include "bus/client/qzprivate.h"

namespace {
const int kHeader = 3;

void setHeader(unsigned char* s, int total, int count) {
  qz_set_u16(s, static_cast<uint32_t>(total));
  s[2] = static_cast<unsigned char>(count);
}

bool isExactly(const char* token, const char* word) { return token && strcmp(token, word) == 0; }
}  // namespace

int _qz_subjCreate(unsigned char* buffer, int capacity) {
  if (buffer == nullptr || capacity < kHeader) return -1;
  setHeader(buffer, kHeader, 0);
  return kHeader;
}

uint16_t _qz_subjLength(const unsigned char* s) { return qz_get_u16(s); }
int _qz_subjNumTokens(const unsigned char* s) { return s[2]; }

int _qz_subjValidate(const unsigned char* s, uint32_t available) {
  if (s == nullptr || available < kHeader) return 0;
  uint32_t total = qz_get_u16(s);
  if (total < kHeader || total > available) return 0;
  uint32_t pos = kHeader;
  int count = 0;
  while (pos < total) {
    uint32_t len = s[pos];
    if (len < 3 || pos + len > total) return 0;  // empty token or past the end
    if (s[pos + len - 1] != 0) return 0;
    if (memchr(s + pos + 1, 0, len - 2) != nullptr) return 0;
    pos += len;
    count++;
  }
  return count == s[2] && count <= QZ_SUBJ_MAX_TOKENS;
}

int _qz_subjTokens(const unsigned char* s, const char** tokens) {
  int count = s[2];
  if (count > QZ_SUBJ_MAX_TOKENS) return -1;
  uint32_t pos = kHeader;
  for (int i = 0; i < count; i++) {
    tokens[i] = reinterpret_cast<const char*>(s + pos + 1);
    pos += s[pos];
  }
  return count;
}

int _qz_subjFromString(unsigned char* buffer, int capacity, const char* text) {
  if (buffer == nullptr || text == nullptr || capacity < 0) return -1;
  int usable = capacity > QZ_SUBJ_MAX_TEXT_ENCODED ? QZ_SUBJ_MAX_TEXT_ENCODED : capacity;
  if (usable < kHeader) return -1;
  int total = kHeader, count = 0;
  const char* p = text;
  for (;;) {
    const char* dot = strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    if (n == 0 || n > QZ_SUBJ_MAX_TOKEN) return -1;
    if (total + static_cast<int>(n) + 2 > usable) return -1;
    buffer[total] = static_cast<unsigned char>(n + 2);
    memcpy(buffer + total + 1, p, n);
    buffer[total + 1 + n] = 0;
    total += static_cast<int>(n) + 2;
    count++;
    if (dot == nullptr) break;
    if (count >= QZ_SUBJ_MAX_TOKENS) return -1;  // at most 101 separators
    p = dot + 1;
  }
  setHeader(buffer, total, count);
  return total;
}

char* _qz_subjToString(char* text, int capacity, const unsigned char* s) {
  if (text == nullptr || s == nullptr) return nullptr;
  int total = qz_get_u16(s);
  if (capacity < total) return nullptr;
  int pos = kHeader, out = 0, count = s[2];
  for (int i = 0; i < count; i++) {
    int len = s[pos];
    if (i > 0) text[out++] = '.';
    memcpy(text + out, s + pos + 1, static_cast<size_t>(len - 2));
    out += len - 2;
    pos += len;
  }
  text[out] = 0;
  return text;
}

int _qz_subjAddToken(unsigned char* s, int capacity, const char* token) {
  if (s == nullptr || token == nullptr) return -1;
  size_t n = strlen(token);
  if (n == 0 || n > QZ_SUBJ_MAX_TOKEN) return -1;
  int total = qz_get_u16(s);
  int grown = total + static_cast<int>(n) + 2;
  if (grown >= capacity || s[2] >= 255) return -1;
  s[total] = static_cast<unsigned char>(n + 2);
  memcpy(s + total + 1, token, n + 1);
  setHeader(s, grown, s[2] + 1);
  return grown;
}

const char* _qz_subjFindToken(const unsigned char* s, int index) {
  if (s == nullptr) return nullptr;
  int count = s[2];
  if (index < 1) index = 1;
  if (index > count) return nullptr;
  int pos = kHeader;
  for (int i = 1; i < index; i++) pos += s[pos];
  return reinterpret_cast<const char*>(s + pos + 1);
}

int _qz_subjHasWildCards(const unsigned char* s) {
  const char* tokens[QZ_SUBJ_MAX_TOKENS];
  int n = _qz_subjTokens(s, tokens);
  for (int i = 0; i < n; i++)
    if (isExactly(tokens[i], "*") || isExactly(tokens[i], ">")) return 1;
  return 0;
}

int _qz_subjCopyTokens(unsigned char* dst, int capacity, const unsigned char* src, int first,
                       int last) {
  if (first > last) return 0;
  int total = -1;
  for (int i = first; i <= last; i++) {
    if (i < 1 || i > src[2]) break;
    total = _qz_subjAddToken(dst, capacity, _qz_subjFindToken(src, i));
    if (total < 0) return -1;
  }
  return total < 0 ? qz_get_u16(dst) : total;
}

int subjRemoveLastToken(unsigned char* s) {
  int count = s[2];
  if (count < 1) return qz_get_u16(s);
  int pos = kHeader;
  for (int i = 1; i < count; i++) pos += s[pos];
  setHeader(s, pos, count - 1);
  return pos;
}

int _qz_subjIsReserved(const unsigned char* s) {
  if (s[2] <= 2) return 0;
  const char* t1 = _qz_subjFindToken(s, 1);
  const char* t2 = _qz_subjFindToken(s, 2);
  const char* t3 = _qz_subjFindToken(s, 3);
  return isExactly(t1, "_QZ") &&
         (isExactly(t2, "INFO") || isExactly(t2, "WARN") || isExactly(t2, "ERROR")) &&
         isExactly(t3, "SYSTEM");
}
