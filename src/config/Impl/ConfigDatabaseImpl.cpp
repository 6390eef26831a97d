#include "config/Impl/ConfigDatabaseImpl.h"

#include <unistd.h>

#include "common/Exception/InvalidUsageException.h"
#include "common/MessageTexts.h"
#include "config/ConfigFiles.h"
#include "config/Impl/ConfigPackageClass.h"
#include "config/StagingConfigDatabase.h"
#include "foundation/Support/OS/Guard.h"
#include "foundation/Support/OS/ProblemReport.h"

namespace qmx {
namespace config {

using support::Guard;
using support::Mutex;
using support::NonReentrantMutex;

namespace {
// Set once the list of databases has been destroyed at library unload; later
// calls (the context's own exit tear-down) then find nothing to do.
bool listGone = false;
}  // namespace

Mutex& ConfigDatabaseImpl::factoryLock() {
  static Mutex lock;
  return lock;
}

ConfigDatabaseList& ConfigDatabaseImpl::objectList() {
  // The lock is constructed first, so it outlives the list.
  factoryLock();
  static ConfigDatabaseList list;
  return list;
}

ConfigDatabaseList::~ConfigDatabaseList() {
  while (size() != 0) {
    ConfigDatabaseImpl* first = (*this)[0];
    removePosition(0);
    first->atexitCleanup();
    delete first;
  }
  listGone = true;
}

ConfigDatabase* ConfigDatabase::acquire(const QMX_String& name) {
  return ConfigDatabaseImpl::acquireImpl(name);
}

void ConfigDatabase::packageShutdown() { ConfigDatabaseImpl::packageShutdownImpl(); }

ConfigDatabase* ConfigDatabaseImpl::acquireImpl(const QMX_String& name) {
  if (name.empty()) {
    common::InvalidUsageException::throwInvalidUsageException(
        common::Exception::InvalidUsageError, common::Exception::Error,
        common::Exception::IncorrectAPIUsage, common::GeneralExceptionStatus::StateInvalidCall,
        common::GeneralExceptionStatus::StatusCodeGeneral, common::CONFIG_DATABASE_EMPTY);
  }
  // The package reference is taken before _factoryLock (see the header).
  ConfigPackageClass* package = ConfigPackageClass::initialize();
  QMX_VERIFY_MSG(package != nullptr, "Failed to initialize ConfigPackageClass");

  Guard<Mutex> lock(factoryLock());
  ConfigDatabaseList& list = objectList();
  ConfigDatabaseImpl* found = nullptr;
  for (unsigned i = 0; i < list.size(); ++i) {
    if (list[i]->getName() == name) {
      found = list[i];
      break;
    }
  }
  if (found == nullptr) {
    found = new ConfigDatabaseImpl;
    found->setName(name);
    found->_package = package;
    list.push_back(found);
    if (name.length() == 3 && name.compareIgnoreCase("QMX") == 0) {
      package->setQMX_Database(found);
    }
  }
  ++found->_refCount;
  return found;
}

void ConfigDatabaseImpl::release() {
  Guard<Mutex> lock(factoryLock());
  --_refCount;
  if (_package != nullptr) _package->uninitialize();
  if (_refCount <= 0) delete this;
}

ConfigDatabaseImpl::~ConfigDatabaseImpl() {
  ConfigPackageClass::forgetQMX_Database(this);
  if (!listGone) {
    Guard<Mutex> lock(factoryLock());
    objectList().removeValue(this);
  }
  Guard<NonReentrantMutex> lock(_mutex);
  if (_pConfigTreeRoot != nullptr) _pConfigTreeRoot->destroy();
  _pConfigTreeRoot = nullptr;
}

void ConfigDatabaseImpl::packageShutdownImpl() {
  Guard<Mutex> lock(factoryLock());
  if (listGone) return;
  ConfigDatabaseList& list = objectList();
  while (list.size() != 0) list[0]->release();
}

unsigned ConfigDatabaseImpl::liveCount() {
  Guard<Mutex> lock(factoryLock());
  return listGone ? 0 : objectList().size();
}

void ConfigDatabaseImpl::setName(const QMX_String& name) {
  Guard<NonReentrantMutex> lock(_mutex);
  _name = name;
}

void ConfigDatabaseImpl::atexitCleanup() {
  if (_pConfigTreeRoot != nullptr) _pConfigTreeRoot->destroy();
  _pConfigTreeRoot = nullptr;
}

const ConfigTree* ConfigDatabaseImpl::getConfigTree() const {
  Guard<NonReentrantMutex> lock(_mutex);
  return _pConfigTreeRoot;
}

bool ConfigDatabaseImpl::isEmpty() const {
  Guard<NonReentrantMutex> lock(_mutex);
  return _pConfigTreeRoot == nullptr;
}

bool ConfigDatabaseImpl::merge(const StagingConfigDatabase& staging, const QMX_String& ns) {
  Guard<NonReentrantMutex> lock(_mutex);
  if (staging.isEmpty()) return false;
  const QMX_String& space = ns.empty() ? ConfigPackageClass::getDefaultNamespace() : ns;
  const ConfigTree* source = staging.getConfigTree();
  if (source == nullptr || space.empty()) return false;
  bool createdRoot = false;
  if (_pConfigTreeRoot == nullptr) {
    _pConfigTreeRoot = new ConfigTreeImpl(QMX_String());
    createdRoot = true;
  }
  // A root made for a merge that fails goes again, so a failed first merge
  // leaves the database empty.
  struct DropNewRoot {
    ConfigTreeImpl*& root;
    bool active;
    ~DropNewRoot() {
      if (active) {
        root->destroy();
        root = nullptr;
      }
    }
  } dropper{_pConfigTreeRoot, createdRoot};
  bool merged = _pConfigTreeRoot->mergeTreeWithVerfiy(
      space, static_cast<const ConfigTreeImpl*>(static_cast<const ConfigTree*>(source)));
  if (merged) {
    dropper.active = false;
    const QMX_String& directory = loadedFileDirectory(staging);
    bool known = directory.empty();
    for (unsigned i = 0; !known && i < _fileDirectories.size(); ++i)
      known = _fileDirectories[i] == directory;
    if (!known) _fileDirectories.push_back(directory);
  }
  return merged;
}

QMX_String locateConfiguredFile(const ConfigDatabase& database, const QMX_String& path) {
  return static_cast<const ConfigDatabaseImpl&>(database).locate(path);
}

QMX_String ConfigDatabaseImpl::locate(const QMX_String& path) const {
  if (path.empty() || path.c_str()[0] == '/' || ::access(path.c_str(), F_OK) == 0) return path;
  Guard<NonReentrantMutex> lock(_mutex);
  for (unsigned i = 0; i < _fileDirectories.size(); ++i) {
    QMX_String beside(_fileDirectories[i]);
    if (beside.c_str()[beside.length() - 1] != '/') beside.append("/");
    beside.append(path);
    if (::access(beside.c_str(), F_OK) == 0) return beside;
  }
  return path;
}

}  // namespace config
}  // namespace qmx
