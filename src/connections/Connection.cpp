#include "connections/Connection.h"

#include <strings.h>

#include <atomic>
#include <string>

#include "common/Exception/InvalidUsageException.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/ConnectionsPackageClass.h"
#include "logger/ComponentLogger.h"

namespace qmx {
namespace sessionLayer {

using common::Exception;
using common::GeneralExceptionStatus;

namespace {

constexpr uint32_t kNoConfiguration = 0xC0002711u;
constexpr uint32_t kUnknownType = 0xC0002712u;
constexpr uint32_t kAcquireFailed = 0xC0002714u;

// What the factory hands an adapter, by branch.
enum Takes : unsigned { kPrincipal = 1, kRequestContext = 2, kMode = 4 };

struct Branch {
  const char* text;
  Connection::ConnectionType slot;
  unsigned takes;
};

// Matched in this order, without regard to case.
const Branch kBranches[] = {
    {"LYNX", Connection::LYNX, kRequestContext | kMode},
    {"LYNX_PROV", Connection::LYNX_PROV, kRequestContext | kMode},
    {"LYNX_CPROV", Connection::LYNX, kRequestContext | kMode},
    {"LUME3", Connection::LUME3, 0},
    {"QZ", Connection::QZ, 0},
    {"SDOV", Connection::SDOV, 0},
    {"PEXED", Connection::PEXED, kPrincipal},
    {"PEXED_MP", Connection::PEXED_MP, kPrincipal},
};

// Indexed by ConnectionType (LYNX_CPROV shares LYNX's entry).
std::atomic<Connection::AcquireFunction> gAcquire[10];
std::atomic<Connection::FactoryGoneFunction> gFactoryGone[10];

int slotOf(Connection::ConnectionType type) {
  if (type == Connection::LYNX_CPROV) return Connection::LYNX;
  if (type < 1 || type > 9 || type == 8) return -1;
  return type;
}

bool isWireType(const QMX_String& type) {
  return strcasecmp(type.c_str(), "LYNX") == 0 || strcasecmp(type.c_str(), "LYNX_CPROV") == 0 ||
         strcasecmp(type.c_str(), "LYNX_PROV") == 0;
}

void logFailure(ConnectionsPackageClass* package, uint32_t id, const QMX_String& insert) {
  logger::ComponentLogger* log = package->getComponentLogger();
  if (log != nullptr) log->log(id, common::SeverityError, insert.c_str());
}

// What lastAcquireFailure() tells, per thread: each acquire() starts it
// empty.
thread_local std::string tlAcquireFailure;

// Gives the package reference back however the factory leaves.
struct PackageRef {
  ConnectionsPackageClass* package;
  ~PackageRef() { package->uninitialize(); }
};

}  // namespace

Connection::Connection(const common::ComponentName& name, const config::ConfigTree* tree,
                       ConnectionType type, const common::EventSourceFactory* factory,
                       VELPerfOptimizationEnum mode)
    : PassiveComponent(name, tree), factory_(factory), mode_(mode), type_(type) {}

Connection::~Connection() = default;

void Connection::put(support::SmartPtr<common::Message>&) {}
void Connection::processMessage(support::SmartPtr<common::Message>&) {}
void Connection::setChannelDeletion(common::Handle*) {}
void Connection::checkPingsEnable() {}
void Connection::closeServerPort() {}
bool Connection::putSync(void*, QMX_String&) { return false; }
long Connection::getWatchListTableSize() const { return 0; }

bool Connection::holdsOpenRequest(const common::HandleInt*) { return false; }

const QMX_String& Connection::getConfigRelPath() {
  static const QMX_String* path = new QMX_String("Connections");
  return *path;
}

Connection::AcquireFunction Connection::setAcquireFunction(ConnectionType type,
                                                           AcquireFunction function) {
  int slot = slotOf(type);
  if (slot < 0) return nullptr;
  return gAcquire[slot].exchange(function, std::memory_order_acq_rel);
}

Connection::FactoryGoneFunction Connection::setFactoryGoneFunction(ConnectionType type,
                                                                   FactoryGoneFunction function) {
  int slot = slotOf(type);
  if (slot < 0) return nullptr;
  return gFactoryGone[slot].exchange(function, std::memory_order_acq_rel);
}

void Connection::factoryGone(const common::EventSourceFactory* factory) {
  if (factory == nullptr) return;
  for (auto& entry : gFactoryGone)
    if (FactoryGoneFunction f = entry.load(std::memory_order_acquire)) f(factory);
}

Connection::AcquireFunction Connection::getAcquireFunction(ConnectionType type) {
  int slot = slotOf(type);
  return slot < 0 ? nullptr : gAcquire[slot].load(std::memory_order_acquire);
}

std::string Connection::registeredSessionTypes() {
  std::string texts[sizeof kBranches / sizeof kBranches[0]];
  size_t n = 0;
  for (const Branch& b : kBranches) {
    if (b.takes & kRequestContext) continue;  // the wire types
    if (getAcquireFunction(b.slot) != nullptr) texts[n++] = b.text;
  }
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += i + 1 == n ? " and " : ", ";
    out += texts[i];
  }
  return out;
}

bool Connection::isRegisteredSessionType(const char* type) {
  if (type == nullptr) return false;
  for (const Branch& b : kBranches) {
    if (b.takes & kRequestContext) continue;
    if (strcasecmp(type, b.text) == 0) return getAcquireFunction(b.slot) != nullptr;
  }
  return false;
}

std::string Connection::lastAcquireFailure() { return tlAcquireFailure; }

void Connection::noteRefusedKey(const char* key, const char* why) {
  tlAcquireFailure =
      std::string(key != nullptr ? key : "") + " failed: " + (why != nullptr ? why : "");
}

void Connection::noteAcquireFailure(const std::string& why) { tlAcquireFailure = why; }

Connection* Connection::acquire(const QMX_String& name, const common::PrincipalIdentity* principal,
                                void* requestContext, const common::EventSourceFactory* factory,
                                VELPerfOptimizationEnum mode) {
  tlAcquireFailure.clear();
  if (name.empty()) {
    common::InvalidUsageException::throwInvalidUsageException(
        Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
        GeneralExceptionStatus::StateInvalidCall, GeneralExceptionStatus::StatusCodeGeneral,
        QMX_String("Acquired Connection name can not be empty"));
  }
  ConnectionsPackageClass* package = ConnectionsPackageClass::initialize();
  if (package == nullptr) {
    common::InvalidUsageException::throwInvalidUsageException(
        Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
        GeneralExceptionStatus::StateNotAllowedNow, GeneralExceptionStatus::StatusCodeGeneral,
        QMX_String("Failed to initialize ConnectionsPackageClass"));
  }
  PackageRef ref{package};

  const config::ConfigTree* tree = nullptr;
  if (package->getConfigDatabase() != nullptr) {
    tree = common::Component::getInstanceConfigTree(
        common::ComponentName(name), *package->getConfigDatabase(), getConfigRelPath());
  }
  Connection* result = nullptr;
  if (tree == nullptr) {
    logFailure(package, kNoConfiguration, name);
    tlAcquireFailure = "no configuration under Connections";
  } else {
    QMX_String type = tree->getChildAsString(QMX_String("connectionType"), QMX_String(""));
    if (factory == nullptr && isWireType(type) != (requestContext != nullptr)) {
      tlAcquireFailure =
          requestContext == nullptr
              ? std::string("a connection of type '") + type.c_str() +
                    "' is made by an open-message-model consumer or provider"
              : std::string("a connection of type '") + type.c_str() + "' takes no request context";
      return nullptr;
    }
    const Branch* branch = nullptr;
    for (const Branch& b : kBranches) {
      if (strcasecmp(type.c_str(), b.text) == 0) {
        branch = &b;
        break;
      }
    }
    if (branch == nullptr) {
      logFailure(package, kUnknownType, name);
      tlAcquireFailure = std::string("the connection type '") + type.c_str() + "' is unknown";
    } else if (AcquireFunction fn = getAcquireFunction(branch->slot)) {
      result = fn(name, (branch->takes & kPrincipal) ? principal : nullptr,
                  (branch->takes & kRequestContext) ? requestContext : nullptr, factory,
                  (branch->takes & kMode) ? mode : common::EventSourceFactory::Throughput);
      // A connection made after an earlier refusal on its way (a shared
      // connection found again) leaves nothing to tell.
      if (result != nullptr) tlAcquireFailure.clear();
    } else {
      tlAcquireFailure =
          std::string("no adapter for the connection type '") + type.c_str() + "' is registered";
    }
  }
  if (result == nullptr) {
    logFailure(package, kAcquireFailed,
               QMX_String("Error acquiring Connection (acquire returns null) - ", name));
  }
  return result;
}

}  // namespace sessionLayer
}  // namespace qmx
