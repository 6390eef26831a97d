// Directory decoding: one service's filter list into its cache entry, and
// the checks that come first. A directory whose map does not decode is
// refused whole (cacheSrcInfo applies nothing of it); a service whose filter
// list or element lists do not decode is left as it was, the others being
// applied; an element whose value does not decode as the value its name
// calls for is skipped, the rest of its service being applied. Each skip is
// logged.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "session/VEL/Impl/VELSrcTable.h"

namespace qmx {
namespace sessionLayer {

namespace {

const char* const kName = "Name";
const char* const kVendor = "Vendor";
const char* const kIsSource = "IsSource";
const char* const kCapabilities = "Capabilities";
const char* const kDictionariesProvided = "DictionariesProvided";
const char* const kDictionariesUsed = "DictionariesUsed";
const char* const kQos = "QoS";
const char* const kSupportsQosRange = "SupportsQoSRange";
const char* const kItemList = "ItemList";
const char* const kSupportsOob = "SupportsOutOfBandSnapshots";
const char* const kAcceptingConsStatus = "AcceptingConsumerStatus";
const char* const kServiceState = "ServiceState";
const char* const kAcceptingRequests = "AcceptingRequests";
const char* const kStatus = "Status";
const char* const kGroup = "Group";
const char* const kMergedToGroup = "MergedToGroup";
const char* const kOpenLimit = "OpenLimit";
const char* const kOpenWindow = "OpenWindow";
const char* const kLoadFactor = "LoadFactor";
const char* const kType = "Type";
const char* const kData = "Data";

// Capability numbers travel as one-byte array items: larger ones are not
// kept (they could not be sent on, and a bit set sized by a peer's number
// would be a peer-sized allocation).
constexpr uint32_t kMaxCapability = 255;

// The element's name has the constant's length and equals it, case aside.
bool whole(const XnlElementEntry& e, const char* name) {
  size_t n = std::strlen(name);
  return e.name.length == n && (n == 0 || strncasecmp(e.name.data, name, n) == 0);
}

// The constant begins with the element's name, case aside (an empty name
// matches every constant).
bool leading(const XnlElementEntry& e, const char* name) {
  size_t n = std::strlen(name);
  return e.name.length <= n &&
         (e.name.length == 0 || strncasecmp(name, e.name.data, e.name.length) == 0);
}

XnlDecIterator iteratorLike(const XnlDecIterator& v) {
  XnlDecIterator it{};
  it.majorVersion = v.majorVersion;
  it.minorVersion = v.minorVersion;
  return it;
}

// Decodes the element list of `payload` and calls f for each element.
// Returns the number of elements decoded; stops at the first element that
// does not decode (the check before applying a service has left out
// services with such lists).
template <typename F>
int forEachElement(const XnlBuffer& payload, const XnlDecIterator& version, F f) {
  XnlDecIterator it = iteratorLike(version);
  XnlElementList list{};
  int rc = lynxDecodeElementList(&list, &it, nullptr, nullptr, &payload);
  if (rc < 0 || rc == LYNX_RET_BLANK_DATA) return 0;
  int n = 0;
  XnlElementEntry e{};
  while (lynxDecodeElement(&e, &it) == 0) {
    ++n;
    f(e);
  }
  return n;
}

// Every item of the array in `value` (none for an empty value), or false
// when the array or one of its items does not decode; `items` then holds
// nothing to apply.
bool arrayItems(const XnlBuffer& value, const XnlDecIterator& version,
                std::vector<XnlBuffer>* items) {
  items->clear();
  XnlDecIterator it = iteratorLike(version);
  XnlArray array{};
  int rc = lynxDecodeArray(&array, &it, &value);
  if (rc == LYNX_RET_BLANK_DATA) return true;
  if (rc < 0) return false;
  XnlBuffer item{};
  for (unsigned i = 0; i < array.count; ++i) {
    if (lynxDecodeArrayItem(&item, &it) != 0) {
      items->clear();
      return false;
    }
    items->push_back(item);
  }
  return true;
}

// The unsigned value of `value` (0 for an empty one); false when it does not
// decode.
bool u32Of(const XnlBuffer& value, uint32_t* out) {
  uint32_t v = 0;
  if (lynxDecodeUInt32(&value, &v) < 0) return false;
  *out = v;
  return true;
}

// The state in `value` (all zero for an empty one); false when it does not
// decode.
bool stateOf(const XnlBuffer& value, XnlState* out) {
  XnlState st{};
  if (lynxDecodeState(&value, &st) < 0) return false;
  *out = st;
  return true;
}

// Every item of the array in `value` decoded by `decode` into `out`, or
// false when the array or one of its items does not decode; the whole array
// decodes before the caller stores anything of it.
template <class T, class Decode>
bool decodedItems(const XnlBuffer& value, const XnlDecIterator& version,
                  std::vector<XnlBuffer>* items, Decode decode, std::vector<T>* out) {
  out->clear();
  if (!arrayItems(value, version, items)) return false;
  for (const XnlBuffer& v : *items) {
    T item{};
    if (!decode(v, &item)) return false;
    out->push_back(item);
  }
  return true;
}

std::string textOf(const XnlBuffer& value) {
  return value.length != 0 && value.data != nullptr ? std::string(value.data, value.length)
                                                    : std::string();
}

}  // namespace

void VELSrcTable::parseSourceRelatedFilterItems(VELSrcInfo* src, const XnlBuffer& payload,
                                                const XnlDecIterator& mapIter) {
  XnlDecIterator it = iteratorLike(mapIter);
  XnlFilterList list{};
  int rc = lynxDecodeFilterList(&list, &it, &payload);
  src->_changedFilters = 0;
  if (rc < 0 || rc == LYNX_RET_BLANK_DATA) return;
  XnlFilterItem item{};
  while (lynxDecodeFilterItem(&item, &it) == 0) {
    const bool update = item.action == LYNX_FILTER_A_UPDATE_ITEM;
    switch (item.id) {
      case 1:
        if (!update) src->clearSrcInfoFilter();
        src->_changedFilters |= parseSourceInfoFilterItem(src, item, it);
        break;
      case 2:
        src->_changedFilters |= parseSourceStateFilterItem(src, item, it);
        if (!(src->_changedFilters & 0x02) && !update) src->clearState();
        break;
      case 3:
        if (!update) src->clearItemGroupInfo();
        src->_changedFilters |= parseGroupInfoFilterItem(src, item, it);
        break;
      case 4:
        if (!update) src->clearLoad();
        src->_changedFilters |= parseLoadInfoFilterItem(src, item, it);
        break;
      case 5:
        if (!update) {
          src->_srcInfoStruct.dataType = 0;
          src->_srcInfoStruct.dataData.clear();
        }
        src->_changedFilters |= parseDataInfoFilterItem(src, item, it);
        break;
      case 6:
        if (!update) src->_srcInfoStruct.linkEncodedData.clear();
        src->_changedFilters |= parseLinkInfoFilterItem(src, item, it);
        break;
      default:
        break;
    }
  }
}

void VELSrcTable::logSkippedElement(const VELSrcInfo* src, const char* filter,
                                    const XnlElementEntry& e, const char* expected) const {
  std::string name = textOf(e.name);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  if (name.size() > 64) name = name.substr(0, 64) + "...";
  log(2, "VELSrcTable::processServiceDirectoryEvent: service id " +
             std::to_string(src->_serviceId) + ": the " + filter + " element <" + name +
             "> does not decode as " + expected + "; the element is skipped");
}

unsigned VELSrcTable::parseSourceInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                                const XnlDecIterator& iter) {
  VELSrcInfoStruct& s = src->_srcInfoStruct;
  std::vector<XnlBuffer> items;
  // Stores an unsigned element's value, or skips the element.
  auto unsignedInto = [&](const XnlElementEntry& e, uint32_t& field) {
    if (!u32Of(e.value, &field)) logSkippedElement(src, "info", e, "an unsigned integer");
  };
  int n = forEachElement(item.payload, iter, [&](const XnlElementEntry& e) {
    if (whole(e, kName)) {
      std::string name = textOf(e.value);
      // A service that gives no name is known by its id.
      if (name.empty()) name = "Source" + std::to_string(src->_serviceId);
      if (!s.infoName.empty() &&
          !(s.infoName.size() >= name.size() &&
            strncasecmp(s.infoName.c_str(), name.c_str(), name.size()) == 0)) {
        log(2, std::string("VELSrcTable::parseSourceInfoFilterItem ") +
                   "The same service id with different service name, and it may cause undefined "
                   "behavior.");
      }
      s.infoName = name;
      if (src->_mappedServiceName == VELSrcInfo::UNKNOWN_SRC)
        setServiceAliasName(src->_srcConnectionPtr, s.infoName, *src);
      checkDupServiceName(src);
    } else if (whole(e, kVendor)) {
      s.infoVendor = textOf(e.value);
    } else if (leading(e, kIsSource)) {
      unsignedInto(e, s.infoIsSource);
    } else if (leading(e, kSupportsQosRange)) {
      unsignedInto(e, s.infoSupportsQosRange);
    } else if (leading(e, kItemList)) {
      s.infoItemList = textOf(e.value);
    } else if (leading(e, kSupportsOob)) {
      unsignedInto(e, s.infoSupportsOutOfBandSnapshots);
    } else if (leading(e, kAcceptingConsStatus)) {
      unsignedInto(e, s.infoAcceptingConsumerStatus);
    } else if (whole(e, kCapabilities)) {
      std::vector<uint32_t> caps;
      if (!decodedItems(e.value, iter, &items, u32Of, &caps)) {
        logSkippedElement(src, "info", e, "an array of unsigned integers");
        return;
      }
      for (uint32_t cap : caps)
        if (cap != 0 && cap <= kMaxCapability) s.infoCapabilities.set(cap);
    } else if (whole(e, kDictionariesProvided) || whole(e, kDictionariesUsed)) {
      std::vector<std::string>& list =
          whole(e, kDictionariesUsed) ? s.infoDictionariesUsed : s.infoDictionariesProvided;
      if (!arrayItems(e.value, iter, &items)) {
        logSkippedElement(src, "info", e, "an array of texts");
        return;
      }
      for (const XnlBuffer& v : items) {
        std::string d = textOf(v);
        if (!VELSrcInfo::findString(list, d)) list.push_back(d);
      }
    } else if (whole(e, kQos)) {
      std::vector<XnlQos> qos;
      auto qosOf = [](const XnlBuffer& v, XnlQos* q) { return lynxDecodeQos(&v, q) >= 0; };
      if (!decodedItems(e.value, iter, &items, qosOf, &qos)) {
        logSkippedElement(src, "info", e, "an array of QoS");
        return;
      }
      for (XnlQos& q : qos)
        if (!VELSrcInfo::findQos(s.infoQosArray, &q)) s.infoQosArray.push_back(q);
    }
  });
  return n != 0 ? 1u : 0u;
}

unsigned VELSrcTable::parseSourceStateFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                                 const XnlDecIterator& iter) {
  VELSrcInfoStruct& s = src->_srcInfoStruct;
  bool hadStatus = false;
  // Stores an unsigned element's value, keeping the one it replaces, or
  // skips the element.
  auto changeInto = [&](const XnlElementEntry& e, uint32_t& field, uint32_t& previous) {
    uint32_t v = 0;
    if (!u32Of(e.value, &v)) {
      logSkippedElement(src, "state", e, "an unsigned integer");
      return;
    }
    previous = field;
    field = v;
  };
  int n = forEachElement(item.payload, iter, [&](const XnlElementEntry& e) {
    if (whole(e, kServiceState)) changeInto(e, s.stateServiceState, src->_prevServiceState);
    if (whole(e, kAcceptingRequests))
      changeInto(e, s.stateAcceptingRequests, src->_prevAcceptingRequests);
    if (whole(e, kStatus)) {
      XnlState st{};
      if (!stateOf(e.value, &st)) {
        logSkippedElement(src, "state", e, "a state");
        return;
      }
      s.stateStatus.streamState = st.streamState;
      s.stateStatus.dataState = st.dataState;
      s.stateStatus.code = st.code;
      src->_stateText = st.text.length != 0 ? textOf(st.text) : std::string("Down");
      hadStatus = true;
    }
  });
  if (n == 0) return 0;
  if (!hadStatus) {
    if (s.stateServiceState == 1) {
      s.stateStatus.streamState = LYNX_STREAM_OPEN;
      s.stateStatus.dataState = LYNX_DATA_OK;
      src->_stateText = "Up";
    } else {
      s.stateStatus.streamState = 0;
      s.stateStatus.dataState = 0;
      src->_stateText = "Down";
    }
  }
  return 2;
}

unsigned VELSrcTable::parseGroupInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                               const XnlDecIterator& iter) {
  VELSrcInfo_GroupIDInfo groupId, merged;
  bool sawGroup = false, tooLong = false, hasState = false;
  XnlState state{};
  std::string stateText;
  int n = forEachElement(item.payload, iter, [&](const XnlElementEntry& e) {
    if (whole(e, kGroup)) {
      sawGroup = true;
      if (e.value.length > VELSrcInfo::kMaxMappableGroupIdLength) {
        tooLong = true;
        groupId.length = 0;
      } else {
        tooLong = false;
        groupId.assign(e.value.data, e.value.length);
      }
    } else if (whole(e, kMergedToGroup)) {
      if (e.value.length > VELSrcInfo::kMaxMappableGroupIdLength) {
        tooLong = true;
        merged.length = 0;
      } else {
        merged.assign(e.value.data, e.value.length);
      }
    } else if (whole(e, kStatus)) {
      XnlState st{};
      if (!stateOf(e.value, &st)) {
        logSkippedElement(src, "group", e, "a state");
        return;
      }
      state = st;
      stateText = textOf(st.text);
      hasState = true;
    }
  });
  if (sawGroup) {
    if (tooLong) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "VELSrcTable::parseGroupInfoFilterItem: service id %u announced an item group "
                    "id longer than %u bytes; the group change is dropped",
                    static_cast<unsigned>(src->_serviceId),
                    static_cast<unsigned>(VELSrcInfo::kMaxMappableGroupIdLength));
      log(2, text);
    } else {
      state.text = XnlBuffer{static_cast<uint32_t>(stateText.size()),
                             stateText.empty() ? nullptr : &stateText[0]};
      src->addItemGroupInfo(groupId, merged, hasState ? &state : nullptr);
    }
  }
  return n != 0 ? 4u : 0u;
}

unsigned VELSrcTable::parseLoadInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                              const XnlDecIterator& iter) {
  VELSrcInfoStruct& s = src->_srcInfoStruct;
  int n = forEachElement(item.payload, iter, [&](const XnlElementEntry& e) {
    uint32_t* field = nullptr;
    bool* mark = nullptr;
    if (leading(e, kOpenLimit)) {
      field = &s.loadOpenLimit;
      mark = &src->_hasOpenLimit;
    } else if (leading(e, kOpenWindow)) {
      field = &s.loadOpenWindow;
      mark = &src->_hasOpenWindow;
    } else if (leading(e, kLoadFactor)) {
      field = &s.loadLoadFactor;
      mark = &src->_hasLoadFactor;
    } else {
      return;
    }
    if (u32Of(e.value, field)) {
      *mark = true;
    } else {
      logSkippedElement(src, "load", e, "an unsigned integer");
    }
  });
  return n != 0 ? 8u : 0u;
}

unsigned VELSrcTable::parseDataInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                              const XnlDecIterator& iter) {
  VELSrcInfoStruct& s = src->_srcInfoStruct;
  int n = forEachElement(item.payload, iter, [&](const XnlElementEntry& e) {
    if (leading(e, kType)) {
      if (!u32Of(e.value, &s.dataType)) logSkippedElement(src, "data", e, "an unsigned integer");
    } else if (leading(e, kData)) {
      if (e.value.length != 0) s.dataData = textOf(e.value);
    }
  });
  return n != 0 ? 16u : 0u;
}

unsigned VELSrcTable::parseLinkInfoFilterItem(VELSrcInfo* src, const XnlFilterItem& item,
                                              const XnlDecIterator&) {
  if (item.payload.length == 0) return 0;
  src->_srcInfoStruct.linkEncodedData = textOf(item.payload);
  return 32;
}

namespace {

bool fail(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return false;
}

// The element list decodes to its end (the values are not looked at).
bool checkElementList(const XnlBuffer& payload, const XnlDecIterator& version) {
  XnlDecIterator it = iteratorLike(version);
  XnlElementList list{};
  int rc = lynxDecodeElementList(&list, &it, nullptr, nullptr, &payload);
  if (rc < 0) return false;
  if (rc == LYNX_RET_BLANK_DATA) return true;
  XnlElementEntry e{};
  while ((rc = lynxDecodeElement(&e, &it)) == 0) {
  }
  return rc == LYNX_RET_END_OF_CONTAINER;
}

}  // namespace

bool VELSrcTable::checkServicePayload(const XnlBuffer& payload, const XnlDecIterator& version,
                                      std::string* why) {
  XnlDecIterator it = iteratorLike(version);
  XnlFilterList list{};
  int rc = lynxDecodeFilterList(&list, &it, &payload);
  if (rc < 0) return fail(why, "its filter list");
  if (rc == LYNX_RET_BLANK_DATA) return true;
  XnlFilterItem item{};
  int index = 0;
  while ((rc = lynxDecodeFilterItem(&item, &it)) == 0) {
    ++index;
    if (item.id >= 1 && item.id <= 5 && !checkElementList(item.payload, version))
      return fail(why, "the element list of its filter " + std::to_string(item.id));
  }
  if (rc != LYNX_RET_END_OF_CONTAINER) return fail(why, "filter item " + std::to_string(index + 1));
  return true;
}

bool VELSrcTable::checkDirectoryPayload(const XnlBuffer& payload, uint8_t major, uint8_t minor,
                                        std::string* why) {
  XnlDecIterator it{};
  it.majorVersion = major;
  it.minorVersion = minor;
  XnlMap map{};
  int rc = lynxDecodeMap(&map, &it, &payload);
  if (rc < 0) return fail(why, "map header");
  if (rc == LYNX_RET_BLANK_DATA) return fail(why, "no map");
  XnlMapEntry entry{};
  int index = 0;
  while ((rc = lynxDecodeMapEntry(&entry, &it)) == 0) {
    ++index;
    uint32_t key = 0;
    if (lynxDecodeUInt32(&entry.key, &key) < 0)
      return fail(why, "key of map entry " + std::to_string(index));
    if ((key & 0xFFFF) == 0)
      return fail(why, "invalid service id 0 in map entry " + std::to_string(index));
  }
  if (rc != LYNX_RET_END_OF_CONTAINER) return fail(why, "map entry " + std::to_string(index + 1));
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
