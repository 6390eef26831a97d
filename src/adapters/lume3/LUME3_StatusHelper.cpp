#include "adapters/lume3/LUME3_StatusHelper.h"

#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace sessionLayer {

namespace {

constexpr uint32_t kListenRefused = 0xC000107B;

}  // namespace

LUME3_StatusHelper::LUME3_StatusHelper(LUME3_StatusHelperClient* client,
                                       nox::NoxAdvisorySource* source,
                                       const common::QMX_String& name, bool logAll, bool dataLoss,
                                       bool slowConsumer, logger::ComponentLogger& logger)
    : client_(client),
      source_(source),
      name_(name),
      logAll_(logAll),
      dataLoss_(dataLoss),
      slowConsumer_(slowConsumer) {
  if (source_ == nullptr) return;
  listening_ = source_->Listen(&received, this);
  if (!listening_) {
    common::QMX_String line("Cannot register ");
    line.append(source_->Name()).append(" advisory callbacks\n\n");
    logger.log(kListenRefused, common::SeverityError, line.c_str());
  }
}

void LUME3_StatusHelper::received(const nox::NoxAdvisory& advisory, void* closure) {
  static_cast<LUME3_StatusHelper*>(closure)->processAdvisory(advisory);
}

void LUME3_StatusHelper::processAdvisory(const nox::NoxAdvisory& advisory) {
  if (client_ == nullptr) return;
  if (logAll_) {
    client_->LUME3_StatusHelper_processConnectionInfo(
        common::QMX_String(name_).append(": ").append(advisory.subject));
    return;
  }
  if (advisory.kind == nox::NoxAdvisory::kDataLoss) {
    if (dataLoss_) {
      client_->LUME3_StatusHelper_processConnectionForceDown(
          common::QMX_String("DATALOSS force connection down"));
    } else {
      client_->LUME3_StatusHelper_processConnectionInfo(common::QMX_String(name_)
                                                            .append(": ")
                                                            .append(advisory.subject)
                                                            .append("  host: ")
                                                            .append(advisory.host));
      client_->LUME3_StatusHelper_processDataLost();
    }
    return;
  }
  if (slowConsumer_ && advisory.kind == nox::NoxAdvisory::kSlowConsumer) {
    client_->LUME3_StatusHelper_processConnectionForceDown(
        common::QMX_String("Slow comsumer force connection down"));
  }
}

}  // namespace sessionLayer
}  // namespace qmx
