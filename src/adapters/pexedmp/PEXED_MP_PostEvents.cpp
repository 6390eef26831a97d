#include "adapters/pexedmp/PEXED_MP_PostEvents.h"

#include <cstring>

namespace qmx {
namespace sessionLayer {
namespace mppost {

namespace {

// Second short of an item's type: the library's record descriptor.
constexpr uint16_t kItemDescriptor = 5;
constexpr const char kCriteriaNakText[] = "Denied by publishing application";

void clear(Info& info) { std::memset(&info, 0, sizeof info); }

bool fitsUShort(int32_t v) { return v >= 0 && v <= kMaxUShortCount; }

}  // namespace

int32_t imageItemState(int32_t state) { return state >= 1 && state <= 5 ? state - 1 : -1; }

int32_t itemStatusEventType(int32_t state) {
  switch (state) {
    case 1: return PEX_ET_ITEM_STATUS_OK;
    case 2: return PEX_ET_ITEM_STATUS_STALE;
    case 3: return PEX_ET_ITEM_STATUS_CLOSED;
    case 4: return PEX_ET_ITEM_STATUS_CLOSED_RECOVER;
    case 5: return PEX_ET_ITEM_STATUS_INFO;
    default: return -1;
  }
}

int32_t convertQMX_StatusCode2PEX_StateInfoCode(int32_t statusCode) {
  switch (statusCode) {
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return 0;
  }
}

int32_t groupStatusEventType(int32_t state) {
  switch (state) {
    case 1: return PEX_ET_GROUP_STATUS_OK;
    case 2: return PEX_ET_GROUP_STATUS_STALE;
    case 3: return PEX_ET_GROUP_STATUS_CLOSED;
    case 4: return PEX_ET_GROUP_STATUS_CLOSED_RECOVER;
    case 5: return PEX_ET_GROUP_STATUS_INFO;
    default: return -1;
  }
}

int32_t insertNakCode(int64_t code) {
  switch (code) {
    case 2: return PEX_INS_SRC_DOWN;
    case 3: return PEX_INS_SRC_UNKNOWN;
    case 4: return PEX_INS_NO_RESOURCES;
    case 5: return PEX_INS_ACCESS_DENIED;
    case 6: return PEX_INS_DENIED_BY_SRC;
    case 8: return PEX_INS_GATEWAY_DOWN;
    default: return PEX_INS_NO_RESP;
  }
}

int32_t serviceInfoDataFormat(int32_t f) {
  return f == 1 || f == 2 || f == 4 || f == 5 ? f : 0;
}

int32_t sourceStatus(int32_t state) {
  return state == 1 ? PEX_SS_SERVER_UP : state == 2 ? PEX_SS_SERVER_DOWN : -1;
}

int fillItemImage(Info& info, bool unsolicited, const char* service, const char* item,
                  int32_t dataFormat, const Buffer& data, int32_t tag, uint32_t group,
                  int32_t itemState, const char* text) {
  clear(info);
  int32_t state = imageItemState(itemState);
  if (state < 0 || !fitsUShort(dataFormat)) return -1;
  PEX_ITEM_IMAGE_INFO& i = info.ItemImage;
  i.ServiceName = service;
  i.ItemName = item;
  i.Format = static_cast<uint16_t>(dataFormat);
  i.Descriptor = kItemDescriptor;
  i.DataLength = data.getSize();
  i.Data = data.getData();
  i.SequenceNumber = 0;
  i.ClientItemTag = tag;
  i.PrevName = unsolicited ? item : "";
  i.NextName = unsolicited ? item : "";
  i.GroupId = group;
  i.ItemState = state;
  i.StateInfoCode = 0;
  i.Text = text;
  return unsolicited ? PEX_ET_UNSOLICITED_IMAGE : PEX_ET_ITEM_IMAGE;
}

int fillItemUpdate(Info& info, const char* service, const char* item, int32_t dataFormat,
                   const Buffer& data, int32_t tag) {
  clear(info);
  if (!fitsUShort(dataFormat)) return -1;
  PEX_ITEM_UPDATE_INFO& u = info.ItemUpdate;
  u.ServiceName = service;
  u.ItemName = item;
  u.Format = static_cast<uint16_t>(dataFormat);
  u.Descriptor = kItemDescriptor;
  u.DataLength = data.getSize();
  u.Data = data.getData();
  u.SequenceNumber = 0;
  u.ClientItemTag = tag;
  return PEX_ET_ITEM_UPDATE;
}

int fillItemStatus(Info& info, int32_t itemState, int32_t statusCode, const char* service,
                   const char* item, int32_t tag, const char* text) {
  clear(info);
  PEX_ITEM_STATUS_INFO& s = info.ItemStatus;
  s.ServiceName = service;
  s.ItemName = item;
  s.StateInfoCode = convertQMX_StatusCode2PEX_StateInfoCode(statusCode);
  s.Text = text;
  s.ClientItemTag = tag;
  return itemStatusEventType(itemState);
}

int fillGroupStatus(Info& info, const char* service, uint32_t group, int32_t groupState,
                    const char* text) {
  clear(info);
  PEX_GROUP_STATUS_INFO& g = info.GroupStatus;
  g.ServiceName = service;
  g.GroupId = group;
  g.StateInfoCode = 0;
  g.Text = text;
  return groupStatusEventType(groupState);
}

int fillGroupMerge(Info& info, const char* service, uint32_t group, uint32_t intoGroup) {
  clear(info);
  info.GroupMerge.ServiceName = service;
  info.GroupMerge.GroupId = group;
  info.GroupMerge.IntoGroup = intoGroup;
  return PEX_ET_GROUP_MERGE;
}

int fillItemGroupID(Info& info, const char* service, const char* item, uint32_t group) {
  clear(info);
  info.GroupId.ServiceName = service;
  info.GroupId.ItemName = item;
  info.GroupId.GroupId = group;
  info.GroupId.ClientItemTag = 0;
  return PEX_ET_GROUP_ID;
}

int fillItemRename(Info& info, const char* service, const char* item, const char* newName,
                   int32_t tag, bool flag) {
  clear(info);
  PEX_RENAME_INFO& r = info.Rename;
  r.ServiceName = service;
  r.ItemName = item;
  r.NewName = newName;
  r.ClientItemTag = tag;
  r.RenameFlag = flag ? 1 : 0;
  return PEX_ET_RENAME;
}

int fillSessionAccepted(Info& info, uint32_t openLimit, int32_t optionFlags) {
  clear(info);
  info.SessionAccepted.OpenLimit = openLimit;
  info.SessionAccepted.SessionQuality = PEX_SQ_NORMAL;
  info.SessionAccepted.SessionOptions = optionFlags;
  return PEX_ET_SESSION_ACCEPTED;
}

int fillSessionRejected(Info& info, const char* text) {
  clear(info);
  info.SessionRejected.InfoCode = 2;
  info.SessionRejected.Text = text;
  return PEX_ET_SESSION_REJECTED;
}

int fillServiceInfo(Info& info, const char* service, int32_t serviceState, int32_t dataFormat,
                    uint32_t openLimit, int32_t lastSourceStatus) {
  clear(info);
  int32_t status = sourceStatus(serviceState);
  PEX_SERVICE_INFO_INFO& s = info.ServiceInfo;
  s.ServiceName = service;
  s.SourceStatus = status >= 0 ? status : lastSourceStatus;
  s.Format = static_cast<uint16_t>(serviceInfoDataFormat(dataFormat));
  s.OpenLimit = openLimit;
  return PEX_ET_SERVICE_INFO;
}

int fillSrcImageReqThrottle(Info& info, const char* service, int32_t limit) {
  clear(info);
  info.SrcImageReqThrottle.ServiceName = service;
  info.SrcImageReqThrottle.ThrottleLimit = limit;
  return PEX_ET_SRC_IMAGE_REQ_THROTTLE;
}

int fillSrcLoad(Info& info, const char* service, int32_t loadFactor) {
  clear(info);
  info.SrcLoad.ServiceName = service;
  info.SrcLoad.LoadFactor = loadFactor;
  return PEX_ET_SRC_LOAD;
}

namespace {
void fillInsertResponse(Info& info, const char* service, const char* insertName,
                        int32_t insertTag, const Buffer& data) {
  clear(info);
  PEX_INSERT_RESPONSE_INFO& r = info.InsertResponse;
  r.ServiceName = service;
  r.InsertName = insertName;
  r.InsertTag = insertTag;
  r.DataLength = data.getSize();
  r.Data = data.getData();
}
}  // namespace

int fillInsertAck(Info& info, const char* service, const char* insertName, int32_t insertTag,
                  const Buffer& data) {
  fillInsertResponse(info, service, insertName, insertTag, data);
  return PEX_ET_INSERT_ACK;
}

int fillInsertNak(Info& info, const char* service, const char* insertName, int32_t insertTag,
                  const Buffer& data, int64_t replyStatusCode) {
  fillInsertResponse(info, service, insertName, insertTag, data);
  info.InsertResponse.NakCode = insertNakCode(replyStatusCode);
  return PEX_ET_INSERT_NAK;
}

int fillCriteriaAck(Info& info, const char* service, const char* criteria, int32_t criteriaID,
                    int32_t requestTag) {
  clear(info);
  PEX_CRITERIA_ACK_INFO& a = info.CriteriaAck;
  a.ServiceName = service;
  a.CriteriaName = criteria;
  a.CriteriaId = criteriaID;
  a.RequestTag = requestTag;
  return PEX_ET_CRITERIA_ACK;
}

int fillCriteriaNak(Info& info, const char* service, const char* criteria, int32_t requestTag) {
  clear(info);
  PEX_CRITERIA_NAK_INFO& n = info.CriteriaNak;
  n.ServiceName = service;
  n.CriteriaName = criteria;
  n.RequestTag = requestTag;
  n.StateInfoCode = 0;
  n.Text = kCriteriaNakText;
  return PEX_ET_CRITERIA_NAK;
}

int fillCriteriaClose(Info& info, const char* service, int32_t criteriaID) {
  clear(info);
  info.CriteriaClose.ServiceName = service;
  info.CriteriaClose.CriteriaId = criteriaID;
  return PEX_ET_CRITERIA_CLOSE;
}

namespace {
void namesArray(const common::QMX_Vector<QMX_String>& names, std::vector<const char*>& storage) {
  storage.clear();
  storage.reserve(names.size());
  for (unsigned i = 0; i < names.size(); ++i) storage.push_back(names[i].c_str());
}
}  // namespace

int fillCriteriaAddItems(Info& info, const char* service, int32_t criteriaID, int32_t namesState,
                         const common::QMX_Vector<QMX_String>& names,
                         std::vector<const char*>& storage) {
  clear(info);
  namesArray(names, storage);
  PEX_CRITERIA_ADD_ITEMS_INFO& a = info.CriteriaAddItems;
  a.ServiceName = service;
  a.CriteriaId = criteriaID;
  a.DataInfo = namesState == 3 ? 2 : 0;
  a.ItemCount = static_cast<int32_t>(storage.size());
  a.Items = storage.empty() ? nullptr : storage.data();
  return PEX_ET_CRITERIA_ADD_ITEMS;
}

int fillCriteriaDeleteItems(Info& info, const char* service, int32_t criteriaID,
                            const common::QMX_Vector<QMX_String>& names,
                            std::vector<const char*>& storage) {
  clear(info);
  namesArray(names, storage);
  PEX_CRITERIA_DELETE_ITEMS_INFO& d = info.CriteriaDeleteItems;
  d.ServiceName = service;
  d.CriteriaId = criteriaID;
  d.ItemCount = static_cast<int32_t>(storage.size());
  d.Items = storage.empty() ? nullptr : storage.data();
  return PEX_ET_CRITERIA_DELETE_ITEMS;
}

int fillCriteriaInfo(Info& info, const char* service, int32_t criteriaID,
                     const common::QMX_Vector<int32_t>& codes,
                     const common::QMX_Vector<int32_t>& values,
                     const common::QMX_Vector<QMX_String>& texts,
                     std::vector<PEX_CRITERIA_INFO_BLOCK>& storage) {
  clear(info);
  storage.clear();
  unsigned n = codes.size();
  if (values.size() != n || texts.size() != n || n > unsigned(kMaxShortCount)) return -1;
  storage.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    storage[i].Code = static_cast<int16_t>(codes[i] & 0xFFFF);
    storage[i].Value = values[i];
    storage[i].Text = texts[i].c_str();
  }
  PEX_CRITERIA_INFO_INFO& c = info.CriteriaInfo;
  c.ServiceName = service;
  c.CriteriaId = criteriaID;
  c.InfoBlockCount = static_cast<int16_t>(n);
  c.InfoBlocks = storage.empty() ? nullptr : storage.data();
  return PEX_ET_CRITERIA_INFO;
}

int fillAccessLock(Info& info, const char* service, const char* item, const Buffer& lock,
                   int32_t tag) {
  clear(info);
  if (lock.getSize() < 1 || lock.getSize() > kMaxShortCount) return -1;
  PEX_ACCESS_LOCK_INFO& a = info.AccessLock;
  a.ServiceName = service;
  a.ItemName = item;
  a.LockLength = lock.getSize();
  a.Lock = lock.getData();
  a.ClientItemTag = tag;
  return PEX_ET_ACCESS_LOCK;
}

int fillPermissionData(Info& info, const char* service, const char* item, int32_t tag,
                       std::vector<AccessCondition>& conditions,
                       std::vector<PEX_AC_ENTRY>& storage) {
  clear(info);
  storage.clear();
  for (const AccessCondition& c : conditions)
    if (c.pes.size() > size_t(kMaxUShortCount)) return -1;
  storage.resize(conditions.size());
  for (size_t i = 0; i < conditions.size(); ++i) {
    AccessCondition& c = conditions[i];
    storage[i].Service = c.service.c_str();
    storage[i].Operator = c.op;
    storage[i].ValueCount = static_cast<uint16_t>(c.pes.size());
    // The library sorts the entities in place: they are the caller's copy.
    storage[i].Values = c.pes.empty() ? nullptr : c.pes.data();
  }
  PEX_PERMISSION_DATA_INFO& p = info.PermissionData;
  p.ServiceName = service;
  p.ItemName = item;
  p.ClientItemTag = tag;
  p.AcCount = static_cast<int32_t>(storage.size());
  p.Acs = storage.empty() ? nullptr : storage.data();
  return PEX_ET_PERMISSION_DATA;
}

}  // namespace mppost
}  // namespace sessionLayer
}  // namespace qmx
