// Bus messages in caller buffers: building, reading, walking and printing.
//
// Every read of a message goes through _qzmsg_fieldDecode, the bounded field
// reader shared with the message container's walker: each field's name, size
// class, length word and data are checked against the bytes the message's
// size word gives it, and a field that does not fit gives QZMSG_BAD_DATA.
#include <stdio.h>
#include <string.h>

#include "bus/client/qzprivate.h"
#include "bus/client/qzsession.h"
#include "busbase/NoxBusFormat.h"
#include "busmsg/qz/NoxQzWalk.h"
#include "foundation/Plat/ByteOrder.h"

namespace {

using qmx::support::loadBe32;
using qmx::support::storeBe32;

const unsigned char* U(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* U(void* p) { return static_cast<unsigned char*>(p); }

// Limits recursion on deeply nested messages; at this depth a nested message is printed as {...}.
const int kPrintDepth = 64;

// Finds the first field named `name` (exactly nameLen characters) in the
// level [first, end). 0, QZMSG_NOT_FOUND or QZMSG_BAD_DATA.
int findInLevel(const unsigned char* first, const unsigned char* end, const char* name,
                size_t nameLen, qmx::nox::noxraw::QzField* out) {
  const unsigned char* pos = first;
  while (pos < end) {
    qmx::nox::noxraw::QzField f;
    // Without a readable field there is no next position, so the search ends; a match in front of
    // the bad field is still found.
    if (!qmx::nox::noxraw::readQzField(pos, end, &f)) return QZMSG_BAD_DATA;
    // Stored lengths count the terminating zero: price has 5 characters and length 6. Unnamed
    // fields, written with length 0, match no name, not even an empty one.
    if (f.nameLength == nameLen + 1 && memcmp(f.name, name, nameLen) == 0) {
      *out = f;
      return 0;
    }
    pos = f.next;
  }
  return QZMSG_NOT_FOUND;
}

// The bounds of a nested message held as field data: its magic, and a size
// word that equals the field's size.
bool nestedBounds(const qmx::nox::noxraw::QzField& f) {
  // The size is tested first because the next line reads eight bytes of the data.
  if (f.size < QZMSG_HEADER_SIZE) return false;
  return qz_get_u32(f.data + 4) == QZMSG_MAGIC && qz_get_u32(f.data) == f.size;
}

uint32_t measuredSize(int type, uint32_t size, const void* data) {
  // A string size of 0 means a zero-terminated text to be measured: abc gives 4, with the zero
  // counted.
  if (type == QZMSG_STRING && size == 0)
    return static_cast<uint32_t>(strlen(static_cast<const char*>(data)) + 1);
  return size;
}

}  // namespace

// Bytes 0 to 3 hold the total size, header included, and bytes 4 to 7 the magic. The buffer's real
// length is unknown here, so the caller must know that eight bytes can be read and that the size
// word fits the buffer.
int _qzmsg_checkHeader(const void* message, uint32_t* size) {
  if (message == nullptr) return QZMSG_NOT_INITIALIZED;
  if (qz_get_u32(U(message) + 4) != QZMSG_MAGIC) return QZMSG_NOT_INITIALIZED;
  uint32_t s = qz_get_u32(message);
  if (s < QZMSG_HEADER_SIZE) return QZMSG_NOT_INITIALIZED;
  if (size) *size = s;
  return 0;
}

int _qzmsg_fieldDecode(const void* field, const void* end, const void** next, const char** name,
                       uint32_t* nameLength, int* type, uint32_t* size, const void** data) {
  qmx::nox::noxraw::QzField f;
  if (!qmx::nox::noxraw::readQzField(U(field), U(end), &f)) return QZMSG_BAD_DATA;
  if (next) *next = f.next;
  if (name) *name = reinterpret_cast<const char*>(f.name);
  if (nameLength) *nameLength = f.nameLength;
  if (type) *type = f.busType;
  if (size) *size = f.size;
  if (data) *data = f.data;
  return 0;
}

int qzmsg_Init(qz_SessionHandle, void* buffer, uint32_t capacity) {
  if (buffer == nullptr) return QZMSG_BAD_ARGUMENT;
  if (capacity < QZMSG_HEADER_SIZE) return QZMSG_NO_ROOM;
  qz_set_u32(buffer, QZMSG_HEADER_SIZE);
  qz_set_u32(U(buffer) + 4, QZMSG_MAGIC);
  return 0;
}

int qzmsg_Length(qz_SessionHandle, const void* message, uint32_t* size) {
  if (message == nullptr) return QZMSG_BAD_ARGUMENT;
  return _qzmsg_checkHeader(message, size);
}

namespace {

// Encodes one field whose name (when given) has `nameLen` characters.
int assignField(unsigned char** position, uint32_t* room, const char* name, size_t nameLen,
                int type, uint32_t size, const void* data) {
  // Work goes on in local copies; the caller's position and room change at the very end, so a
  // failed call leaves both as they were.
  unsigned char* p = *position;
  uint32_t left = *room;
  if (name != nullptr) {
    // The length byte counts the zero: price is written as 6 and then 6 bytes. With n of 6 at
    // least 8 bytes must be left, for the length byte, the name and the type byte.
    size_t n = nameLen + 1;
    if (n > QZMSG_MAX_NAME) return QZMSG_BAD_NAME;
    if (n + 2 > left) return QZMSG_NO_ROOM;
    *p++ = static_cast<unsigned char>(n);
    memcpy(p, name, n);
    p += n;
    left -= static_cast<uint32_t>(n + 1);
  } else {
    if (left < 2) return QZMSG_NO_ROOM;
    *p++ = 0;
    left -= 1;
  }
  if (left < 3) return QZMSG_NO_ROOM;
  if (data == nullptr) return QZMSG_BAD_ARGUMENT;
  const unsigned char* d = U(data);
  unsigned char* t = p++;  // type byte, written once the value is accepted
  uint32_t written;
  switch (type) {
    case QZMSG_MSG:
    case QZMSG_ENCRYPTED: {
      uint32_t magic = type == QZMSG_MSG ? QZMSG_MAGIC : QZMSG_CRYPT_MAGIC;
      if (qz_get_u32(d + 4) != magic) return QZMSG_NOT_INITIALIZED;
      uint32_t own = qz_get_u32(d);
      if (own < (type == QZMSG_MSG ? 8u : 9u)) return QZMSG_BAD_ARGUMENT;
      // The sum is made in 64 bits, since a size word near the 32-bit limit would wrap to a small
      // number and pass.
      if (static_cast<uint64_t>(own) + 1 >= left) return QZMSG_NO_ROOM;
      *p++ = NOX_BUS_SIZE32;
      memmove(p, d, own);
      // The nested message's own size word doubles as the field's length word: a message of 20
      // bytes adds the marker and its 20 bytes, 21 in all after the type.
      written = own + 1;
      break;
    }
    case QZMSG_SUBJECT: {
      // A subject starts with its own 16-bit length, which serves as the field's length word in
      // the same way.
      uint32_t own = qz_get_u16(d);
      if (!_qz_subjValidate(d, own)) return QZMSG_BAD_ARGUMENT;
      if (own + 1 >= left) return QZMSG_NO_ROOM;
      *p++ = NOX_BUS_SIZE16;
      memmove(p, d, own);
      written = own + 1;
      break;
    }
    case QZMSG_DATETIME: {
      if (size < 12) return QZMSG_BAD_ARGUMENT;
      if (left <= 9) return QZMSG_NO_ROOM;
      uint32_t w[3];
      memcpy(w, d, 12);
      *p++ = 8;
      // Twelve bytes are packed into eight: the middle word whole, then the low 8 bits of the
      // first word above the low 24 bits of the third. Words 1, 100 and 500 become 0x00000064 and
      // 0x010001F4; _qzmsgl_local_form unpacks them.
      qz_set_u32(p, w[1]);
      qz_set_u32(p + 4, (w[0] & 0xFFu) << 24 | (w[2] & 0xFFFFFFu));
      written = 9;
      break;
    }
    case QZMSG_OPAQUE:
    case QZMSG_STRING: {
      size = measuredSize(type, size, data);
      // Room is checked for the widest length form, five bytes, whatever form is then used: 10
      // bytes of text need 16 left although they take 12.
      if (static_cast<uint64_t>(size) + 5 >= left) return QZMSG_NO_ROOM;
      // Length words count themselves: 100 bytes get the single byte 100, 500 bytes a marker and
      // 502, 40000 bytes a marker and 40004.
      if (size < 120) {
        *p++ = static_cast<unsigned char>(size);
        written = 1;
      } else if (size < 30000) {
        *p++ = NOX_BUS_SIZE16;
        qz_set_u16(p, size + 2);
        p += 2;
        written = 3;
      } else {
        *p++ = NOX_BUS_SIZE32;
        qz_set_u32(p, size + 4);
        p += 4;
        written = 5;
      }
      memmove(p, d, size);
      written += size;
      break;
    }
    case QZMSG_BOOLEAN:
      // One byte is stored whichever size was given; the room it needs was covered by the check
      // for three bytes above.
      if (size != 1 && size != 2 && size != 4) return QZMSG_BAD_ARGUMENT;
      *p++ = 1;
      *p = d[0];
      written = 2;
      break;
    case QZMSG_IPDATA:
    case QZMSG_INT:
    case QZMSG_UINT:
    case QZMSG_REAL: {
      bool ok = type == QZMSG_IPDATA ? (size == 2 || size == 4)
                : type == QZMSG_REAL ? (size == 4 || size == 8)
                                     : (size == 1 || size == 2 || size == 4 || size == 8);
      if (!ok) return QZMSG_BAD_ARGUMENT;
      if (size + 1 >= left) return QZMSG_NO_ROOM;
      *p++ = static_cast<unsigned char>(size);
      // QZMSG_IPDATA keeps its byte order, while numbers wider than one byte are stored
      // big-endian.
      if (type == QZMSG_IPDATA || size == 1) {
        memcpy(p, d, size);
      } else if (size == 2) {
        uint16_t v;
        memcpy(&v, d, 2);
        qmx::support::storeBe16(p, v);
      } else if (size == 4) {
        uint32_t v;
        memcpy(&v, d, 4);
        storeBe32(p, v);
      } else {
        uint64_t v;
        memcpy(&v, d, 8);
        qmx::support::storeBe64(p, v);
      }
      written = 1 + size;
      break;
    }
    default:
      return QZMSG_BAD_ARGUMENT;
  }
  *t = static_cast<unsigned char>(type);
  *position = t + 1 + written;
  *room = left - 1 - written;
  return 0;
}

}  // namespace

int _qz_assignField(unsigned char** position, uint32_t* room, const char* name, int type,
                    uint32_t size, const void* data) {
  return assignField(position, room, name, name ? strlen(name) : 0, type, size, data);
}

int _qzmsgl_Append(void* context, void* message, uint32_t capacity, const char* name, int type,
                   uint32_t size, const void* data) {
  if (message == nullptr || data == nullptr) return QZMSG_BAD_ARGUMENT;
  if (loadBe32(U(message) + 4) != QZMSG_MAGIC) return QZMSG_NOT_INITIALIZED;
  uint32_t total = loadBe32(message);
  if (total < QZMSG_HEADER_SIZE) return QZMSG_NOT_INITIALIZED;
  // A message that fills its buffer is refused here, which also keeps capacity - total below from
  // wrapping.
  if (total >= capacity) return QZMSG_NO_ROOM;
  unsigned char* m = U(message);
  // One pass over the name finds its length and its first dot.
  const char* dot = nullptr;
  size_t nameLen = 0;
  if (name != nullptr) {
    for (; name[nameLen] != 0; nameLen++)
      if (name[nameLen] == '.' && dot == nullptr) dot = name + nameLen;
  }
  if (dot != nullptr) {
    // In a.b.c the part before the first dot names a nested message here, and b.c is passed on to
    // the call for that message.
    size_t n = static_cast<size_t>(dot - name);
    if (n > QZMSG_MAX_NAME) return QZMSG_BAD_NAME;
    qmx::nox::noxraw::QzField f;
    int rc = findInLevel(m + QZMSG_HEADER_SIZE, m + total, name, n, &f);
    if (rc != 0) return rc;
    // The nested message grows in place: it must be the last field, written
    // with its own size word as the field length.
    if (f.busType != QZMSG_MSG || f.next != m + total || f.data[-1] != NOX_BUS_SIZE32 ||
        !nestedBounds(f))
      return QZMSG_BAD_ARGUMENT;
    unsigned char* nested = const_cast<unsigned char*>(f.data);
    // Saved because the inner call rewrites this size word in place.
    uint32_t oldNested = f.size;
    // The free space after the message belongs to the nested one as well: with capacity 256, total
    // 100 and a nested size of 40 its capacity is 196.
    rc = _qzmsgl_Append(context, nested, oldNested + (capacity - total), dot + 1, type, size, data);
    if (rc != 0) return rc;
    // The outer size grows by what the nested one gained: 40 to 58 takes 100 to 118. The field's
    // length is the nested size word and is right already.
    qz_set_u32(m, total + qz_get_u32(nested) - oldNested);
    return 0;
  }
  unsigned char* pos = m + total;
  uint32_t room = capacity - total;
  int rc = assignField(&pos, &room, name, nameLen, type, size, data);
  if (rc != 0) return rc;
  // The size word is stored last; until then the new bytes lie outside the message, so a failed
  // append leaves it as it was.
  storeBe32(m, static_cast<uint32_t>(pos - m));
  return 0;
}

int qzmsg_Append(qz_SessionHandle session, void* message, uint32_t capacity, const char* name,
                 int type, uint32_t size, const void* data) {
  return _qzmsgl_Append(session, message, capacity, name, type, size, data);
}

int qzmsg_FindField(const void* message, const char* name, int* type, uint32_t* size,
                    const void** data) {
  if (message == nullptr || name == nullptr) return QZMSG_BAD_ARGUMENT;
  uint32_t total;
  if (_qzmsg_checkHeader(message, &total) != 0) return QZMSG_NOT_INITIALIZED;
  qmx::nox::noxraw::QzField f;
  // A dot is an ordinary character here, and the search stays in the top level. The data found
  // points into the message in its big-endian form.
  int rc = findInLevel(U(message) + QZMSG_HEADER_SIZE, U(message) + total, name, strlen(name), &f);
  if (rc != 0) return rc;
  if (type) *type = f.busType;
  if (size) *size = f.size;
  if (data) *data = f.data;
  return 0;
}

int qzmsg_GetField(void* area, const void* message, const char* name, int* type, uint32_t* size,
                   const void** data) {
  if (message == nullptr || name == nullptr) return QZMSG_BAD_ARGUMENT;
  uint32_t total;
  if (_qzmsg_checkHeader(message, &total) != 0) return QZMSG_NOT_INITIALIZED;
  const char* dot = strchr(name, '.');
  if (dot != nullptr) {
    size_t n = static_cast<size_t>(dot - name);
    // Empty parts are refused once the search gets to them, so a..b and a trailing dot give
    // QZMSG_BAD_NAME when a is a nested message.
    if (n == 0 || n > QZMSG_MAX_NAME) return QZMSG_BAD_NAME;
    qmx::nox::noxraw::QzField f;
    int rc = findInLevel(U(message) + QZMSG_HEADER_SIZE, U(message) + total, name, n, &f);
    if (rc != 0) return rc;
    if (f.busType != QZMSG_MSG) return QZMSG_NOT_FOUND;
    // The recursion goes by the nested size word, so that word must equal the field's size or the
    // search could leave the field.
    if (!nestedBounds(f)) return QZMSG_BAD_DATA;
    return qzmsg_GetField(area, f.data, dot + 1, type, size, data);
  }
  size_t n = strlen(name);
  if (n == 0 || n > QZMSG_MAX_NAME) return QZMSG_BAD_NAME;
  return qzmsg_FindField(message, name, type, size, data);
}

// Area must have room for 12 bytes, the largest form. On QZMSG_BAD_DATA type, size and data are
// unchanged.
int _qzmsgl_local_form(void* area, int* type, uint32_t* size, const void** data) {
  const unsigned char* d = U(*data);
  uint32_t s = *size;
  switch (*type) {
    case QZMSG_DATETIME: {
      if (s != 8) return QZMSG_BAD_DATA;
      uint32_t w[3];
      uint32_t hi = qz_get_u32(d + 4);
      // Undoes the packing in assignField: 0x010001F4 gives 1 and 500.
      w[0] = hi >> 24;
      w[1] = qz_get_u32(d);
      w[2] = hi & 0xFFFFFFu;
      memcpy(area, w, 12);
      *size = 12;
      break;
    }
    case QZMSG_IPDATA:
      if (s != 2 && s != 4) return QZMSG_BAD_DATA;
      memcpy(area, d, s);
      break;
    case QZMSG_INT:
    case QZMSG_UINT:
    case QZMSG_REAL:
      if (*type == QZMSG_REAL ? (s != 4 && s != 8) : (s != 1 && s != 2 && s != 4 && s != 8))
        return QZMSG_BAD_DATA;
      if (s == 1) {
        memcpy(area, d, 1);
      } else if (s == 2) {
        uint16_t v = qmx::support::loadBe16(d);
        memcpy(area, &v, 2);
      } else if (s == 4) {
        uint32_t v = loadBe32(d);
        memcpy(area, &v, 4);
      } else {
        uint64_t v = qmx::support::loadBe64(d);
        memcpy(area, &v, 8);
      }
      break;
    // Pointers for these types are valid as long as the message, those to scalars until area is
    // reused.
    default:
      return 0;  // the data stays in the message
  }
  *data = area;
  return 0;
}

int _qzmsgl_Get(void* area, const void* message, const char* name, int* type, uint32_t* size,
                const void** data) {
  if (name == nullptr) return QZMSG_BAD_ARGUMENT;
  if (area == nullptr) return QZMSG_NO_ROOM;
  // Locals let the caller pass null for results it does not want and leave its variables alone on
  // failure.
  int t;
  uint32_t s;
  const void* d;
  int rc = qzmsg_GetField(area, message, name, &t, &s, &d);
  if (rc != 0) return rc;
  rc = _qzmsgl_local_form(area, &t, &s, &d);
  if (rc != 0) return rc;
  if (type) *type = t;
  if (size) *size = s;
  if (data) *data = d;
  return 0;
}

int qzmsg_Get(qz_SessionHandle session, const void* message, const char* name, int* type,
              uint32_t* size, const void** data) {
  if (session == nullptr) return QZMSG_BAD_SESSION;
  // Scalars land in one area kept in the session, so the next qzmsg_Get overwrites them; copy a
  // value before asking for another.
  return _qzmsgl_Get(session->localForm[0], message, name, type, size, data);
}

int qzmsg_GetConv(qz_SessionHandle session, const void* message, const char* name, int wantType,
                  uint32_t wantSize, void* out) {
  // A local area leaves the values of earlier qzmsg_Get calls undisturbed.
  alignas(8) unsigned char area[16];
  int t;
  uint32_t s;
  const void* d;
  int rc = _qzmsgl_Get(area, message, name, &t, &s, &d);
  if (rc != 0) return rc;
  if (t == QZMSG_STRING && s == 0) {
    // An empty received text: a size of 0 would ask the conversion to
    // measure bytes that are not there.
    d = "";
    s = 1;
  }
  return qzmsg_Conv(session, wantType, wantSize, out, t, s, d);
}

namespace {

// Walks one level; with `area` scalars are handed over in local form.
int walk(qz_SessionHandle session, void* area, const void* message, const char* name,
         qzmsg_WalkCallback cb, void* closure, int* lastResult) {
  // Set before any check, so it is 0 after every failure too.
  if (lastResult) *lastResult = 0;
  uint32_t total;
  if (message == nullptr) return QZMSG_BAD_ARGUMENT;
  if (_qzmsg_checkHeader(message, &total) != 0) return QZMSG_NOT_INITIALIZED;
  if (cb == nullptr) return QZMSG_BAD_ARGUMENT;
  const unsigned char* pos = U(message) + QZMSG_HEADER_SIZE;
  const unsigned char* end = U(message) + total;
  size_t nameLen = name ? strlen(name) : 0;
  bool passed = false;
  while (pos < end) {
    qmx::nox::noxraw::QzField f;
    if (!qmx::nox::noxraw::readQzField(pos, end, &f)) return QZMSG_BAD_DATA;
    pos = f.next;
    if (name != nullptr && !(f.nameLength == nameLen + 1 && memcmp(f.name, name, nameLen) == 0))
      continue;
    int t = f.busType;
    uint32_t s = f.size;
    const void* d = f.data;
    // A scalar of impossible size does not end the walk; the callback sees QZMSG_BADDATA with no
    // data and the next field follows.
    if (area != nullptr && _qzmsgl_local_form(area, &t, &s, &d) != 0) {
      t = QZMSG_BADDATA;
      s = 0;
      d = nullptr;
    }
    passed = true;
    int r = cb(session, reinterpret_cast<const char*>(f.name), t, s, d, closure);
    // The callback's own value goes to lastResult; the walk itself still counts as a success and
    // returns 0.
    if (r != 0) {
      if (lastResult) *lastResult = r;
      return 0;
    }
  }
  // An empty message, or one without a field of that name, gives QZMSG_NOT_FOUND.
  return passed ? 0 : QZMSG_NOT_FOUND;
}

}  // namespace

int qzmsg_IterateFields(qz_SessionHandle session, const void* message, const char* name,
                        qzmsg_WalkCallback cb, void* closure, int* lastResult) {
  return walk(session, nullptr, message, name, cb, closure, lastResult);
}

int qzmsg_Apply(qz_SessionHandle session, const void* message, const char* name,
                qzmsg_WalkCallback cb, void* closure, int* lastResult) {
  alignas(8) unsigned char area[16];
  // Each scalar field reuses the same 16 bytes, so a callback must copy a value it wants to keep.
  return walk(session, area, message, name, cb, closure, lastResult);
}

int _qzmsgl_Apply(qz_SessionHandle session, qzmsg_LocalArea* area, const void* message,
                  const char* name, qzmsg_WalkCallback cb, void* closure, int* lastResult) {
  // Here the caller owns the area, and the last scalar stays readable after the walk.
  if (area == nullptr || area->area == nullptr || area->capacity < QZMSG_LOCAL_FORM_SIZE)
    return QZMSG_NO_ROOM;
  return walk(session, area->area, message, name, cb, closure, lastResult);
}

// ---- printing ----------------------------------------------------------------------

namespace {

void printMessage(qz_SessionHandle session, const unsigned char* m, uint32_t total, FILE* out,
                  int depth);

void printValue(qz_SessionHandle session, int type, uint32_t size, const void* data, FILE* out,
                int depth) {
  switch (type) {
    case QZMSG_BADDATA:
      fputs("BADDATA", out);
      break;
    case QZMSG_MSG: {
      uint32_t total;
      // The size is tested before the header is read, and total may not exceed it, so printing
      // stays within the data given.
      if (data == nullptr || size < 8 || _qzmsg_checkHeader(data, &total) != 0 || total > size) {
        fputs("{BADDATA}", out);
        break;
      }
      if (depth >= kPrintDepth) {
        fputs("{...}", out);
        break;
      }
      printMessage(session, U(data), total, out, depth + 1);
      fflush(out);
      break;
    }
    case QZMSG_SUBJECT: {
      char text[1001];
      if (data != nullptr && _qz_subjValidate(U(data), size) &&
          _qz_subjToString(text, sizeof text, U(data)) != nullptr)
        fprintf(out, "[%s]", text);
      else
        fputs("[BADDATA]", out);
      break;
    }
    case QZMSG_OPAQUE:
      fprintf(out, "[%ld opaque bytes]", static_cast<long>(size));
      break;
    case QZMSG_STRING:
      // A size of 0 means zero-terminated text; printMessage handles its strings itself because a
      // received one may be empty.
      if (size != 0)
        fprintf(out, "\"%.*s\"", static_cast<int>(size), static_cast<const char*>(data));
      else
        fprintf(out, "\"%s\"", static_cast<const char*>(data));
      break;
    case QZMSG_NONE:
      fputs("NONE", out);
      break;
    case QZMSG_ENCRYPTED:
      fprintf(out, "[%ld encrypted bytes]", static_cast<long>(size));
      break;
    case QZMSG_DATETIME:
    case QZMSG_BOOLEAN:
    case QZMSG_IPDATA:
    case QZMSG_INT:
    case QZMSG_UINT:
    case QZMSG_REAL: {
      char text[1000];
      // A failed conversion prints nothing for the value.
      if (qzmsg_Conv(session, QZMSG_STRING, sizeof text, text, type, size, data) == 0) {
        text[sizeof text - 1] = 0;
        fputs(text, out);
      }
      break;
    }
    default:
      break;
  }
}

void printMessage(qz_SessionHandle session, const unsigned char* m, uint32_t total, FILE* out,
                  int depth) {
  fputc('{', out);
  const unsigned char* pos = m + QZMSG_HEADER_SIZE;
  const unsigned char* end = m + total;
  alignas(8) unsigned char area[16];
  while (pos < end) {
    qmx::nox::noxraw::QzField f;
    // The rest cannot be located past a bad field, so the level is closed here.
    if (!qmx::nox::noxraw::readQzField(pos, end, &f)) {
      fputs(" BADDATA", out);
      break;
    }
    pos = f.next;
    if (f.name != nullptr)
      fprintf(out, " %s=", reinterpret_cast<const char*>(f.name));
    else
      fputc(' ', out);
    int t = f.busType;
    uint32_t s = f.size;
    const void* d = f.data;
    if (_qzmsgl_local_form(area, &t, &s, &d) != 0) t = QZMSG_BADDATA;
    if (t == QZMSG_STRING)  // a received text is printed within its size
      fprintf(out, "\"%.*s\"", static_cast<int>(s), static_cast<const char*>(d));
    else
      printValue(session, t, s, d, out, depth);
  }
  fputc('}', out);
}

}  // namespace

int qzmsg_Print(qz_SessionHandle session, const void* message, FILE* stream) {
  FILE* out = stream ? stream : stdout;
  uint32_t total;
  if (message == nullptr) return QZMSG_BAD_ARGUMENT;
  if (_qzmsg_checkHeader(message, &total) != 0) return QZMSG_NOT_INITIALIZED;
  printMessage(session, U(message), total, out, 0);
  fflush(out);
  return 0;
}

int qzmsg_PrintItem(qz_SessionHandle session, int type, uint32_t size, const void* data,
                    FILE* stream) {
  FILE* out = stream ? stream : stdout;
  printValue(session, type, size, data, out, 0);
  return 0;
}

// It fits qzmsg_WalkCallback, so it can be given to qzmsg_Apply with the stream as closure.
int qzmsg_PrintCallback(qz_SessionHandle session, const char* name, int type, uint32_t size,
                        const void* data, void* stream) {
  FILE* out = stream ? static_cast<FILE*>(stream) : stdout;
  if (name != nullptr)
    fprintf(out, " %s=", name);
  else
    fputc(' ', out);
  printValue(session, type, size, data, out, 0);
  // 0 lets the walk go on to the next field.
  return 0;
}
