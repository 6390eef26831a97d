// Directory encoding: the cache as the payload of a directory refresh or
// update for an application, keyed by the services' names.
//
// Everything is written in place into the table's one buffer. When the codec
// reports it too small (-12), the buffer is doubled, the bytes of the map
// written so far are moved over, and only the current service's filter list
// is written again; the caller never sees it.
#include <strings.h>

#include <cstring>
#include <string>

#include "connections/VEL/EventsAndMessages/VELReqMsg.h"
#include "session/VEL/Impl/VELSrcTable.h"

namespace qmx {
namespace sessionLayer {

namespace {

XnlBuffer bufOf(const char* s, size_t n) {
  return XnlBuffer{static_cast<uint32_t>(n), n != 0 ? const_cast<char*>(s) : nullptr};
}
XnlBuffer bufOf(const std::string& s) { return bufOf(s.data(), s.size()); }

XnlElementEntry element(const char* name, uint8_t type) {
  XnlElementEntry e{};
  e.name = bufOf(name, std::strlen(name));
  e.dataType = type;
  return e;
}

int elemU32(XnlEncIterator& el, const char* name, uint32_t v) {
  XnlElementEntry e = element(name, LYNX_DT_UINT32);
  return lynxEncodeElementListElement(&el, &e, &v);
}

int elemText(XnlEncIterator& el, const char* name, uint8_t type, const char* data, size_t n) {
  XnlElementEntry e = element(name, type);
  XnlBuffer v = bufOf(data, n);
  return lynxEncodeElementListElement(&el, &e, &v);
}

int elemState(XnlEncIterator& el, const char* name, const XnlState& st) {
  XnlElementEntry e = element(name, LYNX_DT_STATE);
  return lynxEncodeElementListElement(&el, &e, &st);
}

XnlEncIterator innerOf(const XnlEncIterator& outer, XnlBuffer& room) {
  room = XnlBuffer{static_cast<uint32_t>(outer.endPos - outer.curPos), outer.curPos};
  XnlEncIterator it{};
  it.majorVersion = outer.majorVersion;
  it.minorVersion = outer.minorVersion;
  return it;
}

// One array element: `items` writes the items into the array iterator.
template <typename F>
int elemArray(XnlEncIterator& el, const char* name, uint8_t itemType, uint16_t itemLength,
              F items) {
  XnlElementEntry e = element(name, LYNX_DT_ARRAY);
  int rc = lynxEncodeElementListElementInit(&el, &e, 0);
  if (rc < 0) {
    lynxEncodeElementListElementComplete(&el, 0);
    return rc;
  }
  XnlBuffer room{};
  XnlEncIterator ai = innerOf(el, room);
  XnlArray array{};
  array.dataType = itemType;
  array.itemLength = itemLength;
  rc = lynxEncodeArrayInit(&room, &array, &ai);
  if (rc == 0) rc = items(ai);
  int c = lynxEncodeArrayComplete(&ai, rc == 0);
  if (rc == 0) rc = c;
  if (rc == 0 && ai.curPos <= el.endPos) el.curPos = ai.curPos;
  c = lynxEncodeElementListElementComplete(&el, rc == 0);
  return rc != 0 ? rc : c;
}

// One filter item holding an element list that `elements` writes.
template <typename F>
int filterWithElements(XnlEncIterator& list, uint8_t id, uint8_t action, F elements) {
  XnlFilterItem item{};
  item.id = id;
  item.action = action;
  int rc = lynxEncodeFilterItemInit(&list, &item, 0);
  if (rc < 0) {
    lynxEncodeFilterItemComplete(&list, 0);
    return rc;
  }
  XnlBuffer room{};
  XnlEncIterator el = innerOf(list, room);
  XnlElementList l{};
  l.flags = LYNX_ELF_HAS_STANDARD_DATA;
  rc = lynxEncodeElementListInit(&room, &l, &el, 0);
  if (rc == 0) rc = elements(el);
  int c = lynxEncodeElementListComplete(&el, rc == 0);
  if (rc == 0) rc = c;
  if (rc == 0 && el.curPos <= list.endPos) list.curPos = el.curPos;
  c = lynxEncodeFilterItemComplete(&list, rc == 0);
  return rc != 0 ? rc : c;
}

#define QMX_TRY(expr)        \
  do {                       \
    int rc_ = (expr);        \
    if (rc_ < 0) return rc_; \
  } while (0)

int encodeInfo(XnlEncIterator& list, const VELSrcInfo& src, unsigned char msgClass, bool full) {
  const VELSrcInfoStruct& s = src._srcInfoStruct;
  uint8_t action = msgClass == LYNX_MC_REFRESH ? LYNX_FILTER_A_SET_ITEM : LYNX_FILTER_A_UPDATE_ITEM;
  return filterWithElements(list, 1, action, [&](XnlEncIterator& el) {
    QMX_TRY(elemText(el, "Name", LYNX_DT_ASCII_STRING, src._mappedServiceName.data(),
                     src._mappedServiceName.size()));
    QMX_TRY(elemText(el, "Vendor", LYNX_DT_ASCII_STRING, s.infoVendor.data(), s.infoVendor.size()));
    if (!full) return 0;
    QMX_TRY(elemU32(el, "IsSource", s.infoIsSource));
    if (!s.infoItemList.empty()) {
      QMX_TRY(elemText(el, "ItemList", LYNX_DT_ASCII_STRING, s.infoItemList.data(),
                       s.infoItemList.size()));
    }
    QMX_TRY(elemU32(el, "SupportsQoSRange", s.infoSupportsQosRange));
    QMX_TRY(elemU32(el, "SupportsOutOfBandSnapshots", s.infoSupportsOutOfBandSnapshots));
    QMX_TRY(elemU32(el, "AcceptingConsumerStatus", s.infoAcceptingConsumerStatus));
    QMX_TRY(elemArray(el, "Capabilities", LYNX_DT_UINT32, 1, [&](XnlEncIterator& ai) {
      for (uint32_t b = 1; b <= s.infoCapabilities.size() && b <= 255; ++b) {
        if (!s.infoCapabilities.bit(b)) continue;
        QMX_TRY(lynxEncodeArrayItem(&ai, &b));
      }
      return 0;
    }));
    for (int used = 0; used < 2; ++used) {
      const std::vector<std::string>& d =
          used ? s.infoDictionariesUsed : s.infoDictionariesProvided;
      if (d.empty()) continue;
      QMX_TRY(elemArray(el, used ? "DictionariesUsed" : "DictionariesProvided",
                        LYNX_DT_ASCII_STRING, 0, [&](XnlEncIterator& ai) {
                          for (const std::string& n : d) {
                            XnlBuffer v = bufOf(n);
                            QMX_TRY(lynxEncodeArrayItem(&ai, &v));
                          }
                          return 0;
                        }));
    }
    if (!s.infoQosArray.empty()) {
      QMX_TRY(elemArray(el, "QoS", LYNX_DT_QOS, 0, [&](XnlEncIterator& ai) {
        for (const XnlQos& q : s.infoQosArray) QMX_TRY(lynxEncodeArrayItem(&ai, &q));
        return 0;
      }));
    }
    return 0;
  });
}

int encodeState(XnlEncIterator& list, const VELSrcInfo* src) {
  return filterWithElements(list, 2, LYNX_FILTER_A_SET_ITEM, [&](XnlEncIterator& el) {
    QMX_TRY(elemU32(el, "ServiceState", src->_srcInfoStruct.stateServiceState));
    QMX_TRY(elemU32(el, "AcceptingRequests", src->_srcInfoStruct.stateAcceptingRequests));
    return elemState(el, "Status", src->status());
  });
}

int encodeGroupRecord(XnlEncIterator& list, uint8_t action, const VELSrcInfo_GroupIDInfo& id,
                      const VELSrcInfo_GroupIDInfo& merged, const VELItemGrpInfo& rec) {
  return filterWithElements(list, 3, action, [&](XnlEncIterator& el) {
    QMX_TRY(elemText(el, "Group", LYNX_DT_BUFFER, id.data, id.length));
    if (merged.length != 0)
      QMX_TRY(elemText(el, "MergedToGroup", LYNX_DT_BUFFER, merged.data, merged.length));
    if (rec.hasState) QMX_TRY(elemState(el, "Status", rec.state));
    return 0;
  });
}

int encodeGroup(XnlEncIterator& list, const VELSrcInfo& src, unsigned char msgClass) {
  if (src._isAGroup) {
    for (const VELSrcInfo* m : src._relatedSources) {
      for (const auto& rec : m->_itemGroupInfoList) {
        QMX_TRY(encodeGroupRecord(list, LYNX_FILTER_A_SET_ITEM, rec->mappedGroupId,
                                  rec->mappedMergedToGroupId, *rec));
      }
    }
    return 0;
  }
  uint8_t action = msgClass == LYNX_MC_REFRESH ? LYNX_FILTER_A_SET_ITEM : LYNX_FILTER_A_UPDATE_ITEM;
  for (const auto& rec : src._itemGroupInfoList) {
    QMX_TRY(encodeGroupRecord(list, action, rec->groupId, rec->mergedToGroupId, *rec));
  }
  return 0;
}

int encodeLoad(XnlEncIterator& list, const VELSrcInfo& src) {
  if (!src._hasOpenLimit && !src._hasOpenWindow && !src._hasLoadFactor) return 0;
  const VELSrcInfoStruct& s = src._srcInfoStruct;
  return filterWithElements(list, 4, LYNX_FILTER_A_SET_ITEM, [&](XnlEncIterator& el) {
    if (src._hasOpenLimit) QMX_TRY(elemU32(el, "OpenLimit", s.loadOpenLimit));
    if (src._hasOpenWindow) QMX_TRY(elemU32(el, "OpenWindow", s.loadOpenWindow));
    if (src._hasLoadFactor) QMX_TRY(elemU32(el, "LoadFactor", s.loadLoadFactor));
    return 0;
  });
}

int encodeData(XnlEncIterator& list, const VELSrcInfo& src) {
  const VELSrcInfoStruct& s = src._srcInfoStruct;
  return filterWithElements(list, 5, LYNX_FILTER_A_SET_ITEM, [&](XnlEncIterator& el) {
    QMX_TRY(elemU32(el, "Type", s.dataType));
    return elemText(el, "Data", LYNX_DT_BUFFER, s.dataData.data(), s.dataData.size());
  });
}

int encodeLink(XnlEncIterator& list, const VELSrcInfo& src) {
  const std::string& link = src._srcInfoStruct.linkEncodedData;
  if (link.empty()) return 0;
  XnlFilterItem item{};
  item.id = 6;
  item.action = LYNX_FILTER_A_SET_ITEM;
  item.flags = LYNX_FTEF_HAS_CONTAINER_TYPE;
  item.dataFormat = LYNX_DF_FMT_MAP;
  item.payload = bufOf(link);
  return lynxEncodeFilterItem(&list, &item);
}

}  // namespace

int VELSrcTable::encodeFilters(XnlEncIterator& list, const VELSrcInfo* src, unsigned mask,
                               unsigned char msgClass) {
  const bool refresh = msgClass == LYNX_MC_REFRESH;
  const bool update = msgClass == LYNX_MC_UPDATE;
  auto wanted = [&](unsigned bit) {
    if (!(mask & bit)) return false;
    if (refresh) return true;
    if (update) return (src->_changedFilters & bit) != 0;
    return false;
  };
  if (mask & 0x01) {
    const bool full = refresh || (update && (src->_changedFilters & 0x01));
    QMX_TRY(encodeInfo(list, *src, msgClass, full));
  }
  if (wanted(0x02)) QMX_TRY(encodeState(list, src));
  if (wanted(0x04)) QMX_TRY(encodeGroup(list, *src, msgClass));
  if (wanted(0x08)) QMX_TRY(encodeLoad(list, *src));
  if (wanted(0x10)) QMX_TRY(encodeData(list, *src));
  if (wanted(0x20)) QMX_TRY(encodeLink(list, *src));
  return 0;
}

void VELSrcTable::growEncodeBuffer(XnlEncIterator& mapIter, XnlBuffer& payload) {
  const uint32_t newSize = _encodeBufferSize * 2;
  std::unique_ptr<char[]> bigger(new char[newSize]);
  char* old = _encodeBuffer.get();
  const size_t used = static_cast<size_t>(mapIter.curPos - old);
  std::memcpy(bigger.get(), old, used);
  char* now = bigger.get();
  auto move = [&](char*& p) {
    if (p != nullptr && p >= old && p <= old + _encodeBufferSize) p = now + (p - old);
  };
  move(mapIter.curPos);
  move(mapIter.countPos);
  move(mapIter.entryStart);
  move(mapIter.containerMark.pos);
  move(mapIter.entryMark.pos);
  mapIter.endPos = now + newSize;
  payload.data = now;
  payload.length = newSize;
  _encodeBuffer = std::move(bigger);
  _encodeBufferSize = newSize;
}

bool VELSrcTable::encodeOneService(XnlEncIterator& mapIter, const VELSrcInfo* src,
                                   unsigned filterMask, unsigned char msgClass) {
  XnlMapEntry entry{};
  entry.action = src->_mapEntryAction == LYNX_MAP_A_DELETE_ENTRY ? LYNX_MAP_A_DELETE_ENTRY
                 : msgClass == LYNX_MC_REFRESH                   ? LYNX_MAP_A_ADD_ENTRY
                                                                 : LYNX_MAP_A_UPDATE_ENTRY;
  XnlBuffer key = bufOf(src->_mappedServiceName);
  // The map entry, then its filter list; a buffer too small grows it and
  // writes the filter list again.
  for (int attempt = 0;; ++attempt) {
    int rc = lynxEncodeMapEntryInit(&mapIter, &entry, &key, 0);
    if (rc == 0) break;
    lynxEncodeMapEntryComplete(&mapIter, 0);
    if (rc != LYNX_RET_BUFFER_TOO_SMALL || attempt > 0) {
      log(3, "VELSrcTable::encodeOneService: map entry of <" + src->_mappedServiceName +
                 "> not encoded: " + lynxDataRetCodeString(rc));
      return false;
    }
    growEncodeBuffer(mapIter, *_pPayload);
  }
  // The wire format gives a delete entry no payload: it goes without filters.
  if (entry.action == LYNX_MAP_A_DELETE_ENTRY) {
    int rc = lynxEncodeMapEntryComplete(&mapIter, 1);
    if (rc == 0) return true;
    log(3, "VELSrcTable::encodeOneService: delete entry of <" + src->_mappedServiceName +
               "> not encoded: " + lynxDataRetCodeString(rc));
    return false;
  }
  for (;;) {
    XnlBuffer room{};
    XnlEncIterator listIter = innerOf(mapIter, room);
    XnlFilterList list{};
    list.dataFormat = LYNX_DF_FMT_ELEMENT_LIST;
    int rc = lynxEncodeFilterListInit(&room, &list, &listIter);
    if (rc == 0) rc = encodeFilters(listIter, src, filterMask, msgClass);
    if (rc == 0) rc = lynxEncodeFilterListComplete(&listIter, 1);
    if (rc == 0) {
      if (listIter.curPos <= mapIter.endPos) mapIter.curPos = listIter.curPos;
      rc = lynxEncodeMapEntryComplete(&mapIter, 1);
      if (rc == 0) return true;
    } else {
      lynxEncodeFilterListComplete(&listIter, 0);
      if (rc == LYNX_RET_BUFFER_TOO_SMALL && _encodeBufferSize < (1u << 30)) {
        growEncodeBuffer(mapIter, *_pPayload);
        continue;
      }
    }
    lynxEncodeMapEntryComplete(&mapIter, 0);
    log(3, "VELSrcTable::encodeOneService: service <" + src->_mappedServiceName +
               "> not encoded: " + lynxDataRetCodeString(rc));
    return false;
  }
}

bool VELSrcTable::generateAndEncodeServiceDirectory(XnlBuffer& payload, const VELReqMsg& req,
                                                    unsigned char msgClass, bool emptyDirectory) {
  const message::LynxEncodedMsg* encoded = req.getEncodedMsg();
  const XnlMsg* wire = encoded != nullptr ? encoded->getLynxMsg() : nullptr;
  const XnlKey* key = req.getLynxKey();
  std::string name = encoded != nullptr ? encoded->serviceName().c_str() : "";
  const uint16_t id = key != nullptr && (key->flags & LYNX_KEY_HAS_SERVICE_ID) ? key->serviceId : 0;
  return generateAndEncodeServiceDirectory(payload, key != nullptr ? key->filter : 0, name, id,
                                           wire != nullptr ? wire->msgBase.xnlMajorVer : 14,
                                           wire != nullptr ? wire->msgBase.xnlMinorVer : 0,
                                           msgClass, emptyDirectory);
}

bool VELSrcTable::generateAndEncodeServiceDirectory(XnlBuffer& payload, uint32_t filterMask,
                                                    const std::string& serviceName,
                                                    uint16_t serviceId, uint8_t major,
                                                    uint8_t minor, unsigned char msgClass,
                                                    bool emptyDirectory) {
  payload = XnlBuffer{_encodeBufferSize, _encodeBuffer.get()};
  _pPayload = &payload;
  XnlEncIterator mapIter{};
  mapIter.majorVersion = major;
  mapIter.minorVersion = minor;
  XnlMap map{};
  map.keyDataType = LYNX_DT_ASCII_STRING;
  map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
  const bool namesService = !serviceName.empty() || serviceId != 0;
  int rc = lynxEncodeMapInit(&payload, &map, &mapIter, 0, 0);
  if (rc < 0) {
    log(3, std::string("VELSrcTable::generateAndEncodeServiceDirectory: map not begun: ") +
               lynxDataRetCodeString(rc));
    return false;
  }
  if (!emptyDirectory) {
    if (namesService) {
      // A name is matched whole, case aside; a request by id alone matches
      // the service id.
      const VELSrcInfo* found = nullptr;
      for (const VELSrcInfo* e : _srcInfoList) {
        const std::string& n = e->_mappedServiceName;
        bool match = !serviceName.empty() ? n.size() == serviceName.size() &&
                                                strcasecmp(n.c_str(), serviceName.c_str()) == 0
                                          : e->_serviceId == serviceId;
        if (match) {
          found = e;
          break;
        }
      }
      if (found == nullptr) return false;
      if (msgClass == LYNX_MC_UPDATE && found->_changedFilters == 0) return false;
      if (!encodeOneService(mapIter, found, filterMask, msgClass)) return false;
    } else {
      int written = 0;
      for (const VELSrcInfo* e : _srcInfoList) {
        if (msgClass == LYNX_MC_UPDATE && e->_changedFilters == 0) continue;
        if (!encodeOneService(mapIter, e, filterMask, msgClass)) return false;
        ++written;
      }
      if (written == 0) return false;
    }
  }
  rc = lynxEncodeMapComplete(&mapIter, 1);
  if (rc < 0) {
    log(3, std::string("VELSrcTable::generateAndEncodeServiceDirectory: map not completed: ") +
               lynxDataRetCodeString(rc));
    return false;
  }
  payload.data = _encodeBuffer.get();
  payload.length = static_cast<uint32_t>(mapIter.curPos - _encodeBuffer.get());
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
