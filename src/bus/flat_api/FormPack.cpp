// Packed forms (formats 0, 1 and 2), the XDR encoding of forms and form
// files. Packed bytes come from peers and files: every count, offset and
// length is checked against the bytes that remain and the memory it lands
// in, and a failed unpack leaves the caller's form as it was.
//
// Packed header (big-endian): u32 format, u32 size of the fixed block, then
// the payload. Format 0: the fixed block, then every variable body in
// pre-order. Format 1: the XDR encoding. Format 2: the XDR encoding with
// bytes 240-253 escaped as 241 + byte and runs of 2-12 zeros as 240 + run.
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bus/flat_api/FormsInternal.h"
#include "busbase/NoxFlatApi.h"
#include "busmsg/containers/NoxListOp.h"
#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace nox {

namespace {

constexpr int kMaxDepth = 32;
constexpr int kHeader = 8;

uint32_t be32(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  return qmx::support::loadBe32(b);
}
void putBe32(void* p, uint32_t v) { qmx::support::storeBe32(p, v); }

// The stream's own buffer for `n` bytes of fixed-size units, when it lends
// one (a memory stream with room left), as XDR's generated code takes it:
// the units are then written and read in place, in XDR's big-endian 4-byte
// units, and the stream moves past them. Otherwise the per-value calls run.
unsigned char* lend(XDR* x, u_int n) {
  if (x->x_op != XDR_ENCODE && x->x_op != XDR_DECODE) return nullptr;
  return reinterpret_cast<unsigned char*>(xdr_inline(x, n));
}

// A short travels as a 4-byte int, sign-extended; decoding keeps its low
// 16 bits.
void shortUnit(bool encode, unsigned char* b, void* p) {
  int16_t v;
  if (encode) {
    memcpy(&v, p, 2);
    qmx::support::storeBe32(b, static_cast<uint32_t>(static_cast<int32_t>(v)));
  } else {
    v = static_cast<int16_t>(qmx::support::loadBe32(b));
    memcpy(p, &v, 2);
  }
}
bool xShort(XDR* x, void* p) {
  if (unsigned char* b = lend(x, 4)) {
    shortUnit(x->x_op == XDR_ENCODE, b, p);
    return true;
  }
  int16_t v;
  memcpy(&v, p, 2);
  if (!xdr_short(x, &v)) return false;
  memcpy(p, &v, 2);
  return true;
}
// Four bytes of the slot as one XDR unit (ints and the bits of a float).
bool xWord(XDR* x, void* p) {
  if (unsigned char* b = lend(x, 4)) {
    uint32_t v;
    if (x->x_op == XDR_ENCODE) {
      memcpy(&v, p, 4);
      qmx::support::storeBe32(b, v);
    } else {
      v = qmx::support::loadBe32(b);
      memcpy(p, &v, 4);
    }
    return true;
  }
  return false;
}
bool xInt(XDR* x, void* p) {
  if (xWord(x, p)) return true;
  int32_t v;
  memcpy(&v, p, 4);
  if (!xdr_int(x, &v)) return false;
  memcpy(p, &v, 4);
  return true;
}
bool xUInt(XDR* x, u_int* v) { return xWord(x, v) || xdr_u_int(x, v); }
// A double is its 8 bytes of bits, most significant first.
bool xDouble(XDR* x, void* p) {
  if (unsigned char* b = lend(x, 8)) {
    uint64_t v;
    if (x->x_op == XDR_ENCODE) {
      memcpy(&v, p, 8);
      qmx::support::storeBe64(b, v);
    } else {
      v = qmx::support::loadBe64(b);
      memcpy(p, &v, 8);
    }
    return true;
  }
  double v;
  memcpy(&v, p, 8);
  if (!xdr_double(x, &v)) return false;
  memcpy(p, &v, 8);
  return true;
}
bool xFloat(XDR* x, void* p) {
  if (xWord(x, p)) return true;
  float v;
  memcpy(&v, p, 4);
  if (!xdr_float(x, &v)) return false;
  memcpy(p, &v, 4);
  return true;
}

// n bytes and their padding to a 4-byte unit (the padding is written as
// zeros and skipped when read).
bool xOpaque(XDR* x, void* p, u_int n) {
  if (n == 0) return true;
  if (n > 0xFFFFFF00u) return xdr_opaque(x, static_cast<char*>(p), n) != 0;
  if (unsigned char* b = lend(x, (n + 3) & ~3u)) {
    if (x->x_op == XDR_ENCODE) {
      memcpy(b, p, n);
      memset(b + n, 0, ((n + 3) & ~3u) - n);
    } else {
      memcpy(p, b, n);
    }
    return true;
  }
  return xdr_opaque(x, static_cast<char*>(p), n) != 0;
}

// A text of at most `max` bytes in a field of `length` bytes: XDR string
// form (length, bytes, padding), never reading past the field.
bool xText(XDR* x, char* p, int length, int max) {
  if (max > length) max = length;
  if (x->x_op == XDR_ENCODE) {
    u_int n = static_cast<u_int>(strnlen(p, static_cast<size_t>(max)));
    return xUInt(x, &n) && xOpaque(x, p, n);
  }
  u_int n = 0;
  if (!xUInt(x, &n) || n > static_cast<u_int>(max)) return false;
  if (!xOpaque(x, p, n)) return false;
  memset(p + n, 0, static_cast<size_t>(length) - n);
  return true;
}

}  // namespace

extern "C" int xdr_form_data(XDR* x, int length, int dataType, int partial, void* data) {
  auto* d = static_cast<char*>(data);
  auto need = [&](int n) {
    if (length >= n && d) return true;
    f_error = FORM_EXTRACTION;
    return false;
  };
  switch (dataType) {
    case wqt_pointer:
    case wqt_integer:
    case wqt_long:
    case wqt_u_int:
    case wqt_u_long:
      return need(4) && xInt(x, d);
    case wqt_string:
      if (partial) {
        return need(4) && xShort(x, d) && xShort(x, d + 2) &&
               xOpaque(x, d + 4, static_cast<u_int>(length - 4));
      }
      return need(0) && xText(x, d, length, length);
    case wqt_boolean: {
      if (!need(1)) return 0;
      int32_t v = static_cast<unsigned char>(d[0]);
      if (!xdr_int(x, &v)) return 0;
      d[0] = static_cast<char>(v != 0);
      return 1;
    }
    case wqt_date:
    case wqt_time:
      return need(6) && xShort(x, d) && xShort(x, d + 2) && xShort(x, d + 4);
    case wqt_price:
      return need(12) && xOpaque(x, d, 2) && xDouble(x, d + 4);
    case wqt_byte:
    case wqt_opaque:
      return need(0) && xOpaque(x, d, static_cast<u_int>(length));
    case wqt_float:
      return need(4) && xFloat(x, d);
    case wqt_short:
    case wqt_u_short:
      return need(2) && xShort(x, d);
    case wqt_double:
    case wqt_double_int:
      return need(8) && xDouble(x, d);
    case wqt_null:
      return 1;
    case wqt_grocery:
      return need(9) && xDouble(x, d) && xdr_char(x, d + 8);
    case wqt_sdate:
      return need(0) && xText(x, d, length, 12);
    case wqt_stime:
      return need(0) && xText(x, d, length, 9);
    default:
      f_error = FORM_UNKNOWN_DATA_TYPE;
      return 0;
  }
}

namespace {

struct XCtx {
  XDR* x;
  int* size;
  u_int streamLimit;  // bytes of the stream (decoding)
};

// The class word a container gives an element, with its class resolved
// once per class rather than looked up per form.
struct Given {
  uint32_t word;
  FC_STRUCT* fc;  // the class of word, null when it has none
};

Given givenOf(uint32_t word) { return Given{word, word ? fcOfWord(word) : nullptr}; }

bool codeForm(XCtx& c, uint8_t* at, int room, Given given, int depth);

// End of element i's slot: the next element's offset when it lies between
// this one and the sequence's end, else the end.
int slotEnd(const uint8_t* seq, int i, int count, int total, int off) {
  if (i + 1 >= count) return total;
  int next = rd16(seq + 4 + 2 * (i + 1));
  return next > off && next <= total ? next : total;
}

// The class whose shape decides: the given word's class when it exists,
// else the form's own.
FC_STRUCT* decidingClass(const Given& given, uint32_t own) {
  return given.fc ? given.fc : fcOfWord(own);
}

Given elementGiven(FC_STRUCT* fc, int i) {
  if (!fc) return Given{0, nullptr};
  if (!fc->fixed) i = 0;
  if (i >= fc->numFields) return Given{0, nullptr};
  return Given{fc->fields[i].classWord, fcFieldClass(fc, i)};
}

bool codeSequence(XCtx& c, uint8_t* seq, int room, FC_STRUCT* fc, int depth) {
  XDR* x = c.x;
  bool dec = x->x_op == XDR_DECODE;
  if (room < 4) return false;
  if (!xShort(x, seq) || !xShort(x, seq + 2)) return false;
  int total = rd16(seq);
  int count = rd16(seq + 2);
  if (total > room || seqFirstElement(count) > total) return false;
  u_int arrayLength = static_cast<u_int>(count);
  if (!xUInt(x, &arrayLength) || arrayLength != static_cast<u_int>(count)) return false;
  // The offsets are one run of units: taken at once when the stream lends it.
  unsigned char* units = lend(x, 4u * static_cast<u_int>(count));
  int prev = 0;
  for (int i = 0; i < count; ++i) {
    if (units)
      shortUnit(!dec, units + 4 * i, seq + 4 + 2 * i);
    else if (!xShort(x, seq + 4 + 2 * i))
      return false;
    int off = rd16(seq + 4 + 2 * i);
    if (off < seqFirstElement(count) || off + 4 > total || off < prev) return false;
    if (dec && i > 0 && off < prev + 4) return false;
    prev = off;
  }
  for (int i = 0; i < count; ++i) {
    int off = rd16(seq + 4 + 2 * i);
    int end = slotEnd(seq, i, count, total, off);
    if (!codeForm(c, seq + off, end - off, elementGiven(fc, i), depth + 1)) return false;
  }
  return true;
}

bool codeForm(XCtx& c, uint8_t* at, int room, Given given, int depth) {
  XDR* x = c.x;
  bool dec = x->x_op == XDR_DECODE;
  if (depth > kMaxDepth || room < 4) return false;
  u_int word = dec ? 0 : formWord(at);
  if (!xUInt(x, &word)) return false;
  // An empty form is its class word alone.
  if (word == 0) {
    if (dec)
      memset(at, 0, static_cast<size_t>(room < FORM_VARIABLE_HEAD ? room : FORM_VARIABLE_HEAD));
    return true;
  }
  FC_STRUCT* fc = decidingClass(given, word);
  uint32_t shape = fc ? fc->word : word;
  // Without a class only a class-less sequence or a variable composite has a
  // shape that the bytes can describe.
  if (!fc && word != FORM_CLASSLESS_WORD && (wordFixed(word) || wordPrimitive(word))) return false;
  // The stored word always agrees with the shape decoded.
  if (dec) formSetWord(at, fc ? fc->word : word);
  if (!wordFixed(shape)) {
    if (room < FORM_VARIABLE_HEAD) return false;
    u_int len = dec ? 0 : rd32(at + 4);
    uint8_t* body = dec ? nullptr : static_cast<uint8_t*>(formBodyLookup(rd32(at + 8)));
    if (!dec && !body) len = 0;
    int32_t running = c.size ? *c.size : 0;
    if (!xUInt(x, &len) || !xInt(x, &running)) return false;
    if (c.size) {
      // The running size wraps as the 32-bit value it is on the wire.
      uint32_t base = dec ? static_cast<uint32_t>(running) : static_cast<uint32_t>(*c.size);
      *c.size = static_cast<int32_t>(base + len);
    }
    if (dec) {
      wr32(at + 4, 0);
      wr32(at + 8, 0);
    }
    if (len == 0) return true;
    if (dec) {
      if (len > c.streamLimit || len > 0xFFFF) return false;
      body = static_cast<uint8_t*>(calloc(1, len));
      if (!body) return false;
      uint32_t h = formBodyRegister(body);
      if (!h) {
        free(body);
        return false;
      }
      wr32(at + 4, len);
      wr32(at + 8, h);
    }
    if (wordPrimitive(shape))
      return fc && xdr_form_data(x, static_cast<int>(len), fc->dataType, fc->partial, body);
    return codeSequence(c, body, static_cast<int>(len), fc, depth);
  }
  if (wordPrimitive(shape)) {
    if (!fc || fc->size > room) return false;
    return xdr_form_data(x, fc->dataSize, fc->dataType, fc->partial, at + 4);
  }
  int span = fc ? fc->size : room;
  if (span > room || span < 4) return false;
  if (span == 4) return true;
  return codeSequence(c, at + 4, span - 4, fc, depth);
}

// Expands format-2 bytes into `out` of `cap` bytes; -1 when they expand
// beyond it or end inside an escape.
int expand(const unsigned char* in, int n, unsigned char* out, int cap) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    unsigned char b = in[i];
    if (b == 241) {
      if (i + 1 >= n || o + 1 > cap) return -1;
      out[o++] = in[++i];
    } else if (b >= 242 && b <= 253) {
      int run = b - 240;
      if (o + run > cap) return -1;
      memset(out + o, 0, static_cast<size_t>(run));
      o += run;
    } else {
      if (o + 1 > cap) return -1;
      out[o++] = b;
    }
  }
  return o;
}

// The fixed size that the packed header carries.
int fixedBlockSize(FORM form) {
  auto* f = static_cast<uint8_t*>(form);
  uint32_t w = formWord(f);
  if (!wordFixed(w)) return static_cast<int>(rd32(f + 4)) + 4;
  if (wordPrimitive(w)) {
    FC_STRUCT* fc = fcOfWord(w);
    return fc ? fc->size : -1;
  }
  return rd16(f + 4) + 4;
}

int roomOf(FORM form) {
  uint32_t w = formWord(form);
  if (!wordFixed(w)) return FORM_VARIABLE_HEAD;
  if ((w & FORM_ID_MASK) == (FORM_CLASSLESS_WORD & FORM_ID_MASK) && !wordPrimitive(w))
    return rd16(static_cast<uint8_t*>(form) + 4) + 4;
  return formFixedSpan(w);
}

// Format 0: the bodies of every variable form inside, in pre-order.
struct BodyWriter {
  uint8_t* out;
  int cap;
  int len;
  bool ok;
};

void writeBodies(uint8_t* form, int room, BodyWriter& w, int depth);

void writeSeqBodies(const SeqView& seq, BodyWriter& w, int depth) {
  if (!seq.base || seq.room < 4) return;
  int total = rd16(seq.base), count = rd16(seq.base + 2);
  if (total > seq.room || seqFirstElement(count) > total) return;
  for (int i = 0; i < count; ++i) {
    int off = rd16(seq.base + 4 + 2 * i);
    int end = slotEnd(seq.base, i, count, total, off);
    if (off < seqFirstElement(count) || off + 4 > total || end < off) continue;
    writeBodies(seq.base + off, end - off, w, depth + 1);
  }
}

void writeBodies(uint8_t* form, int room, BodyWriter& w, int depth) {
  if (depth > kMaxDepth || room < 4 || !w.ok) return;
  uint32_t word = formWord(form);
  if (word == 0 || (wordFixed(word) && wordPrimitive(word))) return;
  if (!wordFixed(word)) {
    if (room < FORM_VARIABLE_HEAD) return;
    uint32_t len = rd32(form + 4);
    void* body = formBodyLookup(rd32(form + 8));
    if (!body) len = 0;
    if (len > static_cast<uint32_t>(w.cap - w.len)) {
      w.ok = false;
      return;
    }
    if (len) memcpy(w.out + w.len, body, len);
    w.len += static_cast<int>(len);
    if (wordPrimitive(word)) return;
  }
  writeSeqBodies(formSeq(form, room), w, depth);
}

// Format 0 unpacking: gives every variable form a new body from the bytes
// that follow. The handles in the received block are never looked up.
// Reads the bodies of the variable forms in `form` from `in` at `pos`. The
// handles the block holds are the sender's and name nothing here: each is
// replaced by the handle of the body read for it, and every handle
// registered is added to `taken`, so a failure releases exactly those.
bool readBodies(uint8_t* form, int room, const uint8_t* in, int n, int& pos, int depth,
                std::vector<uint32_t>& taken) {
  if (depth > kMaxDepth || room < 4) return false;
  uint32_t word = formWord(form);
  if (word == 0 || (wordFixed(word) && wordPrimitive(word))) return true;
  if (!wordFixed(word)) {
    if (room < FORM_VARIABLE_HEAD) return false;
    uint32_t len = rd32(form + 4);
    wr32(form + 4, 0);
    wr32(form + 8, 0);
    if (len == 0) return true;
    if (len > static_cast<uint32_t>(n - pos)) return false;
    void* body = malloc(len);
    if (!body) return false;
    memcpy(body, in + pos, len);
    pos += static_cast<int>(len);
    uint32_t h = formBodyRegister(body);
    if (!h) {
      free(body);
      return false;
    }
    taken.push_back(h);
    wr32(form + 4, len);
    wr32(form + 8, h);
    if (wordPrimitive(word)) return true;
  }
  SeqView seq = formSeq(form, room);
  if (!seq.base) return !wordFixed(word);
  int total = rd16(seq.base), count = rd16(seq.base + 2);
  if (total > seq.room || seqFirstElement(count) > total) return false;
  // Slots must not overlap: each body is given to exactly one form.
  int prevEnd = seqFirstElement(count);
  for (int i = 0; i < count; ++i) {
    int off = rd16(seq.base + 4 + 2 * i);
    int end = slotEnd(seq.base, i, count, total, off);
    if (off < prevEnd || off + 4 > total || end < off) return false;
    prevEnd = off + 4;
    if (!readBodies(seq.base + off, end - off, in, n, pos, depth + 1, taken)) return false;
  }
  return true;
}

void dropPartial(uint8_t* form, int room) {
  // Releases bodies registered so far; a zeroed slot is an empty form.
  struct Local {
    static void run(uint8_t* f, int r, int depth) {
      if (depth > kMaxDepth || r < 4) return;
      uint32_t w = formWord(f);
      if (w == 0 || (wordFixed(w) && wordPrimitive(w))) return;
      SeqView seq = formSeq(f, r);
      if (seq.base && seq.room >= 4) {
        int total = rd16(seq.base), count = rd16(seq.base + 2);
        if (total <= seq.room && seqFirstElement(count) <= total) {
          for (int i = 0; i < count; ++i) {
            int off = rd16(seq.base + 4 + 2 * i);
            int end = slotEnd(seq.base, i, count, total, off);
            if (off >= seqFirstElement(count) && off + 4 <= total && end >= off)
              run(seq.base + off, end - off, depth + 1);
          }
        }
      }
      if (!wordFixed(w) && r >= FORM_VARIABLE_HEAD) {
        formBodyRelease(rd32(f + 8));
        wr32(f + 4, 0);
        wr32(f + 8, 0);
      }
    }
  };
  Local::run(form, room, 0);
}

}  // namespace

extern "C" {

int xdr_form(XDR* xdrs, FORM* form, int* size, uint32_t classWord) {
  if (!xdrs || !form) {
    f_error = FORM_ILLEGAL_HANDLE;
    return 0;
  }
  XCtx c{xdrs, size, FORM_PACK_BUFFER};
  if (xdrs->x_op == XDR_ENCODE) {
    if (!*form) return 0;
    int room = roomOf(*form);
    return room >= 4 && codeForm(c, static_cast<uint8_t*>(*form), room, givenOf(classWord), 0) ? 1
                                                                                               : 0;
  }
  if (xdrs->x_op != XDR_DECODE) return 1;
  FC_STRUCT* fc = fcOfWord(classWord);
  if (*form) {
    int room = roomOf(*form);
    return room >= 4 && codeForm(c, static_cast<uint8_t*>(*form), room, givenOf(classWord), 0) ? 1
                                                                                               : 0;
  }
  if (!fc) return 0;
  auto* f = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(fc->size)));
  if (!f) return 0;
  if (!codeForm(c, f, fc->size, givenOf(classWord), 0)) {
    dropPartial(f, fc->size);
    free(f);
    return 0;
  }
  *form = f;
  return 1;
}

int form_pack(FORM form, int format, char** buffer) {
  if (!form || !buffer) {
    f_error = FORM_ILLEGAL_HANDLE;
    return -1;
  }
  if (format < FORM_PACK_SIMPLE || format > FORM_PACK_CRUNCHED) {
    f_error = FORM_UNKNOWN_PACK_FORMAT;
    return -1;
  }
  int fixedSize = fixedBlockSize(form);
  if (fixedSize < 4) {
    f_error = FORM_UNKNOWN_CLASS_ID;
    return -1;
  }
  bool allocated = false;
  if (!*buffer) {
    *buffer = static_cast<char*>(malloc(FORM_PACK_BUFFER));
    if (!*buffer) {
      f_error = FORM_EXTRACTION;
      return -1;
    }
    allocated = true;
  }
  auto fail = [&](int code) {
    if (allocated) {
      free(*buffer);
      *buffer = nullptr;
    }
    f_error = code;
    return -1;
  };
  auto* out = reinterpret_cast<uint8_t*>(*buffer);
  putBe32(out, static_cast<uint32_t>(format));
  putBe32(out + 4, static_cast<uint32_t>(fixedSize));
  int payload = 0;
  if (format == FORM_PACK_SIMPLE) {
    // A top-level variable form has no fixed block of its own to send.
    if (!wordFixed(formWord(form))) return fail(FORM_EXTRACTION);
    int room = roomOf(form);
    if (room < 4 || fixedSize > room || fixedSize > FORM_PACK_BUFFER - kHeader)
      return fail(FORM_EXTRACTION);
    memcpy(out + kHeader, form, static_cast<size_t>(fixedSize));
    BodyWriter w{out + kHeader, FORM_PACK_BUFFER - kHeader, fixedSize, true};
    writeBodies(static_cast<uint8_t*>(form), room, w, 0);
    if (!w.ok) return fail(FORM_EXTRACTION);
    payload = w.len;
  } else {
    std::vector<unsigned char> work;
    unsigned char* area = out + kHeader;
    u_int areaSize = FORM_PACK_BUFFER - kHeader;
    if (format == FORM_PACK_CRUNCHED) {
      work.resize(FORM_PACK_BUFFER);
      area = work.data();
      areaSize = FORM_PACK_BUFFER;
    }
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(area), areaSize, XDR_ENCODE);
    int running = 0;
    FORM f = form;
    int ok = xdr_form(&x, &f, &running, formWord(form));
    int encoded = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (!ok)
      return fail(f_error == FORM_UNKNOWN_DATA_TYPE ? FORM_UNKNOWN_DATA_TYPE : FORM_EXTRACTION);
    if (format == FORM_PACK_XDR) {
      payload = encoded;
    } else {
      std::vector<unsigned char> crunched(static_cast<size_t>(encoded) * 2 + 2);
      int n = crunch(crunched.data(), work.data(), encoded);
      if (n > FORM_PACK_BUFFER - kHeader) return fail(FORM_EXTRACTION);
      memcpy(out + kHeader, crunched.data(), static_cast<size_t>(n));
      payload = n;
    }
  }
  f_error = 0;
  return kHeader + payload;
}

void form_unpack(const char* buffer, int length, FORMCLASS fc, FORM* form) {
  if (!buffer || !form || length < kHeader) {
    f_error = FORM_EXTRACTION;
    return;
  }
  fcEnsureStarted();
  if (fc && !fcLive(fc)) {
    f_error = FORM_UNKNOWN_CLASS;
    return;
  }
  const auto* in = reinterpret_cast<const uint8_t*>(buffer);
  uint32_t format = be32(in);
  uint32_t fixedSize = be32(in + 4);
  if (format > FORM_PACK_CRUNCHED) {
    f_error = FORM_UNKNOWN_PACK_FORMAT;
    return;
  }
  if (fixedSize < 4 || fixedSize > FORM_PACK_BUFFER) {
    f_error = FORM_EXTRACTION;
    return;
  }
  int room = static_cast<int>(fixedSize);
  if (fc && fc->size > room) room = fc->size;
  if (room < FORM_VARIABLE_HEAD) room = FORM_VARIABLE_HEAD;
  auto* f = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(room)));
  if (!f) {
    f_error = FORM_EXTRACTION;
    return;
  }
  const uint8_t* payload = in + kHeader;
  int n = length - kHeader;
  bool ok;
  if (format == FORM_PACK_SIMPLE) {
    ok = static_cast<int>(fixedSize) <= n;
    if (ok) {
      memcpy(f, payload, fixedSize);
      uint32_t w = formWord(f);
      int span = roomOf(f);
      ok = wordFixed(w) && span >= 4 && span <= room;
      int pos = static_cast<int>(fixedSize);
      std::vector<uint32_t> taken;
      if (ok) ok = readBodies(f, span, payload, n, pos, 0, taken);
      if (!ok) {
        // The forms not reached still hold the sender's handles, which may
        // name bodies of other forms: only the bodies read here go.
        for (uint32_t h : taken) formBodyRelease(h);
        free(f);
        f_error = FORM_EXTRACTION;
        return;
      }
    }
  } else {
    std::vector<unsigned char> expanded;
    if (format == FORM_PACK_CRUNCHED) {
      expanded.resize(FORM_PACK_BUFFER);
      int m = expand(payload, n, expanded.data(), FORM_PACK_BUFFER);
      ok = m >= 0;
      payload = expanded.data();
      n = m;
    } else {
      ok = true;
    }
    if (ok) {
      XDR x;
      xdrmem_create(&x, const_cast<char*>(reinterpret_cast<const char*>(payload)),
                    static_cast<u_int>(n), XDR_DECODE);
      int running = 0;
      XCtx c{&x, &running, static_cast<u_int>(n)};
      ok = codeForm(c, f, room, givenOf(fc ? fc->word : FORM_CLASSLESS_WORD), 0);
      xdr_destroy(&x);
      if (ok) {
        int span = roomOf(f);
        ok = span >= 4 && span <= room;
      }
    }
  }
  if (!ok) {
    dropPartial(f, room);
    free(f);
    if (f_error != FORM_UNKNOWN_DATA_TYPE) f_error = FORM_EXTRACTION;
    return;
  }
  if (*form) {
    // Into the caller's form: only when the result fits it.
    int destRoom = roomOf(*form);
    int span = roomOf(f);
    if (destRoom < span) {
      dropPartial(f, room);
      free(f);
      f_error = FORM_SIZE_ERROR;
      return;
    }
    dropPartial(static_cast<uint8_t*>(*form), destRoom);
    memcpy(*form, f, static_cast<size_t>(span));
    free(f);
  } else {
    *form = f;
  }
  if (fc) fcInstanceAdd(fc, 1);
  f_error = 0;
}

void form_write(FILE* file, FORM form) {
  char* buffer = nullptr;
  int n = file ? form_pack(form, FORM_PACK_XDR, &buffer) : -1;
  if (n < 0) {
    free(buffer);
    f_error = FORM_WRITE;
    return;
  }
  uint32_t len = static_cast<uint32_t>(n);
  bool ok = fwrite(&len, 4, 1, file) == 1 && fwrite(buffer, 1, len, file) == len;
  free(buffer);
  f_error = ok ? 0 : FORM_WRITE;
}

void form_read(FILE* file, FORM* form) {
  uint32_t len = 0;
  if (!file || !form || fread(&len, 4, 1, file) != 1 || len < kHeader || len > FORM_PACK_BUFFER) {
    f_error = FORM_READ;
    return;
  }
  std::vector<char> bytes(len);
  if (fread(bytes.data(), 1, len, file) != len) {
    f_error = FORM_READ;
    return;
  }
  form_unpack(bytes.data(), static_cast<int>(len), nullptr, form);
}

}  // extern "C"

}  // namespace nox
}  // namespace qmx
