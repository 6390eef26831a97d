// One entry of the VEL consumer's source directory cache: a service as one
// wire connection announced it (a service source), or a configured service
// group whose directory data is rebuilt from its member sources.
//
// The entry holds the decoded values of the six directory filters (info,
// state, group, load, data, link), the map entry action and the filters
// changed since the last fan-out, and the item groups the service announced.
// Item group ids are chosen by each provider independently, so every entry
// maps each id it announces to one of its own: the id followed by the
// entry's two-byte suffix. Suffixes of live service sources are unique in
// the process; groups use suffix 0.
//
// Session thread only, except the suffix registry (any thread).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Util/Struct/KVTBitmap.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class Connection;

// An item group id as a value: up to 256 bytes, no terminator.
struct VELSrcInfo_GroupIDInfo {
  static constexpr uint32_t kCapacity = 256;
  uint32_t length = 0;
  char data[kCapacity];

  // False (and the id left empty) when `n` is above the capacity.
  bool assign(const char* bytes, uint32_t n);
  bool operator==(const VELSrcInfo_GroupIDInfo& other) const;
  std::string str() const { return std::string(data, length); }
};

// One item group change a service announced (one group filter entry).
struct VELItemGrpInfo {
  VELSrcInfo_GroupIDInfo groupId;
  VELSrcInfo_GroupIDInfo mappedGroupId;
  VELSrcInfo_GroupIDInfo mergedToGroupId;        // length 0 when absent
  VELSrcInfo_GroupIDInfo mappedMergedToGroupId;  // length 0 when absent
  XnlState state{};                              // text points into stateText
  std::string stateText;
  bool hasState = false;
};

struct VELSrcInfoStruct {
  uint32_t stateServiceState = 0;
  uint32_t stateAcceptingRequests = 0;
  XnlState stateStatus{};  // text: see VELSrcInfo::_stateText
  std::string infoName;
  std::string infoVendor;
  uint32_t infoIsSource = 0;
  std::string infoItemList;
  std::vector<std::string> infoDictionariesProvided;
  std::vector<std::string> infoDictionariesUsed;
  uint32_t infoSupportsQosRange = 0;
  std::vector<XnlQos> infoQosArray;
  uint32_t infoSupportsOutOfBandSnapshots = 1;
  uint32_t infoAcceptingConsumerStatus = 0;
  ::KVTBitmap infoCapabilities{32};
  uint32_t loadOpenLimit = 0;
  uint32_t loadOpenWindow = 0;
  uint32_t loadLoadFactor = 0;
  uint32_t dataType = 0;
  std::string dataData;
  std::string linkEncodedData;
};

class VELSrcInfo {
 public:
  static constexpr uint16_t UNKNOWN_ID = 0xFFFF;
  static const char* const UNKNOWN_SRC;  // "UNKNOWN"
  // A mapped id is two bytes longer: longer ids cannot be mapped.
  static constexpr uint32_t kMaxMappableGroupIdLength = VELSrcInfo_GroupIDInfo::kCapacity - 2;

  // A service source (isAGroup false) takes the next free suffix; a group
  // keeps suffix 0 and a copy of its configured service list.
  VELSrcInfo(unsigned serviceId, const std::vector<std::string>* serviceList,
             const std::string& name, bool isAGroup, long maxRelatedSrcCount);
  ~VELSrcInfo();
  VELSrcInfo(const VELSrcInfo&) = delete;
  VELSrcInfo& operator=(const VELSrcInfo&) = delete;

  // The info filter back to its defaults (infoIsSource is kept).
  void clearSrcInfoFilter();
  void clearItemGroupInfo();
  // The state back to down: states and code 0, text "Down".
  void clearState();
  void clearLoad();
  // Every filter as its set action with no element leaves it.
  void resetAllFilters();

  // Records one group filter entry; false (nothing recorded) for an empty
  // id, and for ids too long to map.
  bool addItemGroupInfo(const VELSrcInfo_GroupIDInfo& groupId,
                        const VELSrcInfo_GroupIDInfo& mergedToGroupId, const XnlState* state);
  // The entry's own id for `groupId`, made on first use and kept for the
  // entry's life; null for an id longer than kMaxMappableGroupIdLength.
  const VELSrcInfo_GroupIDInfo* getMappedItemGroup(const VELSrcInfo_GroupIDInfo& groupId);
  void setItemGroup(const XnlBuffer* groupId);

  void updateSourceStateOnSrcGroup();
  void updateSourceInfoOnSrcGroup();

  static bool findQos(const std::vector<XnlQos>& list, const XnlQos* qos);
  static bool findString(const std::vector<std::string>& list, const std::string& s);
  static bool sameQos(const XnlQos& a, const XnlQos& b);
  static uint32_t strHashFunction(const VELSrcInfo_GroupIDInfo* id);

  void dumpSrcInfo(FILE* out = stdout) const;
  static std::string actionToString(unsigned char v);
  static std::string dataStateToString(unsigned char v);
  static std::string streamStateToString(unsigned char v);

  // stateStatus with its text pointing at _stateText.
  XnlState status() const {
    XnlState s = _srcInfoStruct.stateStatus;
    s.text =
        XnlBuffer{static_cast<uint32_t>(_stateText.size()), const_cast<char*>(_stateText.data())};
    return s;
  }

  VELSrcInfoStruct _srcInfoStruct;
  std::string _mappedServiceName;
  uint32_t _serviceId;
  std::string _stateText = "Down";
  uint32_t _prevServiceState = 0;
  uint32_t _prevAcceptingRequests = 0;
  uint8_t _mapEntryAction = 2;
  uint32_t _changedFilters = 0;
  bool _timelinessConfigured = false;
  bool _rateConfigured = false;
  XnlQos _configuredQos{};
  bool _isAGroup;
  std::vector<VELSrcInfo*> _relatedSources;  // not owned
  std::unique_ptr<std::vector<std::string>> _groupServiceList;
  std::vector<std::string> _vendorList;
  const Connection* _srcConnectionPtr = nullptr;
  int32_t _maxRelatedSrcCount;
  std::vector<std::unique_ptr<VELItemGrpInfo>> _itemGroupInfoList;
  uint16_t _groupIdSuffix = 0;
  bool _hasOpenWindow = false;
  bool _hasOpenLimit = false;
  bool _hasLoadFactor = false;

  // Suffixes of live service sources, for tests: the number in use.
  static unsigned liveSuffixCount();

 private:
  struct GroupIdHash {
    size_t operator()(const std::string& s) const;
  };
  std::unordered_map<std::string, std::unique_ptr<VELSrcInfo_GroupIDInfo>, GroupIdHash>
      _itemGroupMap;
};

}  // namespace sessionLayer
}  // namespace qmx
