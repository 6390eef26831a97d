// Encrypted envelopes around a bus message or opaque bytes, made with a
// cipher routine of the caller's.
#include <string.h>

#include "bus/client/qzprivate.h"

namespace {
const uint32_t kEnvelopeHeader = 9;
}

int qzmsg_Encrypt(qz_SessionHandle session, void* out, uint32_t capacity, int type, uint32_t size,
                  const void* data, qzmsg_CipherProc cipher, void* closure) {
  if (out == nullptr || data == nullptr || cipher == nullptr) return QZMSG_BAD_ARGUMENT;
  if (capacity <= 8) return QZMSG_NO_ROOM;
  if (type == QZMSG_MSG) {
    uint32_t own;
    if (_qzmsg_checkHeader(data, &own) != 0) return QZMSG_NOT_INITIALIZED;
    size = own;
  } else if (type != QZMSG_OPAQUE) {
    return QZMSG_BAD_ARGUMENT;
  }
  if (capacity < kEnvelopeHeader) return QZMSG_NO_ROOM;
  unsigned char* o = static_cast<unsigned char*>(out);
  uint32_t n =
      cipher(session, data, size, o + kEnvelopeHeader, capacity - kEnvelopeHeader, closure);
  if (n == 0 || n > capacity - kEnvelopeHeader) return QZMSG_NO_ROOM;
  qz_set_u32(o, n + kEnvelopeHeader);
  qz_set_u32(o + 4, QZMSG_CRYPT_MAGIC);
  o[8] = static_cast<unsigned char>(type);
  return 0;
}

int qzmsg_CryptLength(qz_SessionHandle, const void* envelope, uint32_t* size) {
  if (envelope == nullptr) return QZMSG_BAD_ARGUMENT;
  const unsigned char* e = static_cast<const unsigned char*>(envelope);
  if (qz_get_u32(e + 4) != QZMSG_CRYPT_MAGIC || qz_get_u32(e) <= 8) return QZMSG_BAD_DATA;
  if (size) *size = qz_get_u32(e);
  return 0;
}

int qzmsg_Decrypt(qz_SessionHandle session, const void* envelope, int* type, uint32_t* size,
                  void* out, uint32_t capacity, qzmsg_DecipherProc decipher, void* closure) {
  if (envelope == nullptr || out == nullptr || decipher == nullptr) return QZMSG_BAD_ARGUMENT;
  uint32_t total;
  int rc = qzmsg_CryptLength(session, envelope, &total);
  if (rc != 0) return rc;
  if (total < kEnvelopeHeader) return QZMSG_BAD_DATA;
  const unsigned char* e = static_cast<const unsigned char*>(envelope);
  uint32_t n =
      decipher(session, e + kEnvelopeHeader, total - kEnvelopeHeader, out, capacity, closure);
  if (n == 0 || n > capacity) return QZMSG_BAD_DATA;
  if (type) *type = e[8];
  if (size) *size = n;
  return 0;
}
