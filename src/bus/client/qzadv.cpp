// Advisories: bus messages naming a condition by class, source and name, on
// subjects under "_QZ".
#include <stdio.h>
#include <string.h>

#include "bus/client/qzsession.h"

namespace {

const size_t kSubjectLimit = 500;

bool subjectText(char* out, size_t size, const char* cls, const char* source, const char* name) {
  if (strlen(cls) + strlen(source) + strlen(name) + 11 > kSubjectLimit) return false;
  snprintf(out, size, "%s.%s.%s.%s", "_QZ", cls, source, name);
  return true;
}

// Reads one naming field: found, a string and not empty; 0 or the code.
int namingField(qz_SessionHandle s, const void* msg, const char* field, const char** out,
                bool strict) {
  int type;
  uint32_t size;
  const void* data;
  int rc = qzmsg_Get(s, msg, field, &type, &size, &data);
  if (rc != 0) return strict ? QZMSG_BAD_ARGUMENT : rc;
  // The text must end within its field, so it can be used as a C string.
  if (type != QZMSG_STRING || size == 0 || static_cast<const char*>(data)[size - 1] != 0)
    return strict ? QZMSG_BAD_ARGUMENT : QZMSG_BAD_DATA;
  *out = static_cast<const char*>(data);
  return 0;
}

int readNames(qz_SessionHandle s, const void* msg, const char** cls, const char** source,
              const char** name) {
  if (namingField(s, msg, "ADV_CLASS", cls, true) ||
      namingField(s, msg, "ADV_SOURCE", source, true) ||
      namingField(s, msg, "ADV_NAME", name, true))
    return QZMSG_BAD_ARGUMENT;
  return 0;
}

int lengthAndSend(qz_SessionHandle s, const char* subject, const void* msg) {
  uint32_t length;
  int rc = qzmsg_Length(s, msg, &length);
  if (rc != 0) return rc;  // nothing can be sent: say why
  return qz_Send(s, subject, QZMSG_MSG, length, msg);
}

}  // namespace

int qzadv_InitPrivate(qz_SessionHandle s, void* buffer, uint32_t size, const char* cls,
                      const char* source, const char* name, const char* desc) {
  if (cls == nullptr || source == nullptr || name == nullptr) return QZMSG_BAD_ARGUMENT;
  if (strchr(cls, '.') != nullptr) return QZMSG_BAD_NAME;
  int rc = qzmsg_Init(s, buffer, size);
  if (rc != 0) return rc;
  if ((rc = qzmsg_Append(s, buffer, size, "ADV_CLASS", QZMSG_STRING, 0, cls)) != 0) return rc;
  if ((rc = qzmsg_Append(s, buffer, size, "ADV_SOURCE", QZMSG_STRING, 0, source)) != 0) return rc;
  if ((rc = qzmsg_Append(s, buffer, size, "ADV_NAME", QZMSG_STRING, 0, name)) != 0) return rc;
  if (desc != nullptr &&
      (rc = qzmsg_Append(s, buffer, size, "ADV_DESC", QZMSG_STRING, 0, desc)) != 0)
    return rc;
  return 0;
}

int qzadv_Init(qz_SessionHandle s, void* buffer, uint32_t size, const char* cls, const char* source,
               const char* name, const char* desc) {
  if (source != nullptr && strcmp(source, "SYSTEM") == 0) return QZMSG_BAD_ARGUMENT;
  return qzadv_InitPrivate(s, buffer, size, cls, source, name, desc);
}

int qzadv_InitPrivateSubj(qz_SessionHandle s, void* buffer, uint32_t size, const char* cls,
                          const char* source, const char* name, const char* desc,
                          unsigned char* subject, int subjectCapacity) {
  if (cls == nullptr || source == nullptr || name == nullptr) return QZMSG_BAD_ARGUMENT;
  char text[512];
  if (!subjectText(text, sizeof text, cls, source, name)) return QZMSG_BAD_ARGUMENT;
  if (strchr(cls, '.') != nullptr) return QZMSG_BAD_NAME;
  if (subject == nullptr || _qz_subjFromString(subject, subjectCapacity, text) <= 0)
    return QZMSG_BAD_ARGUMENT;
  return qzadv_InitPrivate(s, buffer, size, cls, source, name, desc);
}

int qzadv_SendPrivate(qz_SessionHandle s, const char* subject, const void* msg) {
  const char *cls, *source, *name;
  if (readNames(s, msg, &cls, &source, &name) != 0) return QZMSG_BAD_ARGUMENT;
  char text[512];
  if (subject == nullptr) {
    if (!subjectText(text, sizeof text, cls, source, name)) return QZMSG_BAD_ARGUMENT;
    subject = text;
  }
  return lengthAndSend(s, subject, msg);
}

int qzadv_Send(qz_SessionHandle s, const char* subject, const void* msg) {
  const char *cls, *source, *name;
  if (readNames(s, msg, &cls, &source, &name) != 0) return QZMSG_BAD_ARGUMENT;
  if (strcmp(source, "SYSTEM") == 0) return QZMSG_BAD_NAME;
  char text[512];
  if (subject != nullptr) {
    unsigned char encoded[256];
    if (_qz_subjFromString(encoded, sizeof encoded, subject) < 1) return QZMSG_BAD_NAME;
    if (_qz_subjIsReserved(encoded)) return QZMSG_BAD_NAME;
  } else {
    if (!subjectText(text, sizeof text, cls, source, name)) return QZMSG_BAD_ARGUMENT;
    subject = text;
  }
  return lengthAndSend(s, subject, msg);
}

int qzadv_Get(qz_SessionHandle s, const void* msg, const char** cls, const char** source,
              const char** name, const char** desc) {
  if (cls == nullptr || source == nullptr) return QZMSG_BAD_ARGUMENT;
  const char* n = nullptr;
  int rc;
  if ((rc = namingField(s, msg, "ADV_CLASS", cls, false)) != 0) return rc;
  if ((rc = namingField(s, msg, "ADV_SOURCE", source, false)) != 0) return rc;
  if ((rc = namingField(s, msg, "ADV_NAME", &n, false)) != 0) return rc;
  if (name) *name = n;
  if (desc != nullptr) {
    const char* d = nullptr;
    *desc = namingField(s, msg, "ADV_DESC", &d, false) == 0 ? d : nullptr;
  }
  return 0;
}
