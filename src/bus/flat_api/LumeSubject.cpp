// LUME subjects: parsing, the packed and communication forms, matching and
// the selector hash.
#include "bus/flat_api/LumeSubject.h"

#include <cstdio>
#include <cstring>

namespace qmx {
namespace nox {

extern "C" {
// Converts subjects between text, packed and packet forms, compares them, and folds their four
// parts into a channel selector. Text goes through lume_parse_subject and packed bytes through
// partsOfPacked; both yield four pointers with lengths for the hashing, matching and packing code.
// LUME_PackSubject and LUME_UnpackSubject handle the packet form, and the short functions at the
// end wrap them. Hashes depend on the shared nox_HashVersion, so selectors agree only when made
// under the same formula.
char Delimiter = '.';
const char Delim_str[2] = ".";
int nox_HashVersion = 1;
}

namespace {

const int kHashSize[4] = {3, 2, 14, 3};
const int kHashShift[4] = {19, 17, 0, 14};
// Used by version 3 alone. No value exceeds its field's all-ones value, so a remainder stays below
// that reserved value.
const int kHashModulo[4] = {7, 3, 16381, 7};

// Parts and lengths of a packed subject; false when its lengths do not fit.
bool partsOfPacked(const unsigned char* packed, const char* part[4], int len[4]) {
  int pos = 4;
  for (int k = 0; k < 4; ++k) {
    int l = packed[k];
    if (l == 0) {
      part[k] = "";
      len[k] = 0;
      continue;
    }
    // The parts may fill bytes 4 to 66, 63 bytes in all, which is the most a 62-character text
    // needs; the last byte stays free for the closing 0.
    if (pos + l > LUME_SUBJECT_SIZE - 1) return false;
    part[k] = reinterpret_cast<const char*>(packed + pos);
    len[k] = l - 1;
    pos += l;
  }
  return true;
}

// Folds one part into its kHashSize[k] bits. All ones is reserved for an empty part, so a
// non-empty part that lands on it is moved to 0 at the end.
uint32_t hashPart(int k, const char* p, int len) {
  int s = kHashSize[k];
  uint32_t m = (1u << s) - 1;
  if (len == 0) return m;
  uint32_t v;
  int version = nox_HashVersion;
  if (version == 2 || version == 3) {
    int32_t f = 0;
    int shift = 0;
    for (int i = 0; i < len; ++i) {
      // The cast to signed char makes bytes from 0x80 up sign-extend whatever the signedness of
      // plain char; without it, hosts could disagree on a selector.
      f ^= static_cast<int32_t>(
          static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i]))) << shift);
      // The step of 5 wraps at 23, so the shifts run 0, 5, 10, 15, 20, 2, 7 and so on.
      shift = shift + 5 > 23 ? shift + 5 - 23 : shift + 5;
    }
    if (version == 2) {
      v = static_cast<uint32_t>(f) & m;
    } else {
      // Widened before negating, since the smallest int32_t has no positive counterpart.
      int64_t g = f < 0 ? -static_cast<int64_t>(f) : f;
      v = static_cast<uint32_t>(g % kHashModulo[k]);
    }
  } else {
    // Bits per character, rounded up. For 14 bits and 4 characters b is 4 and the final mask cuts
    // the excess; "IBM" in 3 bits takes the low bit of each letter, 1, 0 and 1, which makes 5.
    // Characters past the first s have no effect.
    int b = (s + len - 1) / len;
    uint32_t bm = (1u << b) - 1;
    v = 0;
    for (int i = 0; i < len && i * b < s; ++i)
      v |= (static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i]))) & bm)
           << (i * b);
    v &= m;
  }
  return v == m ? 0 : v;
}

}  // namespace

extern "C" {

// Copies the text into parts->work with each delimiter turned into a NUL. The part pointers lead
// into the struct itself, so a copied SubjectParts would still point into the first one. A failure
// can leave parts half filled, and an empty text counts as one empty part.
int lume_parse_subject(const char* text, int delimiter, SubjectParts* parts) {
  if (!parts) return -1;
  if (!text) text = "...";
  char* w = parts->work;
  int start = 0, n = 0, part = 0;
  int i = 0;
  for (; text[i] != '\0'; ++i) {
    if (i >= LUME_SUBJECT_MAX_TEXT) return -1;
    if (static_cast<unsigned char>(text[i]) == static_cast<unsigned char>(delimiter)) {
      if (part == 3) return -1;
      w[n++] = '\0';
      parts->part[part] = w + start;
      parts->length[part] = static_cast<uint8_t>(n - 1 - start);
      ++part;
      start = n;
    } else {
      w[n++] = text[i];
    }
  }
  w[n++] = '\0';
  parts->part[part] = w + start;
  parts->length[part] = static_cast<uint8_t>(n - 1 - start);
  parts->count = part + 1;
  for (int k = part + 1; k < 4; ++k) {
    parts->part[k] = w + n - 1;  // the final NUL: an empty text
    parts->length[k] = 0;
  }
  return 0;
}

// For "a.bc" the length bytes are 2, 3, 0, 0, and a, NUL, b, c, NUL follow from byte 4. The
// non-empty parts with their NULs must fit in 64 bytes.
void SubjectParts_ToSubject(const SubjectParts* parts, unsigned char* out) {
  int pos = 4;
  for (int k = 0; k < 4; ++k) {
    int l = parts->length[k];
    out[k] = static_cast<unsigned char>(l ? l + 1 : 0);
    if (l) {
      memcpy(out + pos, parts->part[k], static_cast<size_t>(l));
      out[pos + l] = '\0';
      pos += l + 1;
    }
  }
  // The rest is cleared too, so equal subjects are equal byte strings.
  memset(out + pos, 0, static_cast<size_t>(LUME_SUBJECT_SIZE - pos));
}

unsigned char* make_subject_from_string(const char* text, int delimiter) {
  static lume_subject result;
  SubjectParts parts;
  if (lume_parse_subject(text, delimiter, &parts) != 0) return nullptr;
  SubjectParts_ToSubject(&parts, result);
  return result;
}

// A non-null packed subject wins and the text is ignored. In version 1 "A.B.C.D" gives 1, 2, 0x43
// and 4, together 0xD0043. Bits above 22 stay clear, so LUME_HASH_INVALID cannot be a real hash.
uint32_t lume_hash_subject(const char* text, int delimiter, uint16_t kind,
                           const unsigned char* packed) {
  const char* part[4];
  int len[4];
  SubjectParts parts;
  if (packed) {
    if (!partsOfPacked(packed, part, len)) return LUME_HASH_INVALID;
  } else {
    if (lume_parse_subject(text, delimiter, &parts) != 0) return LUME_HASH_INVALID;
    for (int k = 0; k < 4; ++k) {
      part[k] = parts.part[k];
      len[k] = parts.length[k];
    }
  }
  uint32_t h = kind == 1 ? LUME_REQUEST_KIND_BIT : 0;
  for (int k = 0; k < 4; ++k) h |= hashPart(k, part[k], len[k]) << kHashShift[k];
  return h;
}

uint32_t lume_subject_selector(const char* text, int delimiter, uint16_t kind, int classByte) {
  uint32_t h = lume_hash_subject(text, delimiter, kind, nullptr);
  if (h == LUME_HASH_INVALID) return h;
  // The hash stays below bit 23, so the added bits cannot disturb it: 0xD0043 with class byte 0x12
  // becomes 0x128D0043.
  return h | (static_cast<uint32_t>(classByte & 0xFF) << 24) | LUME_SELECTOR_BIT;
}

int subject_match(const unsigned char* a, const unsigned char* b) {
  const char *pa[4], *pb[4];
  int la[4], lb[4];
  if (!a || !b || !partsOfPacked(a, pa, la) || !partsOfPacked(b, pb, lb)) return 0;
  for (int k = 0; k < 4; ++k) {
    // An empty part on either side matches anything, so "a..c.d" and "a.b.c." match.
    if (la[k] == 0 || lb[k] == 0) continue;
    if (la[k] != lb[k] || memcmp(pa[k], pb[k], static_cast<size_t>(la[k])) != 0) return 0;
  }
  return 1;
}

int subject_equal(const unsigned char* a, const unsigned char* b) {
  const char *pa[4], *pb[4];
  int la[4], lb[4];
  if (!a || !b || !partsOfPacked(a, pa, la) || !partsOfPacked(b, pb, lb)) return 0;
  // Comparing the stored length bytes first means that an empty part is no wildcard here, unlike
  // in subject_match.
  for (int k = 0; k < 4; ++k)
    if (a[k] != b[k] || memcmp(pa[k], pb[k], static_cast<size_t>(la[k])) != 0) return 0;
  return 1;
}

int subject_has_wildcards(const char* text, int delimiter) {
  if (!text) return 1;
  SubjectParts parts;
  if (lume_parse_subject(text, delimiter, &parts) != 0) return 0;
  // Parts missing from the text have length 0 too, so "a.b" counts as having wildcards.
  for (int k = 0; k < 4; ++k)
    if (parts.length[k] == 0) return 1;
  return 0;
}

char* make_printable_subject(const unsigned char* packed, int delimiter) {
  static char text[LUME_SUBJECT_SIZE + 4];
  const char* part[4];
  int len[4];
  if (!packed || !partsOfPacked(packed, part, len)) {
    snprintf(text, sizeof text, "%c%c%c", delimiter, delimiter, delimiter);
    return text;
  }
  // Three delimiters are printed even for empty parts: a packed "a" comes out as "a...", and a
  // single 62-character part takes 65 characters.
  snprintf(text, sizeof text, "%.*s%c%.*s%c%.*s%c%.*s", len[0], part[0], delimiter, len[1], part[1],
           delimiter, len[2], part[2], delimiter, len[3], part[3]);
  return text;
}

int construct_mktdata_subject(const char* a, const char* b, const char* c, const char* d,
                              char* out) {
  const char* p[4] = {a ? a : "", b ? b : "", c ? c : "", d ? d : ""};
  size_t total = 0;
  for (const char* s : p) total += strlen(s);
  // Sixty characters, three dots and the NUL are exactly 64 bytes.
  if (total > 60) {
    out[0] = '\0';
    return 13;
  }
  snprintf(out, 64, "%s.%s.%s.%s", p[0], p[1], p[2], p[3]);
  return 0;
}

int get_lume_subject_attribs(const char* text, char* a, char* b, char* c, char* d) {
  char* out[4] = {a, b, c, d};
  SubjectParts parts;
  if (lume_parse_subject(text, '.', &parts) != 0) return -1;
  for (int k = 0; k < 4; ++k) {
    if (!out[k]) continue;
    memcpy(out[k], parts.part[k], parts.length[k]);
    out[k][parts.length[k]] = '\0';
  }
  return 0;
}

// Reports failure through a length of 0 alone and leaves out untouched. The text "IBM" becomes one
// part in 6 bytes; its packed form is written as four parts, empty ones included, and takes 12.
void LUME_PackSubject(const unsigned char* packed, const char* text, unsigned char* out,
                      uint16_t* lengthOut) {
  if (lengthOut) *lengthOut = 0;
  const char* part[4];
  int len[4];
  int n;
  SubjectParts parts;
  if (packed) {
    if (!partsOfPacked(packed, part, len)) return;
    n = 4;
  } else {
    if (lume_parse_subject(text, '.', &parts) != 0) return;
    n = parts.count;
    for (int k = 0; k < 4; ++k) {
      part[k] = parts.part[k];
      len[k] = parts.length[k];
    }
  }
  // A receiver refuses parts adding up to more than 64 bytes; so does the
  // sender (a packed subject of one long part grows by its empty parts).
  int sum = 0;
  for (int k = 0; k < n; ++k) sum += len[k] + 1;
  if (sum > 64) return;
  int pos = 0;
  out[pos++] = static_cast<unsigned char>(n);
  for (int k = 0; k < n; ++k) out[pos++] = static_cast<unsigned char>(len[k]);
  for (int k = 0; k < n; ++k) {
    memcpy(out + pos, part[k], static_cast<size_t>(len[k]));
    pos += len[k];
    out[pos++] = '\0';
  }
  if (lengthOut) *lengthOut = static_cast<uint16_t>(pos);
}

int LUME_UnpackSubject(unsigned char* packedOut, char* printableOut, const unsigned char* comm,
                       int available, int* consumed) {
  if (printableOut) printableOut[0] = '\0';
  if (consumed) *consumed = 0;
  if (!comm || available < 1) return LUME_ERROR_MALFORMED_PACKET;
  int n = comm[0];
  if (n > 4 || n < 1) return LUME_ERROR_MALFORMED_PACKET;
  if (available < 1 + n) return LUME_ERROR_MALFORMED_PACKET;
  int sum = 0, stored = 0;
  for (int k = 0; k < n; ++k) {
    sum += comm[1 + k] + 1;
    if (comm[1 + k]) stored += comm[1 + k] + 1;
  }
  // Four non-empty parts adding up to 64 would overrun the 68-byte packed
  // form by one byte; no subject text of at most 62 characters gives them.
  if (sum > 64 || stored > 63) return LUME_ERROR_SUBJECT_TOO_LONG;
  if (available < 1 + n + sum) return LUME_ERROR_MALFORMED_PACKET;
  SubjectParts parts;
  int pos = 1 + n, w = 0;
  for (int k = 0; k < 4; ++k) {
    int l = k < n ? comm[1 + k] : 0;
    if (k < n) {
      // The sender's NUL is stepped over without being looked at; a new one is written after the
      // copy.
      memcpy(parts.work + w, comm + pos, static_cast<size_t>(l));
      pos += l + 1;
    }
    parts.work[w + l] = '\0';
    parts.part[k] = parts.work + w;
    parts.length[k] = static_cast<uint8_t>(l);
    w += l + 1;
  }
  parts.count = n;
  if (printableOut) {
    int o = 0;
    for (int k = 0; k < n; ++k) {
      memcpy(printableOut + o, parts.part[k], parts.length[k]);
      o += parts.length[k];
      if (k + 1 < n) printableOut[o++] = '.';
    }
    printableOut[o] = '\0';
  }
  if (packedOut) SubjectParts_ToSubject(&parts, packedOut);
  if (consumed) *consumed = 1 + n + sum;
  return 0;
}

int pack_lume_subject(const char* text, unsigned char* out, uint16_t* lengthOut) {
  // A subject that cannot be packed shows as a *lengthOut of 0, while the return value is 0 either
  // way.
  LUME_PackSubject(nullptr, text, out, lengthOut);
  return 0;
}

int unpack_lume_subject(const unsigned char* comm, char* printableOut, int* lengthOut) {
  // The caller passes no length, so comm must really hold the whole subject. An accepted subject
  // spans at most 69 bytes, under the 500 given here.
  return LUME_UnpackSubject(nullptr, printableOut, comm, 500, lengthOut) == 0 ? 0 : -1;
}

int lume_subject_extract(unsigned char* packedOut, const unsigned char* comm, int length) {
  return LUME_UnpackSubject(packedOut, nullptr, comm, length, nullptr);
}

int make_comm_subj_from_string(unsigned char* out, uint16_t* lengthOut, const char* text) {
  LUME_PackSubject(nullptr, text, out, lengthOut);
  return 0;
}

int make_comm_subj_from_lume_subj(unsigned char* out, uint16_t* lengthOut,
                                  const unsigned char* packed) {
  LUME_PackSubject(packed, nullptr, out, lengthOut);
  return 0;
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
