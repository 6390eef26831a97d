/*
 * Forwards text written to nox::NoxOutput to a component logger, through one package held in a
 * mutex-guarded slot. initialize() passes make() to initializeSlot; make() obtains the logging
 * resources before it installs notice() as the sink, with the package as its argument. Both
 * shutdown() and the destructor take that sink out again.
 */
#include "front/BusNoticePackage.h"

#include <string>

#include "busmsg/runtime/NoxPrint.h"
#include "common/QMX_String.h"
#include "foundation/Support/OS/Mutex.h"
#include "logger/ComponentLogger.h"
#include "logger/LogSeverity.h"

namespace qmx {
namespace front {

namespace {

// The bus code's notices: warning severity, facility 0, code 0x3F3 of the
// default message file ("Bus client: %1").
constexpr uint32_t kBusNotice = 0x800003F3u;
const char kComponent[] = "BusClient";
// After the adapters (3), which run the bus code, and the adapter
// framework (4); before configuration and logging (5).
constexpr unsigned kShutdownOrder = 4;

common::PackageClass* gSlot = nullptr;

support::Mutex& busNoticeSlotMutex() {
  // Never deleted, so the mutex stays usable by code that still runs during static destruction at
  // exit.
  static auto* m = new support::Mutex;
  return *m;
}

const common::QMX_String& packageName() {
  static const auto* name = new common::QMX_String("Bus Notice Package");
  return *name;
}

}  // namespace

BusNoticePackage::BusNoticePackage(const Resources& resources)
    : LoggedPackageClass(gSlot, busNoticeSlotMutex(), packageName(), kShutdownOrder, resources) {}

BusNoticePackage::~BusNoticePackage() { removeRedirection(); }

BusNoticePackage* BusNoticePackage::make() {
  Resources resources;
  if (!Resources::acquire(common::QMX_String(kComponent), &resources)) return nullptr;
  auto* package = new BusNoticePackage(resources);
  // Installed only after construction, because notice() casts this argument back to the package
  // and uses it from then on.
  nox::NoxOutput.SetSink(&notice, package);
  return package;
}

BusNoticePackage* BusNoticePackage::initialize() {
  return initializeSlot<BusNoticePackage>(gSlot, busNoticeSlotMutex(), &make);
}

bool BusNoticePackage::shutdown() {
  removeRedirection();
  return LoggedPackageClass::shutdown();
}

void BusNoticePackage::removeRedirection() {
  // Clears the sink only while it is still this package's, so the destructor's call after
  // shutdown() changes nothing and another owner's sink stays in place.
  if (nox::NoxOutput.HasSink(&notice, this)) nox::NoxOutput.SetSink(nullptr, nullptr);
}

void BusNoticePackage::notice(bool, const char* text, void* arg) {
  logger::ComponentLogger* log = static_cast<BusNoticePackage*>(arg)->getComponentLogger();
  if (log == nullptr || text == nullptr) return;
  // A copy, so trailing line ends can be trimmed: "lost\r\n" is logged as "lost", and a text of
  // line ends alone is dropped.
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) log->log(kBusNotice, common::SeverityWarning, line.c_str());
}

}  // namespace front
}  // namespace qmx
