// Conversion of field values between types.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bus/client/qzprivate.h"

namespace {

const int kBad = QZMSG_BAD_ARGUMENT;

// Stores `v` in a native integer of 1, 2 or 4 bytes (low-order bits kept).
int storeW(void* dst, uint32_t size, int64_t v) {
  switch (size) {
    case 1: {
      uint8_t x = static_cast<uint8_t>(v);
      memcpy(dst, &x, 1);
      return 0;
    }
    case 2: {
      uint16_t x = static_cast<uint16_t>(v);
      memcpy(dst, &x, 2);
      return 0;
    }
    case 4: {
      uint32_t x = static_cast<uint32_t>(v);
      memcpy(dst, &x, 4);
      return 0;
    }
    default:
      return kBad;
  }
}

int storeReal(void* dst, uint32_t size, double v) {
  if (size == 4) {
    float f = static_cast<float>(v);
    memcpy(dst, &f, 4);
    return 0;
  }
  if (size == 8) {
    memcpy(dst, &v, 8);
    return 0;
  }
  return kBad;
}

int storeBe(void* dst, uint32_t size, uint64_t v) {
  if (size == 2) {
    qz_set_u16(dst, static_cast<uint32_t>(v));
    return 0;
  }
  if (size == 4) {
    qz_set_u32(dst, static_cast<uint32_t>(v));
    return 0;
  }
  return kBad;
}

int putText(void* dst, uint32_t size, const char* text) {
  size_t n = strlen(text) + 1;
  if (n > size) return kBad;
  memcpy(dst, text, n);
  return 0;
}

// A host-order integer source: signed ones sign-extended, unsigned ones
// zero-extended.
bool readInt(const void* src, uint32_t size, bool isSigned, int64_t* out) {
  switch (size) {
    case 1: {
      uint8_t v;
      memcpy(&v, src, 1);
      *out = isSigned ? static_cast<int8_t>(v) : v;
      return true;
    }
    case 2: {
      uint16_t v;
      memcpy(&v, src, 2);
      *out = isSigned ? static_cast<int16_t>(v) : v;
      return true;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, src, 4);
      *out = isSigned ? static_cast<int64_t>(static_cast<int32_t>(v)) : static_cast<int64_t>(v);
      return true;
    }
    case 8: {
      int64_t v;
      memcpy(&v, src, 8);
      *out = v;
      return true;
    }
    default:
      return false;
  }
}

int64_t truncateClamp(double v, double lo, double hi) {
  if (isnan(v)) return 0;
  if (v <= lo) return static_cast<int64_t>(lo);
  if (v >= hi) return static_cast<int64_t>(hi);
  return static_cast<int64_t>(v);
}

int fromString(int dstType, uint32_t dstSize, void* dst, uint32_t srcSize, const char* src) {
  if (srcSize == 0) srcSize = static_cast<uint32_t>(strlen(src) + 1);
  if (dstType == QZMSG_STRING) {
    if (dstSize < srcSize) return kBad;
    memcpy(dst, src, srcSize);
    return 0;
  }
  if (dstType == QZMSG_BOOLEAN) {
    int v = srcSize > 0 && (src[0] == 'T' || src[0] == 't');
    return storeW(dst, dstSize, v);
  }
  if (dstType < QZMSG_IPDATA || dstType > QZMSG_REAL) return kBad;
  if (dstType == QZMSG_IPDATA && dstSize != 2 && dstSize != 4) return kBad;
  char copy[8];
  const char* text = src;
  if (src[srcSize - 1] != 0) {
    if (srcSize > 4) return kBad;
    memcpy(copy, src, srcSize);
    copy[srcSize] = 0;
    text = copy;
  }
  char* end = nullptr;
  errno = 0;
  switch (dstType) {
    case QZMSG_IPDATA: {
      unsigned long v = strtoul(text, &end, 16);
      if (*end != 0) return kBad;
      return storeBe(dst, dstSize, v);
    }
    case QZMSG_INT: {
      long long v = strtoll(text, &end, 10);
      if (*end != 0) return kBad;
      return storeW(dst, dstSize, v);
    }
    case QZMSG_UINT: {
      unsigned long long v = strtoull(text, &end, 10);
      if (*end != 0) return kBad;
      return storeW(dst, dstSize, static_cast<int64_t>(v));
    }
    default: {
      double v = strtod(text, &end);
      if (*end != 0) return kBad;
      return storeReal(dst, dstSize, v);
    }
  }
}

int fromInteger(int dstType, uint32_t dstSize, void* dst, bool isSigned, uint32_t srcSize,
                const void* src) {
  int64_t v;
  if (!readInt(src, srcSize, isSigned, &v)) return kBad;
  if (srcSize == 8) {
    if (dstType == QZMSG_STRING) {
      // Sixteen hexadecimal digits, most significant first.
      if (dstSize < 17) return kBad;
      snprintf(static_cast<char*>(dst), 17, "%016llx", static_cast<unsigned long long>(v));
      return 0;
    }
    if (dstType == QZMSG_UINT || (dstSize == 8 && dstType == QZMSG_INT)) {
      if (dstSize == 0) return kBad;
      // The source holds eight bytes: a larger destination gets zeros after them.
      uint32_t n = dstSize < 8 ? dstSize : 8;
      memcpy(dst, src, n);
      if (dstSize > 8) memset(static_cast<char*>(dst) + 8, 0, dstSize - 8);
      return 0;
    }
    if (dstType == QZMSG_INT) {
      uint32_t low;
      memcpy(&low, src, 4);
      return storeW(dst, dstSize, static_cast<int32_t>(low));
    }
  }
  switch (dstType) {
    case QZMSG_STRING: {
      uint32_t need = srcSize == 1 ? 5 : srcSize == 2 ? 7 : 12;
      if (dstSize < need) return kBad;
      char text[32];
      if (isSigned)
        snprintf(text, sizeof text, "%ld", static_cast<long>(v));
      else
        snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(v));
      return putText(dst, dstSize, text);
    }
    case QZMSG_BOOLEAN:
      return storeW(dst, dstSize, v != 0);
    case QZMSG_IPDATA:
      return storeBe(dst, dstSize, static_cast<uint64_t>(v));
    case QZMSG_INT:
    case QZMSG_UINT:
      return storeW(dst, dstSize, v);
    case QZMSG_REAL:
      if (!isSigned && srcSize == 8)
        return storeReal(dst, dstSize, static_cast<double>(static_cast<uint64_t>(v)));
      return storeReal(dst, dstSize, static_cast<double>(v));
    default:
      return kBad;
  }
}

int fromReal(int dstType, uint32_t dstSize, void* dst, uint32_t srcSize, const void* src) {
  double v;
  if (srcSize == 4) {
    float f;
    memcpy(&f, src, 4);
    v = f;
  } else if (srcSize == 8) {
    memcpy(&v, src, 8);
  } else {
    return kBad;
  }
  switch (dstType) {
    case QZMSG_STRING: {
      if (dstSize < (srcSize == 4 ? 16u : 25u)) return kBad;
      char text[64];
      snprintf(text, sizeof text, "%g", v);
      return putText(dst, dstSize, text);
    }
    case QZMSG_BOOLEAN:
      return storeW(dst, dstSize, !(v == 0));
    case QZMSG_INT:
      return storeW(dst, dstSize, truncateClamp(v, -2147483648.0, 2147483647.0));
    case QZMSG_UINT:
      return storeW(dst, dstSize, truncateClamp(v, -9223372036854775808.0, 9223372036854774784.0));
    case QZMSG_REAL:
      return storeReal(dst, dstSize, v);
    default:
      return kBad;
  }
}

}  // namespace

int qzmsg_DatetimeFromTime_t(qz_SessionHandle, int type, uint32_t size, void* datetime,
                             const time_t* seconds) {
  if (type != QZMSG_DATETIME || size < 12 || datetime == nullptr || seconds == nullptr) return kBad;
  uint32_t w[3] = {*seconds < 0 ? 0xFFu : 0u, static_cast<uint32_t>(*seconds), 0};
  memcpy(datetime, w, 12);
  return 0;
}

int qzmsg_DatetimeToTime_t(qz_SessionHandle, int type, uint32_t size, const void* datetime,
                           time_t* seconds) {
  if (type != QZMSG_DATETIME || size < 12 || datetime == nullptr) return kBad;
  uint32_t w[3];
  memcpy(w, datetime, 12);
  int32_t low = static_cast<int32_t>(w[1]);
  if (w[0] & 0x80u) {
    if ((w[0] & 0x7Fu) != 0x7Fu || low >= 0) return kBad;
  } else {
    if ((w[0] & 0x7Fu) != 0 || low < 0) return kBad;
  }
  if (seconds) *seconds = low;
  return 0;
}

int qzmsg_Conv(qz_SessionHandle session, int dstType, uint32_t dstSize, void* dst, int srcType,
               uint32_t srcSize, const void* src) {
  if (dst == nullptr || src == nullptr) return kBad;
  switch (srcType) {
    case QZMSG_DATETIME:
      if (dstType == QZMSG_DATETIME) {
        if (dstSize < srcSize) return kBad;
        memcpy(dst, src, srcSize);
        return 0;
      }
      if (dstType == QZMSG_STRING) {
        time_t t;
        int rc = qzmsg_DatetimeToTime_t(session, srcType, srcSize, src, &t);
        if (rc != 0) return rc;
        char text[64];
        if (dstSize < 26 || ctime_r(&t, text) == nullptr) return kBad;
        return putText(dst, dstSize, text);
      }
      return kBad;
    case QZMSG_STRING:
      return fromString(dstType, dstSize, dst, srcSize, static_cast<const char*>(src));
    case QZMSG_BOOLEAN: {
      int64_t v;
      if ((srcSize != 1 && srcSize != 2 && srcSize != 4) || !readInt(src, srcSize, false, &v))
        return kBad;
      bool b = v != 0;
      switch (dstType) {
        case QZMSG_STRING:
          if (dstSize < 6) return kBad;
          return putText(dst, dstSize, b ? "True" : "False");
        case QZMSG_BOOLEAN:
        case QZMSG_INT:
        case QZMSG_UINT:
          return storeW(dst, dstSize, b);
        case QZMSG_REAL:
          return storeReal(dst, dstSize, b ? 1.0 : 0.0);
        default:
          return kBad;
      }
    }
    case QZMSG_IPDATA: {
      uint32_t v;
      if (srcSize == 2)
        v = qz_get_u16(src);
      else if (srcSize == 4)
        v = qz_get_u32(src);
      else
        return kBad;
      switch (dstType) {
        case QZMSG_STRING: {
          if (dstSize < (srcSize == 2 ? 5u : 9u)) return kBad;
          char text[16];
          snprintf(text, sizeof text, srcSize == 2 ? "%04lx" : "%08lx",
                   static_cast<unsigned long>(v));
          return putText(dst, dstSize, text);
        }
        case QZMSG_IPDATA:
          return storeBe(dst, dstSize, v);
        case QZMSG_INT:
        case QZMSG_UINT:
          return storeW(dst, dstSize, v);
        default:
          return kBad;
      }
    }
    case QZMSG_INT:
    case QZMSG_UINT:
      return fromInteger(dstType, dstSize, dst, srcType == QZMSG_INT, srcSize, src);
    case QZMSG_REAL:
      return fromReal(dstType, dstSize, dst, srcSize, src);
    default:
      return kBad;
  }
}
