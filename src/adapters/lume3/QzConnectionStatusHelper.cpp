/*
 * Turns the error advisories of one bus session into calls on a client. The constructor starts a
 * listen with the helper itself as the closure, the callback passes what arrives to
 * processAdvisory, and the destructor ends the listen. An advisory leads to at most one client
 * call: logging everything comes first, then the data-loss subjects, then the slow consumer. The
 * session handle is used again at destruction, so it has to stay valid until the helper is gone.
 */
#include "adapters/lume3/QzConnectionStatusHelper.h"

#include <cstring>

#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kListenRefused = 0xC000107B;

const char* const kDataLossSubjects[] = {
    "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST",
    "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP",
    "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP",
    "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST",
};

void advisoryCallback(qz_SessionHandle session, const void* subject, const void*, int type,
                      uint32_t size, const void* data, void* closure) {
  auto* helper = static_cast<QzConnectionStatusHelper*>(closure);
  common::QMX_String s(static_cast<const char*>(subject));
  helper->processAdvisory(session, s, type, size, data);
}

}  // namespace

QzConnectionStatusHelper::QzConnectionStatusHelper(QzConnectionStatusHelperClient* client,
                                                   qz_SessionHandle session,
                                                   const common::QMX_String& name, bool logAll,
                                                   bool dataLoss, bool slowConsumer,
                                                   logger::ComponentLogger& logger)
    : client_(client),
      session_(session),
      name_(name),
      logAll_(logAll),
      dataLoss_(dataLoss),
      slowConsumer_(slowConsumer),
      logger_(logger) {
  // Without a session listenId_ stays null, and the destructor then has nothing to close.
  if (session_ == nullptr) return;
  qz_ListenId id = nullptr;
  if (qz_ListenSubject(session_, &id, "_QZ.ERROR.>", advisoryCallback, this) != 0) {
    logger_.log(kListenRefused, common::SeverityError, "Cannot register QZ advisory callbacks\n\n");
    return;
  }
  listenId_ = id;
}

QzConnectionStatusHelper::~QzConnectionStatusHelper() {
  if (session_ != nullptr && listenId_ != nullptr) qz_Close(session_, listenId_);
}

common::QMX_String QzConnectionStatusHelper::advisoryHost(int type, uint32_t size,
                                                          const void* data) {
  common::QMX_String unknown("Unknown");
  // The size is tested against the header before qzmsg_Length runs, because that call is given no
  // size and works from the bytes alone.
  if (type != QZMSG_MSG || data == nullptr || size < QZMSG_HEADER_SIZE) return unknown;
  uint32_t total = 0;
  // A message that states 200 bytes when 120 arrived gives "Unknown". The field search below takes
  // no size either, so this test must come before it.
  if (qzmsg_Length(nullptr, data, &total) != 0 || total > size) return unknown;
  int fieldType = 0;
  uint32_t fieldSize = 0;
  const void* fieldData = nullptr;
  if (qzmsg_FindField(data, "host", &fieldType, &fieldSize, &fieldData) != 0) return unknown;
  if (fieldType != QZMSG_STRING || fieldData == nullptr) return unknown;
  const char* text = static_cast<const char*>(fieldData);
  // The text ends at its NUL or at the end of its field, whichever is first.
  // An empty text is built as such: a length of 0 would mean "up to the NUL".
  const size_t length = strnlen(text, fieldSize);
  if (length == 0) return common::QMX_String("");
  return common::QMX_String(text, static_cast<int>(length));
}

void QzConnectionStatusHelper::processAdvisory(qz_SessionHandle, const common::QMX_String& subject,
                                               int type, uint32_t size, const void* data) {
  if (client_ == nullptr) return;
  // This mode returns early, so even a data-loss or slow-consumer advisory is only reported and
  // the connection is not forced down.
  if (logAll_) {
    client_->QzConnectionStatusHelper_processConnectionInfo(
        common::QMX_String(name_).append(": ").append(subject));
    return;
  }
  for (const char* s : kDataLossSubjects) {
    // Whole subjects are compared, so a longer or shorter name goes on to the slow-consumer test.
    if (subject != s) continue;
    const common::QMX_String host = advisoryHost(type, size, data);
    if (dataLoss_) {
      client_->QzConnectionStatusHelper_processConnectionForceDown(
          common::QMX_String("DATALOSS force connection down"));
    } else {
      client_->QzConnectionStatusHelper_processConnectionInfo(
          common::QMX_String(name_).append(": ").append(subject).append("  host: ").append(host));
    }
    return;
  }
  // With the flag off, this advisory is dropped without a text to the client.
  if (slowConsumer_ && subject == "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER") {
    client_->QzConnectionStatusHelper_processConnectionForceDown(
        common::QMX_String("Slow comsumer force connection down"));
  }
}

}  // namespace sessionLayer
}  // namespace qmx
