// The VEL consumer's source directory cache: one entry per service per
// connection, as the services arrive in directory refreshes and updates, and
// one entry per configured service group (ids from 0x8001 in configuration
// order), merged from the services its "ServiceList" names. Services are
// known to applications by their configured alias ("Services\<alias>"
// "feedName") on connections whose "ServiceList" names the alias, else by
// their own name.
//
// Directory payloads are peer bytes: cacheSrcInfo checks a whole message
// (every map entry, filter list, element list and array it will read)
// before it changes anything, so a message that does not decode is logged
// and dropped and the cache stays as it was.
//
// The table also encodes the cache into directory payloads for the
// application (VELSrcTableEncode.cpp), into one buffer it owns: 6144 bytes
// at first, doubled whenever it is too small, never shrunk. A payload points
// into it and is valid until the next encoding.
//
// Session thread only; no lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "session/VEL/Impl/VELSrcInfo.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace config {
class ConfigTree;
}
namespace sessionLayer {

class Connection;
class SessionLayerPackageClass;
class VELItemEventImplMsg;
class VELReqMsg;

using VELSrcInfoList = std::list<VELSrcInfo*>;

class VELSrcTable {
 public:
  static const char* const CONFIG_SG_REL_PATH;       // "ServiceGroups"
  static const char* const CONFIG_SVCS_REL_PATH;     // "Services"
  static const char* const CONFIG_SESSION_REL_PATH;  // "Sessions"
  static constexpr uint32_t kInitialEncodeBufferSize = 6144;

  // `groupList` is the session's service group list (never null in use; null
  // counts as empty). Reads the configuration at once.
  VELSrcTable(const common::QMX_Vector<common::QMX_String>* groupList,
              const common::QMX_String& sessionName);
  ~VELSrcTable();
  VELSrcTable(const VELSrcTable&) = delete;
  VELSrcTable& operator=(const VELSrcTable&) = delete;

  void reinitializeSessionLayerPackage();
  // Reads the groups once; again only after cleanup(nullptr). A group
  // whose configuration tree is missing stops the reading and takes back
  // the groups this call made, so the next call starts clean.
  void initialize(const common::QMX_Vector<common::QMX_String>* groupList,
                  const common::QMX_String& sessionName);
  void assignGroupIdsForMultipleServiceGroups();

  // One directory refresh or update from the message's connection; false
  // when refused (nothing changed), true when applied.
  bool cacheSrcInfo(const VELItemEventImplMsg& msg);
  // The same over a decoded wire message and its connection.
  bool cacheSrcInfo(const XnlMsg& wire, const Connection* connection);

  void aggregateAndCacheSrcGroup(bool markAll);
  void checkAndSetIfRelatedToGroup(VELSrcInfo* src);
  VELSrcInfo* createSrcInfo(unsigned short serviceId);
  static void updateQosInfo(VELSrcInfo* src);
  void handleDirStreamClosed(const Connection* connection);
  void handleConnectionDown(const Connection* connection, const char* text);
  // Removes a connection's sources (and their group memberships), or with
  // null every entry.
  void cleanup(const Connection* connection);
  void resetChangedFilters();

  VELSrcInfo* getSrcInfo(unsigned short serviceId, const Connection* connection) const;
  VELSrcInfo* getSrcInfoByServiceAliasName(const char* name) const;
  VELSrcInfo* getSourceInfoByServiceName(const std::string& name) const;
  VELSrcInfo* getSourceInfoByConnAndServiceName(const Connection* connection,
                                                const std::string& name) const;
  bool srcInfoWithAliasServiceNameExists(const std::string& name) const;
  static bool connectionHasServiceAliasInServiceList(const Connection* connection,
                                                     const std::string& alias);

  void getServiceAliasNamesFromConfig(std::vector<std::string>* out) const;
  void setServiceAliasName(const Connection* connection, const std::string& serviceName,
                           VELSrcInfo& src);
  void setServiceAliasNameInt(const Connection* connection, const std::string& serviceName,
                              const std::string& alias);
  void checkDupServiceName(VELSrcInfo* src);
  void dumpSrcTable(FILE* out = stdout) const;
  static uint32_t strHashFunction(const std::string& s);

  // --- Directory decoding (VELSrcTableDecode.cpp) ---
  void parseSourceRelatedFilterItems(VELSrcInfo* src, const XnlBuffer& payload,
                                     const XnlDecIterator& mapIter);
  unsigned parseSourceInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                     const XnlDecIterator& iter);
  unsigned parseSourceStateFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                      const XnlDecIterator& iter);
  unsigned parseGroupInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                    const XnlDecIterator& iter);
  unsigned parseLoadInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                   const XnlDecIterator& iter);
  unsigned parseDataInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                   const XnlDecIterator& iter);
  unsigned parseLinkInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                   const XnlDecIterator& iter);
  // True when the directory payload's map and every map entry with its key
  // decode, and no service id is 0. `why` gets the reason otherwise.
  static bool checkDirectoryPayload(const XnlBuffer& payload, uint8_t major, uint8_t minor,
                                    std::string* why);
  // True when one service's filter list, its filter items and the element
  // lists the decoders read decode to their ends (the element values are
  // not looked at). `why` gets the reason otherwise.
  static bool checkServicePayload(const XnlBuffer& payload, const XnlDecIterator& version,
                                  std::string* why);
  // Logs that an element of `src`'s `filter` filter whose value does not
  // decode as `expected` is skipped.
  void logSkippedElement(const VELSrcInfo* src, const char* filter, const XnlElementEntry& e,
                         const char* expected) const;

  // --- Directory encoding (VELSrcTableEncode.cpp) ---
  // The payload of a refresh or update for `req` (its key's filter mask and
  // requested service), or of an empty map. True: payload is the map in the
  // table's buffer; false: nothing to send.
  bool generateAndEncodeServiceDirectory(XnlBuffer& payload, const VELReqMsg& req,
                                         unsigned char msgClass, bool emptyDirectory);
  // The same with the request's parts given apart.
  bool generateAndEncodeServiceDirectory(XnlBuffer& payload, uint32_t filterMask,
                                         const std::string& serviceName, uint16_t serviceId,
                                         uint8_t major, uint8_t minor, unsigned char msgClass,
                                         bool emptyDirectory);
  bool encodeOneService(XnlEncIterator& mapIter, const VELSrcInfo* src, unsigned filterMask,
                        unsigned char msgClass);
  char* encodeBuffer() const { return _encodeBuffer.get(); }

  // --- Directory messages re-keyed (VELSrcTableRekey.cpp) ---
  // `wire`, a directory keyed by the service ids of `connection`'s cached
  // sources, re-encoded into `scratch` (grown as needed) keyed by the names
  // applications know them by, and decoded into `out`, which points into
  // `scratch`. Entries whose id has no cached source are left out. False
  // (out untouched) without a map or when the message does not decode.
  bool rekeyDirectoryByServiceName(const XnlMsg& wire, const Connection* connection,
                                   std::vector<char>& scratch, XnlMsg& out) const;
  enum ConsumerStatusResult { CS_FORWARDED, CS_NONE_ACCEPTED, CS_NOT_A_MAP, CS_BAD_KEY_TYPE };
  // A "ConsumerStatus" generic message whose map is keyed by service name:
  // for each entry naming a cached source that accepts consumer status,
  // `send` gets the source and a copy of `wire` whose payload is a one-entry
  // map keyed by the source's id (four bytes), valid during the call only;
  // `send` answers whether it sent it. `value` gets the data format or key
  // type of a refused message.
  ConsumerStatusResult splitConsumerStatus(
      const XnlMsg& wire, std::vector<char>& scratch,
      const std::function<bool(const VELSrcInfo&, const XnlMsg&)>& send, int* value) const;
  uint32_t encodeBufferSize() const { return _encodeBufferSize; }

  VELSrcInfoList& srcInfoList() { return _srcInfoList; }
  const VELSrcInfoList& srcInfoList() const { return _srcInfoList; }
  bool isInitialized() const { return _isSrcTableInitialized; }
  uint16_t lastGroupId() const { return _nexGroupId; }
  const std::map<std::string, uint16_t>& groupIds() const { return _svcGroupToIdMap; }

  void log(int severity, const std::string& text) const;
  void logInitializationError(const std::string& text) const { log(3, text); }

 private:
  const config::ConfigTree* namespaceTree(const char* relPath) const;
  void growEncodeBuffer(XnlEncIterator& mapIter, XnlBuffer& payload);
  int encodeFilters(XnlEncIterator& listIter, const VELSrcInfo* src, unsigned filterMask,
                    unsigned char msgClass);
  bool applyEntry(const XnlMapEntry& entry, const XnlDecIterator& mapIter,
                  const Connection* connection, bool refresh);

  std::unique_ptr<char[]> _encodeBuffer;
  uint32_t _encodeBufferSize = kInitialEncodeBufferSize;
  bool _first = false;
  bool _isSrcTableInitialized = false;
  VELSrcInfoList _srcInfoList;
  SessionLayerPackageClass* _pPackage = nullptr;
  std::string _sessionName;
  std::map<std::string, std::vector<uint16_t>> _svcNameToSvcGroupIdList;
  std::map<std::string, uint16_t> _svcGroupToIdMap;
  uint16_t _nexGroupId = 0x8000;
  // The encoder's current buffer descriptor, moved by growEncodeBuffer.
  XnlBuffer* _pPayload = nullptr;
};

}  // namespace sessionLayer
}  // namespace qmx
