/*
 * Keeps the cached directory in one list, announced services and configured groups side by side,
 * and turns directory messages into changes to it. A message is checked as a whole, then applied
 * entry by entry: each entry finds or creates its source, takes over the payload and links the
 * source to the groups that list its mapped name. Groups are then recomputed from their linked
 * sources, as they also are when a directory stream closes or a connection drops. Changes are left
 * as bits in _changedFilters for a fan-out to read, so resetChangedFilters belongs after that
 * fan-out. The list owns its entries, while groups hold plain pointers to their sources, so a
 * source has to be unlinked before it is deleted.
 */
#include "session/VEL/Impl/VELSrcTable.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "common/Context/Context.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigNode.h"
#include "connections/VEL/Connections/VEL_Cons_Connection.h"
#include "connections/VEL/EventsAndMessages/VELItemEventImplMsg.h"
#include "events/Component/Component.h"
#include "session/Session/Impl/SessionLayerPackageClass.h"

namespace qmx {
namespace sessionLayer {

// These paths are relative: namespaceTree puts the default namespace and a backslash in front,
// giving "<namespace>\Services" for example.
const char* const VELSrcTable::CONFIG_SG_REL_PATH = "ServiceGroups";
const char* const VELSrcTable::CONFIG_SVCS_REL_PATH = "Services";
const char* const VELSrcTable::CONFIG_SESSION_REL_PATH = "Sessions";

namespace {

// A null connection gives an empty name, so a log text can be built for an entry without one.
std::string connectionName(const Connection* c) {
  return c != nullptr ? c->getComponentName().getName().c_str() : "";
}

// A null list and an empty one give the same result; a caller that must tell them apart tests the
// pointer first.
std::vector<std::string> toStrings(const common::QMX_Vector<common::QMX_String>* list) {
  std::vector<std::string> out;
  if (list != nullptr) {
    for (unsigned i = 0; i < list->size(); ++i) out.push_back((*list)[i].c_str());
  }
  return out;
}

}  // namespace

VELSrcTable::VELSrcTable(const common::QMX_Vector<common::QMX_String>* groupList,
                         const common::QMX_String& sessionName)
    : _encodeBuffer(new char[kInitialEncodeBufferSize]), _sessionName(sessionName.c_str()) {
  // Construction succeeds even if a group's configuration is missing; the table then stays marked
  // uninitialized and initialize can be called again.
  initialize(groupList, sessionName);
}

// Entries are deleted while the package is still held. The package is released only if this table
// obtained it, which is what _first records.
VELSrcTable::~VELSrcTable() {
  cleanup(nullptr);
  if (_first && _pPackage != nullptr) _pPackage->uninitialize();
}

// Without a package there is nowhere to write, and the text is dropped.
void VELSrcTable::log(int severity, const std::string& text) const {
  if (_pPackage != nullptr) _pPackage->logText(severity, text.c_str());
}

// Takes the package at most once, matching the single uninitialize in the destructor. A null
// result leaves _first false, so the next call tries again.
void VELSrcTable::reinitializeSessionLayerPackage() {
  if (_first) return;
  _pPackage = SessionLayerPackageClass::initialize();
  _first = _pPackage != nullptr;
}

// Null when the package, its database or the root is absent. forEachChild accepts that null and
// visits nothing, so its callers need no check of their own.
const config::ConfigTree* VELSrcTable::namespaceTree(const char* relPath) const {
  if (_pPackage == nullptr || _pPackage->getConfigDatabase() == nullptr) return nullptr;
  const config::ConfigTree* root = _pPackage->getConfigDatabase()->getConfigTree();
  if (root == nullptr) return nullptr;
  std::string path = std::string(common::Context::getDefaultNamespace().c_str()) + "\\" + relPath;
  return root->getChildAsTree(common::QMX_String(path.c_str()), nullptr);
}

namespace {

// Children of `tree` in its order, with their node names.
template <typename F>
void forEachChild(const config::ConfigTree* tree, F f) {
  if (tree == nullptr) return;
  config::ConfigNodeIterator* it = tree->createIterator();
  if (it == nullptr) return;
  for (it->start(); !it->off(); it->forth()) {
    if (it->value() != nullptr) f(*it->value());
  }
  // The iterator is released through its own destroy, not by delete.
  it->destroy();
}

}  // namespace

// Numbers every configured group in tree order, whether or not this session uses it. The counter
// moves before it is used, so the first group gets the starting value plus one. The limit is
// tested once per call, not per group: when the counter is already past 0x8000 the ids handed out
// earlier are kept.
void VELSrcTable::assignGroupIdsForMultipleServiceGroups() {
  if (_nexGroupId > 0x8000) return;
  forEachChild(namespaceTree(CONFIG_SG_REL_PATH), [&](const config::ConfigNode& n) {
    ++_nexGroupId;
    _svcGroupToIdMap[n.getNodename().c_str()] = _nexGroupId;
  });
}

void VELSrcTable::initialize(const common::QMX_Vector<common::QMX_String>* groupList,
                             const common::QMX_String& sessionName) {
  // Comes first because every configuration lookup below reads the database through the package.
  reinitializeSessionLayerPackage();
  if (_isSrcTableInitialized) return;
  _sessionName = sessionName.c_str();
  assignGroupIdsForMultipleServiceGroups();

  // The session's own "ServiceGroupList" (the last matching session wins).
  std::vector<std::string> sessionGroups;
  forEachChild(namespaceTree(CONFIG_SESSION_REL_PATH), [&](const config::ConfigNode& n) {
    // The type test is what makes the cast below valid: a plain value node that happens to carry
    // the session's name is passed over.
    if (_sessionName != n.getNodename().c_str() || n.getType() != config::treeNode) return;
    const auto& tree = static_cast<const config::ConfigTree&>(n);
    std::unique_ptr<const common::QMX_Vector<common::QMX_String>> list(
        tree.getChildAsStringList("ServiceGroupList", "", ","));
    sessionGroups = toStrings(list.get());
  });

  const std::vector<std::string> known = toStrings(groupList);
  std::vector<std::string> taken;
  // Walks backwards because the groups are later pushed to the front of the list: "A,B,C" is taken
  // as C, B, A and ends up in the list as A, B, C. Testing before decrementing lets the unsigned
  // index stop at zero.
  for (size_t i = sessionGroups.size(); i-- > 0;) {
    const std::string& name = sessionGroups[i];
    // Case is ignored in this comparison, but the spelling from the session's list is the one
    // carried on.
    bool found = std::any_of(known.begin(), known.end(), [&](const std::string& k) {
      return strcasecmp(k.c_str(), name.c_str()) == 0;
    });
    if (found) {
      taken.push_back(name);
    } else {
      log(2, "Service group name " + name + " found in Session name" + _sessionName +
                 "'s ServiceGroupList was not found in the ServiceGroups configuration");
    }
  }

  std::vector<VELSrcInfo*> made;
  for (const std::string& name : taken) {
    const config::ConfigTree* tree = nullptr;
    if (_pPackage != nullptr && _pPackage->getConfigDatabase() != nullptr) {
      tree = common::Component::getInstanceConfigTree(
          common::ComponentName(name.c_str()), *_pPackage->getConfigDatabase(), CONFIG_SG_REL_PATH);
    }
    if (tree == nullptr) {
      logInitializationError(std::string("VELSrcTable::initialize Failed. The config Tree for < ") +
                             CONFIG_SG_REL_PATH + "\\" + name +
                             " > was not found in the database.");
      // Take back what this call made: the next call reads every group
      // again and must not find them twice.
      for (VELSrcInfo* g : made) {
        _srcInfoList.remove(g);
        delete g;
      }
      // The table is still marked uninitialized here, so a later call starts over.
      return;
    }
    uint16_t id = VELSrcInfo::UNKNOWN_ID;
    auto idIt = _svcGroupToIdMap.find(name);
    if (idIt != _svcGroupToIdMap.end()) {
      id = idIt->second;
    } else {
      logInitializationError("VELSrcTable::initialize Failed. Invalid group name <" + name + ">");
    }
    std::unique_ptr<const common::QMX_Vector<common::QMX_String>> list(
        tree->getChildAsStringList("ServiceList", "", ","));
    if (!list) {
      logInitializationError(
          "VELSrcTable::initialize Failed. Could not find the Service list Service Group: <" +
          name + ">");
      // Unlike a missing tree, a missing service list costs only this group: the remaining ones
      // are built and the table still becomes initialized.
      continue;
    }
    std::vector<std::string> services = toStrings(list.get());
    // The entry keeps its own copy of the list, so the local vector may go. Its size is the most
    // sources the group is expected to relate to.
    auto* group = new VELSrcInfo(id, &services, name, true, static_cast<long>(services.size()));
    _srcInfoList.push_front(group);
    made.push_back(group);
    for (const std::string& s : services) {
      std::vector<uint16_t>& ids = _svcNameToSvcGroupIdList[s];
      // A service can belong to several groups. The check also covers a retry after a failed call,
      // whose ids are still in this map although its group entries were deleted.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  _isSrcTableInitialized = true;
}

// The new entry belongs to the list and carries the UNKNOWN_SRC name until an alias or service
// name is set. The caller must fill in the connection, since getSrcInfo matches on it as well as
// on the id.
VELSrcInfo* VELSrcTable::createSrcInfo(unsigned short serviceId) {
  auto* src = new VELSrcInfo(serviceId, nullptr, VELSrcInfo::UNKNOWN_SRC, false, 1);
  _srcInfoList.push_front(src);
  return src;
}

bool VELSrcTable::cacheSrcInfo(const VELItemEventImplMsg& msg) {
  const XnlMsg* wire = msg.getEncodedMsg() != nullptr ? msg.getEncodedMsg()->getLynxMsg() : nullptr;
  if (wire == nullptr) return false;
  return cacheSrcInfo(*wire, msg.getConnectionPtr());
}

// False means the message as a whole could not be used. True does not promise that every service
// in it was applied, because applyEntry may pass over one that does not decode.
bool VELSrcTable::cacheSrcInfo(const XnlMsg& wire, const Connection* connection) {
  if (wire.msgBase.dataFormat != LYNX_DF_FMT_MAP) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "VELSrcTable::processServiceDirectoryEvent: received service directory in "
                  "unsupported data format: %d\n",
                  wire.msgBase.dataFormat);
    log(2, text);
    return false;
  }
  std::string why;
  // Done before the first entry is applied, so a message that fails here has changed nothing in
  // the cache.
  if (!checkDirectoryPayload(wire.msgBase.dataBody, wire.msgBase.xnlMajorVer,
                             wire.msgBase.xnlMinorVer, &why)) {
    log(2,
        "VELSrcTable::processServiceDirectoryEvent: received service directory that does not "
        "decode (" +
            why + "); message dropped");
    return false;
  }
  XnlDecIterator it{};
  it.majorVersion = wire.msgBase.xnlMajorVer;
  it.minorVersion = wire.msgBase.xnlMinorVer;
  XnlMap map{};
  if (lynxDecodeMap(&map, &it, &wire.msgBase.dataBody) < 0) return false;
  // An empty map names no service, yet every group is flagged as changed so that the clients
  // selecting it are still notified.
  if (map.count == 0) {
    aggregateAndCacheSrcGroup(true);
    return true;
  }
  const bool refresh = wire.msgBase.mClass == LYNX_MC_REFRESH;
  XnlMapEntry entry{};
  // Any nonzero result ends the loop, the normal end of the map included.
  while (lynxDecodeMapEntry(&entry, &it) == 0) {
    if (!applyEntry(entry, it, connection, refresh)) break;
  }
  // Runs once per message, and also after an early break, so the groups match whatever entries
  // were applied.
  aggregateAndCacheSrcGroup(false);
  return true;
}

// False only for a key that does not decode, which ends the message. A bad payload returns true,
// so the entries after it are still read.
bool VELSrcTable::applyEntry(const XnlMapEntry& entry, const XnlDecIterator& mapIter,
                             const Connection* connection, bool refresh) {
  uint32_t key = 0;
  if (lynxDecodeUInt32(&entry.key, &key) < 0) return false;
  // Only the low 16 bits are used: a key of 0x10005 addresses service 5.
  const auto serviceId = static_cast<uint16_t>(key & 0xFFFF);
  std::string why;
  // The payload of a delete is never read, so it is not checked either.
  if (entry.action != LYNX_MAP_A_DELETE_ENTRY &&
      !checkServicePayload(entry.payload, mapIter, &why)) {
    // Nothing of it can be read whole: the service stays as it was, the
    // other services of the message are applied.
    log(2, "VELSrcTable::processServiceDirectoryEvent: service id " + std::to_string(serviceId) +
               ": " + why + " does not decode; the service is left as it was");
    return true;
  }
  VELSrcInfo* src = getSrcInfo(serviceId, connection);
  if (src == nullptr) {
    src = createSrcInfo(serviceId);
    src->_srcConnectionPtr = connection;
    src->_serviceId = serviceId;
  } else if (entry.action == LYNX_MAP_A_ADD_ENTRY && refresh) {
    // A name already present means an earlier message described this service. That is only logged;
    // the new refresh still replaces the old values.
    if (!src->_srcInfoStruct.infoName.empty()) {
      log(2,
          "VELSrcTable::processServiceDirectoryEvent: received more than one directory refresh "
          "messages\n");
    }
    // An add in a refresh describes the service from scratch. Without the reset, values the new
    // payload leaves out would survive from the previous one. Updates, and adds outside a refresh,
    // are applied on top of what is there.
    src->resetAllFilters();
  }
  src->_mapEntryAction = entry.action;
  // A deleted service stays in the list, marked closed and suspect, so that clients can be told
  // through the normal fan-out and the groups' pointers to it remain valid. Only cleanup removes
  // entries.
  if (entry.action == LYNX_MAP_A_DELETE_ENTRY) {
    VELSrcInfoStruct& s = src->_srcInfoStruct;
    s.infoCapabilities.clearAll();
    s.infoQosArray.clear();
    src->_prevServiceState = s.stateServiceState;
    s.stateServiceState = 0;
    s.stateAcceptingRequests = 0;
    s.stateStatus.streamState = LYNX_STREAM_CLOSED_RECOVER;
    s.stateStatus.dataState = LYNX_DATA_SUSPECT;
    src->_stateText = "src deleted";
    // Bits 1 and 2 are the ones notifyStatusClients tests for info and state, so 3 reports both.
    src->_changedFilters = 3;
    return true;
  }
  // The payload is read first because linking compares the mapped name, and the default QoS is
  // added only if the list is still empty afterwards.
  parseSourceRelatedFilterItems(src, entry.payload, mapIter);
  checkAndSetIfRelatedToGroup(src);
  updateQosInfo(src);
  return true;
}

void VELSrcTable::aggregateAndCacheSrcGroup(bool markAll) {
  for (VELSrcInfo* e : _srcInfoList) {
    if (!e->_isAGroup) continue;
    if (!e->_relatedSources.empty()) {
      // Cleared before the rebuild so that bits from an earlier round are not reported again.
      e->_changedFilters = 0;
      e->updateSourceInfoOnSrcGroup();
      e->updateSourceStateOnSrcGroup();
    }
    // Set last, since the rebuild above starts by clearing the bits. Groups without any linked
    // source are flagged too.
    if (markAll) e->_changedFilters = 3;
  }
}

void VELSrcTable::checkAndSetIfRelatedToGroup(VELSrcInfo* src) {
  for (VELSrcInfo* g : _srcInfoList) {
    if (!g->_isAGroup || !g->_groupServiceList) continue;
    for (const std::string& name : *g->_groupServiceList) {
      if (name != src->_mappedServiceName) continue;
      // This runs for every add or update of a service, so without the check the same source would
      // be linked again each time.
      if (std::find(g->_relatedSources.begin(), g->_relatedSources.end(), src) ==
          g->_relatedSources.end()) {
        g->_relatedSources.push_back(src);
      }
    }
  }
}

// A service that gave no QoS gets a single entry with timeliness 1 and rate 1. Deleted services
// keep an empty list, as applyEntry returns before this step.
void VELSrcTable::updateQosInfo(VELSrcInfo* src) {
  if (!src->_srcInfoStruct.infoQosArray.empty()) return;
  XnlQos q{};
  q.timeliness = 1;
  q.rate = 1;
  src->_srcInfoStruct.infoQosArray.push_back(q);
}

namespace {

// Rebuilds the state alone, because both callers change only state values of the sources.
void rebuildGroupStates(VELSrcInfoList& list) {
  for (VELSrcInfo* g : list) {
    if (g->_isAGroup && !g->_relatedSources.empty()) {
      g->_changedFilters = 0;
      g->updateSourceStateOnSrcGroup();
    }
  }
}

}  // namespace

// The sources stay cached but read as down, with the stream closed and recoverable. The previous
// values are saved before being zeroed.
void VELSrcTable::handleDirStreamClosed(const Connection* connection) {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_isAGroup || e->_srcConnectionPtr != connection) continue;
    VELSrcInfoStruct& s = e->_srcInfoStruct;
    e->_prevServiceState = s.stateServiceState;
    s.stateServiceState = 0;
    e->_prevAcceptingRequests = s.stateAcceptingRequests;
    s.stateAcceptingRequests = 0;
    s.stateStatus.dataState = LYNX_DATA_SUSPECT;
    s.stateStatus.streamState = LYNX_STREAM_CLOSED_RECOVER;
    e->_stateText = "stream closed";
    // Added rather than assigned, so an info change not yet reported is kept.
    e->_changedFilters |= 2;
  }
  rebuildGroupStates(_srcInfoList);
}

// Differs from a closed stream in that the stream state stays open and only the data turns
// suspect. The entry action becomes an update, replacing whatever the last message left there. A
// null text is stored as empty.
void VELSrcTable::handleConnectionDown(const Connection* connection, const char* text) {
  if (_srcInfoList.empty()) return;
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_isAGroup || e->_srcConnectionPtr != connection) continue;
    VELSrcInfoStruct& s = e->_srcInfoStruct;
    e->_prevServiceState = s.stateServiceState;
    s.stateServiceState = 0;
    s.stateAcceptingRequests = 0;
    s.stateStatus.dataState = LYNX_DATA_SUSPECT;
    s.stateStatus.streamState = LYNX_STREAM_OPEN;
    e->_stateText = text != nullptr ? text : "";
    e->_mapEntryAction = LYNX_MAP_A_UPDATE_ENTRY;
    e->_changedFilters |= 2;
  }
  rebuildGroupStates(_srcInfoList);
}

// With null, deletes everything, groups included, and lets initialize build the groups again. With
// a connection, deletes only its sources. No client is told from here, so notifySourcesRemoved has
// to run first, while the entries still exist.
void VELSrcTable::cleanup(const Connection* connection) {
  if (connection == nullptr) {
    for (VELSrcInfo* e : _srcInfoList) delete e;
    _srcInfoList.clear();
    _isSrcTableInitialized = false;
    return;
  }
  const bool wasEmpty = _srcInfoList.empty();
  for (VELSrcInfo* g : _srcInfoList) {
    if (!g->_isAGroup) continue;
    auto& members = g->_relatedSources;
    // Must precede the deletion below: the test reads each member, and a pointer left behind would
    // dangle at the next group rebuild.
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](VELSrcInfo* m) { return m->_srcConnectionPtr == connection; }),
                  members.end());
  }
  for (auto it = _srcInfoList.begin(); it != _srcInfoList.end();) {
    if (!(*it)->_isAGroup && (*it)->_srcConnectionPtr == connection) {
      delete *it;
      it = _srcInfoList.erase(it);
    } else {
      ++it;
    }
  }
  // Concerns a table that held nothing at all on entry, not even groups. One that loses its last
  // source here stays initialized, because wasEmpty was taken before the deletion.
  if (wasEmpty) _isSrcTableInitialized = false;
}

// Call after the fan-out: notifyStatusClients skips a source whose info and state bits are clear,
// so an earlier call would lose the change.
void VELSrcTable::resetChangedFilters() {
  for (VELSrcInfo* e : _srcInfoList) {
    e->_changedFilters = 0;
    e->clearItemGroupInfo();
  }
}

// Two connections may use the same id for different services, so both values must match.
VELSrcInfo* VELSrcTable::getSrcInfo(unsigned short serviceId, const Connection* connection) const {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_serviceId == serviceId && e->_srcConnectionPtr == connection) return e;
  }
  return nullptr;
}

// Entries are pushed to the front, so among equal names the most recently created one is found.
// Groups are searched as well. Null is treated as the empty name.
VELSrcInfo* VELSrcTable::getSrcInfoByServiceAliasName(const char* name) const {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_mappedServiceName == (name != nullptr ? name : "")) return e;
  }
  return nullptr;
}

// Compares the name the service announced, not the mapped one, and takes the first match from any
// connection.
VELSrcInfo* VELSrcTable::getSourceInfoByServiceName(const std::string& name) const {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_srcInfoStruct.infoName == name) return e;
  }
  return nullptr;
}

VELSrcInfo* VELSrcTable::getSourceInfoByConnAndServiceName(const Connection* connection,
                                                           const std::string& name) const {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e->_srcConnectionPtr == connection && e->_srcInfoStruct.infoName == name) return e;
  }
  return nullptr;
}

bool VELSrcTable::srcInfoWithAliasServiceNameExists(const std::string& name) const {
  return getSrcInfoByServiceAliasName(name.c_str()) != nullptr;
}

// False both when the connection has no service list and when the alias is not in it;
// setServiceAliasNameInt tests for the missing list itself.
bool VELSrcTable::connectionHasServiceAliasInServiceList(const Connection* connection,
                                                         const std::string& alias) {
  const common::QMX_Vector<common::QMX_String>* list =
      VEL_Cons_Connection::serviceListOf(connection);
  if (list == nullptr) return false;
  for (unsigned i = 0; i < list->size(); ++i) {
    if (alias == (*list)[i].c_str()) return true;
  }
  return false;
}

// Appends to the vector without clearing it.
void VELSrcTable::getServiceAliasNamesFromConfig(std::vector<std::string>* out) const {
  forEachChild(namespaceTree(CONFIG_SVCS_REL_PATH),
               [&](const config::ConfigNode& n) { out->push_back(n.getNodename().c_str()); });
}

// Maps an announced name to a configured alias: with an alias FOO whose feedName is BAR, service
// BAR can become FOO. The source's infoName must already hold serviceName, because the helper
// finds the source by connection and that name.
void VELSrcTable::setServiceAliasName(const Connection* connection, const std::string& serviceName,
                                      VELSrcInfo& src) {
  if (connection == nullptr) return;
  std::vector<std::string> aliases;
  getServiceAliasNamesFromConfig(&aliases);
  if (aliases.empty()) {
    if (!serviceName.empty()) src._mappedServiceName = serviceName;
    return;
  }
  for (const std::string& alias : aliases) {
    const config::ConfigTree* services = namespaceTree(CONFIG_SVCS_REL_PATH);
    if (services == nullptr) return;
    const config::ConfigTree* node =
        services->getChildAsTree(common::QMX_String(alias.c_str()), nullptr);
    if (node == nullptr) continue;
    std::string feed = node->getChildAsString("feedName", "").c_str();
    // Several aliases may name the same feed. The helper changes only a source whose name is still
    // unknown, so the first one it accepts, in configuration order, wins.
    if (!feed.empty() && feed == serviceName)
      setServiceAliasNameInt(connection, serviceName, alias);
  }
  // No alias was accepted, so the service goes by its announced name.
  if (src._mappedServiceName == VELSrcInfo::UNKNOWN_SRC) src._mappedServiceName = serviceName;
}

void VELSrcTable::setServiceAliasNameInt(const Connection* connection,
                                         const std::string& serviceName, const std::string& alias) {
  VELSrcInfo* src = getSourceInfoByConnAndServiceName(connection, serviceName);
  if (src == nullptr || src->_mappedServiceName != VELSrcInfo::UNKNOWN_SRC) return;
  // An alias is given once across the whole table, whichever connection or group holds it.
  if (srcInfoWithAliasServiceNameExists(alias)) return;
  if (VEL_Cons_Connection::serviceListOf(connection) == nullptr) {
    // Without a service list to choose from, the announced name is used, not the alias.
    src->_mappedServiceName = serviceName;
  } else if (connectionHasServiceAliasInServiceList(connection, alias)) {
    src->_mappedServiceName = alias;
  }
}

// Only warns, and stops at the first clash. Equal names on the same connection are not reported.
void VELSrcTable::checkDupServiceName(VELSrcInfo* src) {
  for (VELSrcInfo* e : _srcInfoList) {
    if (e == src || e->_mappedServiceName != src->_mappedServiceName) continue;
    if (e->_srcConnectionPtr == src->_srcConnectionPtr) continue;
    log(2, "VELSrcTable::checkDupServiceName Source name <" + src->_mappedServiceName +
               "> from Connection <" + connectionName(e->_srcConnectionPtr) +
               "> is same as the one from Connection <" + connectionName(src->_srcConnectionPtr) +
               ">");
    return;
  }
}

uint32_t VELSrcTable::strHashFunction(const std::string& s) {
  uint32_t h = 0;
  for (char c : s) {
    // The remainder keeps the product below 2^32: at most 8388592 * 256 = 2147479552. Bytes from
    // 0x80 up count as negative on every platform and wrap around in the unsigned sum. "AB" gives
    // 65 * 256 + 66 = 16706, and an empty string gives 0.
    h = (h % 8388593u) * 256u +
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  }
  return h;
}

void VELSrcTable::dumpSrcTable(FILE* out) const {
  std::fprintf(out, "VELSrcTable:\n");
  std::fprintf(out, "    _first = %s\n", _first ? "true" : "false");
  std::fprintf(out, "    _isSrcTableInitialized = %s\n", _isSrcTableInitialized ? "true" : "false");
  std::fprintf(out, "    _nexGroupId = %d\n", _nexGroupId);
  std::fprintf(out, "    _svcNameToSvcGroupIdList = \n");
  for (const auto& e : _svcNameToSvcGroupIdList) {
    // Prints the first group id only, even when the service belongs to several groups.
    std::fprintf(out, "        servicename = %s  _groupID = %d\n", e.first.c_str(),
                 e.second.empty() ? 0 : e.second.front());
  }
  std::fprintf(out, "    _svcGroupToIdMap = \n");
  for (const auto& e : _svcGroupToIdMap) {
    std::fprintf(out, "        serviceGroupName = %s  ID = %d\n", e.first.c_str(), e.second);
  }
  std::fprintf(out, "***    _srcInfoList = \n");
  for (const VELSrcInfo* e : _srcInfoList) e->dumpSrcInfo(out);
  std::fprintf(out, "\n");
}

}  // namespace sessionLayer
}  // namespace qmx
