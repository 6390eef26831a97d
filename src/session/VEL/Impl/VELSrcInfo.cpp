/*
 * Keeps the directory data of one service, or of a service group whose data is merged from its
 * _relatedSources. The group methods read the members' fields and their _changedFilters bits, so
 * members have to be brought up to date first and their marks cleared only afterwards. Item group
 * ids are made distinct between services by a two-byte suffix, drawn from a registry that all
 * sources in the process share under a mutex. The rest resets the data to defaults and prints it
 * for diagnosis.
 */
#include "session/VEL/Impl/VELSrcInfo.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <mutex>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace sessionLayer {

const char* const VELSrcInfo::UNKNOWN_SRC = "UNKNOWN";

namespace {

// Suffixes of live service sources. 0 belongs to the groups and is never
// handed out; after 65535 the numbering starts again at 1, skipping the
// suffixes still in use, so two live sources never map an id alike.
struct SuffixRegistry {
  // Guards the three members below, which change together when a suffix is taken or given back.
  std::mutex mutex;
  std::bitset<65536> inUse;
  uint16_t last = 0;
  unsigned live = 0;

  // Searches onward from the last number handed out, so a returned suffix is not used again until
  // the count comes round to it. With last at 7 and 8 in use, the result is 9; with last at 65535
  // the search goes on at 1. The 65535 tries visit each number once.
  uint16_t take() {
    std::lock_guard<std::mutex> g(mutex);
    for (unsigned tries = 0; tries < 65535; ++tries) {
      last = static_cast<uint16_t>(last == 65535 ? 1 : last + 1);
      if (!inUse.test(last)) {
        inUse.set(last);
        ++live;
        return last;
      }
    }
    // Every suffix is held by a live source: share the next one.
    last = static_cast<uint16_t>(last == 65535 ? 1 : last + 1);
    return last;
  }
  void give(uint16_t suffix) {
    if (suffix == 0) return;
    std::lock_guard<std::mutex> g(mutex);
    // Tested first so that giving back a number that is not held can't push live below zero.
    if (inUse.test(suffix)) {
      inUse.reset(suffix);
      --live;
    }
  }
};

SuffixRegistry& suffixes() {
  static SuffixRegistry* r = new SuffixRegistry;  // outlives static entries
  return *r;
}

}  // namespace

// An id that is too long is refused whole, never cut, and leaves this one empty. For n of 0 the
// bytes are not touched, so they may be null.
bool VELSrcInfo_GroupIDInfo::assign(const char* bytes, uint32_t n) {
  if (n > kCapacity) {
    length = 0;
    return false;
  }
  if (n != 0) std::memcpy(data, bytes, n);
  length = n;
  return true;
}

bool VELSrcInfo_GroupIDInfo::operator==(const VELSrcInfo_GroupIDInfo& other) const {
  return this == &other || (length == other.length && std::memcmp(data, other.data, length) == 0);
}

// Taking the remainder before multiplying keeps the sum within 32 bits: at most 8388592 * 256 =
// 2147479552 plus one character. For "AB" it goes 65, then 65 * 256 + 66 = 16706. A negative
// character is added modulo 2^32, which is well defined for unsigned values.
size_t VELSrcInfo::GroupIdHash::operator()(const std::string& s) const {
  uint32_t h = 0;
  for (char c : s) h = (h % 8388593u) * 256u + static_cast<uint32_t>(static_cast<int32_t>(c));
  return h;
}

// Same steps as GroupIdHash, over the counted bytes of an id, which may include zeros. Bytes are
// read as signed whatever the platform's plain char is.
uint32_t VELSrcInfo::strHashFunction(const VELSrcInfo_GroupIDInfo* id) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < id->length; ++i) {
    h = (h % 8388593u) * 256u +
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(id->data[i])));
  }
  return h;
}

// The service list is copied, so the caller keeps its own; null means there is none. Only a single
// service takes a suffix, since a group reports ids already mapped by its members.
VELSrcInfo::VELSrcInfo(unsigned serviceId, const std::vector<std::string>* serviceList,
                       const std::string& name, bool isAGroup, long maxRelatedSrcCount)
    : _mappedServiceName(name),
      _serviceId(serviceId),
      _isAGroup(isAGroup),
      _maxRelatedSrcCount(static_cast<int32_t>(maxRelatedSrcCount)) {
  _srcInfoStruct.infoName = name;
  if (serviceList != nullptr) _groupServiceList.reset(new std::vector<std::string>(*serviceList));
  if (!isAGroup) _groupIdSuffix = suffixes().take();
}

VELSrcInfo::~VELSrcInfo() {
  // Once returned, the number can go to a new source, so mapped ids of this one must not be used
  // beyond its lifetime.
  if (!_isAGroup) suffixes().give(_groupIdSuffix);
}

unsigned VELSrcInfo::liveSuffixCount() {
  SuffixRegistry& r = suffixes();
  std::lock_guard<std::mutex> g(r.mutex);
  return r.live;
}

// Sets the defaults that hold when a service says nothing on a point: out-of-band snapshots are
// supported, consumer status and QoS range are not. _mappedServiceName stays, so the entry can
// still be found by name.
void VELSrcInfo::clearSrcInfoFilter() {
  VELSrcInfoStruct& s = _srcInfoStruct;
  s.infoDictionariesProvided.clear();
  s.infoDictionariesUsed.clear();
  s.infoItemList.clear();
  s.infoName.clear();
  s.infoVendor.clear();
  s.infoCapabilities.clearAll();
  s.infoSupportsOutOfBandSnapshots = 1;
  s.infoAcceptingConsumerStatus = 0;
  s.infoSupportsQosRange = 0;
  s.infoQosArray.clear();
  _vendorList.clear();
}

// Drops the records but keeps _itemGroupMap, so a group id that comes back is mapped to the same
// stored id.
void VELSrcInfo::clearItemGroupInfo() { _itemGroupInfoList.clear(); }

// Leaves _prevServiceState and _prevAcceptingRequests alone, so the values before the change can
// still be read.
void VELSrcInfo::clearState() {
  _srcInfoStruct.stateServiceState = 0;
  _srcInfoStruct.stateAcceptingRequests = 0;
  _srcInfoStruct.stateStatus.streamState = 0;
  _srcInfoStruct.stateStatus.dataState = 0;
  _srcInfoStruct.stateStatus.code = 0;
  _stateText = "Down";
}

void VELSrcInfo::clearLoad() {
  _srcInfoStruct.loadOpenLimit = _srcInfoStruct.loadOpenWindow = _srcInfoStruct.loadLoadFactor = 0;
  _hasOpenLimit = _hasOpenWindow = _hasLoadFactor = false;
}

// Clears the data only. Service id, mapped name, suffix, id map and change marks stay, so the
// entry remains the same source for those who refer to it.
void VELSrcInfo::resetAllFilters() {
  clearSrcInfoFilter();
  clearState();
  clearLoad();
  clearItemGroupInfo();
  _srcInfoStruct.dataType = 0;
  _srcInfoStruct.dataData.clear();
  _srcInfoStruct.linkEncodedData.clear();
}

// Appends the source's suffix to the id in big-endian order and remembers the result. With suffix
// 5 the two bytes "AB" become "AB", 0x00, 0x05, of length 4; a service with suffix 6 gets another
// id from the same "AB". An id without room for two more bytes yields null.
const VELSrcInfo_GroupIDInfo* VELSrcInfo::getMappedItemGroup(
    const VELSrcInfo_GroupIDInfo& groupId) {
  if (groupId.length > kMaxMappableGroupIdLength) return nullptr;
  // Built with its length, so ids that contain zero bytes stay distinct.
  std::string key(groupId.data, groupId.length);
  auto it = _itemGroupMap.find(key);
  if (it != _itemGroupMap.end()) return it->second.get();
  std::unique_ptr<VELSrcInfo_GroupIDInfo> mapped(new VELSrcInfo_GroupIDInfo);
  mapped->assign(groupId.data, groupId.length);
  qmx::support::storeBe16(mapped->data + groupId.length, static_cast<uint16_t>(_groupIdSuffix));
  mapped->length = groupId.length + 2;
  // The object sits on the heap and the map holds only its pointer, so the address returned stays
  // good when later entries make the map grow.
  const VELSrcInfo_GroupIDInfo* out = mapped.get();
  _itemGroupMap.emplace(std::move(key), std::move(mapped));
  return out;
}

// Creates the mapping ahead of use. An id that is null or too long is ignored without notice.
void VELSrcInfo::setItemGroup(const XnlBuffer* groupId) {
  VELSrcInfo_GroupIDInfo id;
  if (groupId == nullptr || !id.assign(groupId->data, groupId->length)) return;
  (void)getMappedItemGroup(id);
}

// Stores one item group record with raw and mapped ids, so that single sources and groups can each
// report their own form. Returns false, with no record added, if the id is empty or either id
// can't be mapped; an empty merged-to id just means no merge.
bool VELSrcInfo::addItemGroupInfo(const VELSrcInfo_GroupIDInfo& groupId,
                                  const VELSrcInfo_GroupIDInfo& mergedToGroupId,
                                  const XnlState* state) {
  if (groupId.length == 0) return false;
  const VELSrcInfo_GroupIDInfo* mapped = getMappedItemGroup(groupId);
  const VELSrcInfo_GroupIDInfo* mappedMerged = nullptr;
  if (mergedToGroupId.length != 0) mappedMerged = getMappedItemGroup(mergedToGroupId);
  if (mapped == nullptr || (mergedToGroupId.length != 0 && mappedMerged == nullptr)) return false;
  std::unique_ptr<VELItemGrpInfo> rec(new VELItemGrpInfo);
  rec->groupId = groupId;
  rec->mappedGroupId = *mapped;
  if (mergedToGroupId.length != 0) {
    rec->mergedToGroupId = mergedToGroupId;
    rec->mappedMergedToGroupId = *mappedMerged;
  }
  if (state != nullptr) {
    rec->hasState = true;
    // The members are copied one by one because the state's text points into the caller's buffer;
    // the text goes into the record's own string.
    rec->state.streamState = state->streamState;
    rec->state.dataState = state->dataState;
    rec->state.code = state->code;
    if (state->text.length != 0 && state->text.data != nullptr)
      rec->stateText.assign(state->text.data, state->text.length);
  }
  // Must follow the assignment above, which can move the string's characters. The pointer survives
  // the push_back below, because only the unique_ptr moves and the record stays where it is.
  rec->state.text = XnlBuffer{static_cast<uint32_t>(rec->stateText.size()),
                              rec->stateText.empty() ? nullptr : &rec->stateText[0]};
  _itemGroupInfoList.push_back(std::move(rec));
  return true;
}

// A group is up, and accepts requests, as soon as one member does: states 0 and 1 combine to 1.
// The text names only members whose state changed, for example "A (Up), B (Down)", and is empty if
// none did. With several changed members, the connection of the last one is kept.
void VELSrcInfo::updateSourceStateOnSrcGroup() {
  _stateText.clear();
  uint32_t s = 0, a = 0;
  int counted = 0;
  for (VELSrcInfo* m : _relatedSources) {
    s |= m->_srcInfoStruct.stateServiceState;
    a |= m->_srcInfoStruct.stateAcceptingRequests;
    if (m->_changedFilters & 0x02) {
      _srcConnectionPtr = m->_srcConnectionPtr;
      if (!_stateText.empty()) _stateText += ", ";
      _stateText += m->_mappedServiceName;
      _stateText += m->_srcInfoStruct.stateServiceState == 1 ? " (Up)" : " (Down)";
      ++counted;
    }
  }
  if (counted != 0) _changedFilters |= 0x02;
  // Saved before it is overwritten, so old and new state can be compared afterwards.
  _prevServiceState = _srcInfoStruct.stateServiceState;
  _srcInfoStruct.stateServiceState = s;
  _srcInfoStruct.stateStatus.streamState = LYNX_STREAM_OPEN;
  // The stream stays open even with all members down; only the data state turns suspect. A group
  // without members ends up here too, as s is then 0.
  _srcInfoStruct.stateStatus.dataState = s != 0 ? LYNX_DATA_OK : LYNX_DATA_SUSPECT;
  _prevAcceptingRequests = _srcInfoStruct.stateAcceptingRequests;
  _srcInfoStruct.stateAcceptingRequests = a;
}

// Rebuilds the group's info as the union of the members that accept requests. Duplicates are left
// out, and entries keep the order in which the members first bring them.
void VELSrcInfo::updateSourceInfoOnSrcGroup() {
  VELSrcInfoStruct& g = _srcInfoStruct;
  bool reset = false;
  int counted = 0;
  for (VELSrcInfo* m : _relatedSources) {
    const VELSrcInfoStruct& ms = m->_srcInfoStruct;
    if (ms.stateAcceptingRequests == 0) continue;
    // Old data is wiped only when the first accepting member is found. If no member accepts
    // requests, the group keeps what it last had.
    if (!reset) {
      reset = true;
      g.infoDictionariesProvided.clear();
      g.infoDictionariesUsed.clear();
      g.infoItemList.clear();
      g.infoVendor.clear();
      g.infoQosArray.clear();
      _vendorList.clear();
      g.infoCapabilities.clearAll();
      g.infoSupportsOutOfBandSnapshots = 1;
      g.infoAcceptingConsumerStatus = 0;
      g.infoSupportsQosRange = 0;
      g.infoName = _mappedServiceName;
    }
    // Reached by accepting members only, so a change in one that was skipped does not mark the
    // group as changed.
    if (m->_changedFilters & 0x01) ++counted;
    _srcConnectionPtr = m->_srcConnectionPtr;
    if (!ms.infoVendor.empty() && !findString(_vendorList, ms.infoVendor))
      _vendorList.push_back(ms.infoVendor);
    // Capability bits are numbered from 1, hence the inclusive upper bound.
    for (uint32_t b = 1; b <= ms.infoCapabilities.size(); ++b) {
      if (ms.infoCapabilities.bit(b)) g.infoCapabilities.set(b);
    }
    for (const std::string& d : ms.infoDictionariesProvided) {
      if (!findString(g.infoDictionariesProvided, d)) g.infoDictionariesProvided.push_back(d);
    }
    for (const std::string& d : ms.infoDictionariesUsed) {
      if (!findString(g.infoDictionariesUsed, d)) g.infoDictionariesUsed.push_back(d);
    }
    for (const XnlQos& q : ms.infoQosArray) {
      if (!findQos(g.infoQosArray, &q)) g.infoQosArray.push_back(q);
    }
  }
  if (counted != 0) _changedFilters |= 0x01;
  // Rebuilt on every call from _vendorList: "A" and "B" give "A,B". If no member accepted
  // requests, that list is the old one and the text comes out the same.
  g.infoVendor.clear();
  for (size_t i = 0; i < _vendorList.size(); ++i) {
    if (i != 0) g.infoVendor += ",";
    g.infoVendor += _vendorList[i];
  }
}

bool VELSrcInfo::sameQos(const XnlQos& a, const XnlQos& b) {
  return a.timeliness == b.timeliness && a.rate == b.rate && a.timeInfo == b.timeInfo &&
         a.rateInfo == b.rateInfo;
}

// The pointer is dereferenced for each entry, so it may be null only if the list is empty.
bool VELSrcInfo::findQos(const std::vector<XnlQos>& list, const XnlQos* qos) {
  for (const XnlQos& q : list) {
    if (sameQos(q, *qos)) return true;
  }
  return false;
}

// Compares exactly, case included: "Abc" and "ABC" count as two entries.
bool VELSrcInfo::findString(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string VELSrcInfo::streamStateToString(unsigned char v) {
  // The value is the index, so the order of the texts must follow the numeric order of the
  // constants.
  static const char* const kTexts[] = {"LYNX_STREAM_UNSPECIFIED",   "LYNX_STREAM_OPEN",
                                       "LYNX_STREAM_NON_STREAMING", "LYNX_STREAM_CLOSED_RECOVER",
                                       "LYNX_STREAM_CLOSED",        "LYNX_STREAM_REDIRECTED"};
  // The bound must grow with the table. 255 is told apart as a state not yet set.
  if (v <= 5) return kTexts[v];
  return v == 255 ? "uninitialized" : "ERROR";
}

std::string VELSrcInfo::dataStateToString(unsigned char v) {
  static const char* const kTexts[] = {"LYNX_DATA_UNSPECIFIED", "LYNX_DATA_OK",
                                       "LYNX_DATA_SUSPECT"};
  if (v <= 2) return kTexts[v];
  return v == 255 ? "uninitialized" : "ERROR";
}

std::string VELSrcInfo::actionToString(unsigned char v) {
  static const char* const kTexts[] = {"ERROR", "LYNX_MAP_A_UPDATE_ENTRY", "LYNX_MAP_A_ADD_ENTRY",
                                       "LYNX_MAP_A_DELETE_ENTRY"};
  // Here 0 is no valid action and gives "ERROR", as do values above 3.
  return v <= 3 ? kTexts[v] : "ERROR";
}

namespace {

// These fields are wider than a flag, so a value other than 0 or 1 is shown as "Error" and not
// taken for true.
const char* upDown(uint32_t v) { return v == 0 ? "Down" : v == 1 ? "Up" : "Error"; }
const char* yesNo(uint32_t v) { return v == 0 ? "No" : v == 1 ? "Yes" : "Error"; }
const char* tf(bool v) { return v ? "true" : "false"; }

}  // namespace

// Prints without changing anything. Related sources are listed by name only, so a group's dump
// does not descend into its members.
void VELSrcInfo::dumpSrcInfo(FILE* out) const {
  const VELSrcInfoStruct& s = _srcInfoStruct;
  std::fprintf(out, "    SrcInfo :\n");
  std::fprintf(out, "        _srcInfoStruct.infoName = %s\n", s.infoName.c_str());
  std::fprintf(out, "        _mappedServiceName = %s\n", _mappedServiceName.c_str());
  std::fprintf(out, "        _srcInfoStruct.stateStatus.streamState = %s\n",
               streamStateToString(s.stateStatus.streamState).c_str());
  std::fprintf(out, "        _srcInfoStruct.stateStatus.dataState = %s\n",
               dataStateToString(s.stateStatus.dataState).c_str());
  std::fprintf(out, "        _srcInfoStruct.stateStatus.code = %s\n", "Not yet Impl'd");
  std::fprintf(out, "        _srcInfoStruct.stateStatus.text = %s\n", _stateText.c_str());
  std::fprintf(out, "        _srcInfoStruct.stateServiceState = %s\n", upDown(s.stateServiceState));
  std::fprintf(out, "        _prevServiceState = %s\n", upDown(_prevServiceState));
  std::fprintf(out, "        _srcInfoStruct.stateAcceptingRequests = %s\n",
               yesNo(s.stateAcceptingRequests));
  std::fprintf(out, "        _prevAcceptingRequests = %s\n", yesNo(_prevAcceptingRequests));
  std::fprintf(out, "        _mapEntryAction = %s\n", actionToString(_mapEntryAction).c_str());
  std::fprintf(out, "        _isAGroup = %s\n", tf(_isAGroup));
  std::fprintf(out, "        _timelinessConfigured = %s\n", tf(_timelinessConfigured));
  std::fprintf(out, "        _rateConfigured = %s\n", tf(_rateConfigured));
  std::fprintf(out, "        _configuredQos rate: %d    _configuredQos timeliness: %d\n",
               _configuredQos.rate, _configuredQos.timeliness);
  std::fprintf(out, "        _srcInfoStruct.infoQosArray:\n");
  for (const XnlQos& q : s.infoQosArray)
    std::fprintf(out, "            rate = %d timeliness = %d\n", q.rate, q.timeliness);
  std::fprintf(out, "        _srcInfoStruct.infoCapabilities:\n");
  for (uint32_t b = 1; b <= s.infoCapabilities.size(); ++b) {
    if (s.infoCapabilities.bit(b)) std::fprintf(out, "            %d\n", static_cast<int>(b));
  }
  std::fprintf(out, "        _srcInfoStruct.infoDictionariesUsed:\n");
  for (const std::string& d : s.infoDictionariesUsed)
    std::fprintf(out, "            %s\n", d.c_str());
  std::fprintf(out, "        _srcInfoStruct.infoDictionariesProvided:\n");
  for (const std::string& d : s.infoDictionariesProvided)
    std::fprintf(out, "            %s\n", d.c_str());
  std::fprintf(out, "        _relatedSources:\n");
  for (const VELSrcInfo* m : _relatedSources)
    std::fprintf(out, "            %s\n", m->_mappedServiceName.c_str());
  std::fprintf(out, "        _itemGroupInfoList:\n");
  for (size_t i = 0; i < _itemGroupInfoList.size(); ++i)
    std::fprintf(out, "            not yet impl'd \n");
  std::fprintf(out, "        _srcConnectionPtr = %p\n",
               static_cast<const void*>(_srcConnectionPtr));
  std::fprintf(out, "        _maxRelatedSrcCount = %d\n", _maxRelatedSrcCount);
  std::fprintf(out, "        _itemGroupMap = not yet impl'd\n");
  std::fprintf(out, "        _groupIdSuffix = %d\n", _groupIdSuffix);
  SuffixRegistry& r = suffixes();
  unsigned last;
  {
    // The counter is shared with other sources, so it is copied under the lock, which is released
    // before the printing goes on.
    std::lock_guard<std::mutex> g(r.mutex);
    last = r.last;
  }
  std::fprintf(out, "        _groupIdSuffixCounter = %d\n", static_cast<int>(last));
  std::fprintf(out, "        _changedFilters = %s\n", tf(_changedFilters != 0));
}

}  // namespace sessionLayer
}  // namespace qmx
