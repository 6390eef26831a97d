/*
 * Receives error advisories from a bus client session and hands them, sorted by kind, to one
 * callback. Listen registers the object itself as the closure; received recovers it from there and
 * passes the advisory to Sort, which asks AdvisoryHost for the host in the data-loss case.
 */
#include "bus/sessions/NoxQz5Advisories.h"

#include <cstring>

namespace qmx {
namespace nox {

namespace {

const char* const kDataLossSubjects[] = {
    "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST",
    "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP",
    "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP",
    "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST",
};
constexpr const char* kSlowConsumer = "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER";

}  // namespace

NoxQz5Advisories::~NoxQz5Advisories() {
  // The listen holds a raw pointer to this object, so it is closed before the object goes.
  if (session_ != nullptr && listenId_ != nullptr) qz_Close(session_, listenId_);
}

bool NoxQz5Advisories::Listen(NoxAdvisoryCallback cb, void* closure) {
  if (session_ == nullptr || listenId_ != nullptr) return false;
  // Stored before the listen is opened, so an advisory delivered at once finds its callback. If
  // opening fails, listenId_ stays null and Listen can be called again.
  callback_ = cb;
  closure_ = closure;
  qz_ListenId id = nullptr;
  if (qz_ListenSubject(session_, &id, "_QZ.ERROR.>", &received, this) != 0) return false;
  listenId_ = id;
  return true;
}

void NoxQz5Advisories::received(qz_SessionHandle, const void* subject, const void*, int type,
                                uint32_t size, const void* data, void* closure) {
  auto* self = static_cast<NoxQz5Advisories*>(closure);
  if (self == nullptr || subject == nullptr || self->callback_ == nullptr) return;
  Sort(static_cast<const char*>(subject), type, size, data, self->callback_, self->closure_);
}

void NoxQz5Advisories::Sort(const char* subject, int type, uint32_t size, const void* data,
                            NoxAdvisoryCallback cb, void* closure) {
  NoxAdvisory advisory;
  advisory.subject = subject;
  std::string host;
  for (const char* s : kDataLossSubjects) {
    if (std::strcmp(subject, s) != 0) continue;
    advisory.kind = NoxAdvisory::kDataLoss;
    host = AdvisoryHost(type, size, data);
    // Points into a local string, so the callback must copy the host if it needs it after
    // returning.
    advisory.host = host.c_str();
    cb(advisory, closure);
    return;
  }
  if (std::strcmp(subject, kSlowConsumer) == 0) advisory.kind = NoxAdvisory::kSlowConsumer;
  cb(advisory, closure);
}

std::string NoxQz5Advisories::AdvisoryHost(int type, uint32_t size, const void* data) {
  const std::string unknown("Unknown");
  if (type != QZMSG_MSG || data == nullptr || size < QZMSG_HEADER_SIZE) return unknown;
  uint32_t total = 0;
  // qzmsg_FindField takes no size, so the message's own length is first checked against the bytes
  // received.
  if (qzmsg_Length(nullptr, data, &total) != 0 || total > size) return unknown;
  int fieldType = 0;
  uint32_t fieldSize = 0;
  const void* fieldData = nullptr;
  if (qzmsg_FindField(data, "host", &fieldType, &fieldSize, &fieldData) != 0) return unknown;
  if (fieldType != QZMSG_STRING || fieldData == nullptr) return unknown;
  // The text ends at its NUL or at the end of its field, whichever is first.
  const char* text = static_cast<const char*>(fieldData);
  // A 4-byte field holding "ab", NUL, "x" gives "ab"; one holding "abcd" without a NUL gives all
  // four characters.
  return std::string(text, strnlen(text, fieldSize));
}

}  // namespace nox
}  // namespace qmx
