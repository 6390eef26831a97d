// Per-client service ids: the directory the application sends is rekeyed to
// the client's own ids, and the client's "ConsumerStatus" map back to names.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/lynx/provider/LYNX_Prov_ChannelSession.h"
#include "common/Exception/InvalidUsageException.h"
#include "connections/VEL/Connections/LYNXTokens.h"
#include "connections/VEL/EventsAndMessages/VELSolicitedItemEventImplMsg.h"
#include "foundation/Support/OS/Guard.h"
#include "logger/ComponentLogger.h"
#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

using common::Exception;
using common::GeneralExceptionStatus;
using support::Guard;
using support::Mutex;

namespace {

constexpr uint32_t kBadConsumerStatusId = 0x80001BA2u;
// Rewrites are grown up to this size; a directory beyond it is refused.
constexpr size_t kMaxRewrite = 64u << 20;

bool sameName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length == n && (n == 0 || strncasecmp(name.data, want, n) == 0);
}

bool closingState(uint8_t s) {
  return s == LYNX_STREAM_CLOSED_RECOVER || s == LYNX_STREAM_CLOSED || s == LYNX_STREAM_REDIRECTED;
}

[[noreturn]] void usage(const std::string& text) {
  common::InvalidUsageException::throwInvalidUsageException(
      Exception::InvalidUsageError, Exception::Error, Exception::IncorrectAPIUsage,
      GeneralExceptionStatus::StateInvalidCall, GeneralExceptionStatus::StatusCodeGeneral,
      common::QMX_String(text.c_str()));
  throw;  // not reached
}

bool groupEquals(const common::Buffer* stored, const std::string& group) {
  if (stored == nullptr) return false;
  return static_cast<size_t>(stored->getSize()) == group.size() &&
         (group.empty() || std::memcmp(stored->getData(), group.data(), group.size()) == 0);
}

}  // namespace

uint16_t LYNX_Prov_ChannelSession::serviceIdFor(const QMX_String& name) {
  Guard<Mutex> g(mutex_);
  auto it = idsByName_.find(name.c_str());
  return it == idsByName_.end() ? 0 : it->second;
}

bool LYNX_Prov_ChannelSession::serviceNameFor(uint16_t id, QMX_String& name) {
  Guard<Mutex> g(mutex_);
  auto it = namesById_.find(id);
  if (it == namesById_.end()) return false;
  name = it->second.c_str();
  return true;
}

uint16_t LYNX_Prov_ChannelSession::giveServiceId(const QMX_String& name) {
  auto it = idsByName_.find(name.c_str());
  if (it != idsByName_.end() && it->second != 0) return it->second;
  if (lastServiceId_ == 0xFFFF) {
    char text[200];
    snprintf(text, sizeof text,
             "Too many services for this client session [%s]. Cannot have more than 65536 "
             "services per client session.",
             handleText_.c_str());
    usage(text);
  }
  const uint16_t id = ++lastServiceId_;
  idsByName_[name.c_str()] = id;
  namesById_[id] = name.c_str();
  return id;
}

bool LYNX_Prov_ChannelSession::applyStateRule(const XnlState& state, uint16_t serviceId,
                                              const std::string* group, QMX_String& text) {
  const uint32_t singleOpen = connection_.singleOpen();
  const uint32_t allowSuspect = connection_.allowSuspectData();
  if (singleOpen != 0 && state.streamState == LYNX_STREAM_CLOSED_RECOVER) {
    text =
        "Cannot send CLOSED_RECOVER to client session that has SingleOpen on. Stream is still "
        "Open.";
    return false;
  }
  if (singleOpen == 0 && allowSuspect == 0 && state.streamState == LYNX_STREAM_OPEN &&
      state.dataState == LYNX_DATA_SUSPECT) {
    text = "Cannot send SUSPECT to client session that has AllowSuspectData off.";
    return false;
  }
  if (!closingState(state.streamState)) return true;
  Guard<Mutex> g(mutex_);
  for (auto& t : tokens_) {
    LYNXRequestToken* token = t.second;
    if (token->_serviceId != serviceId) continue;
    // A token without a group id belongs to no group.
    if (group != nullptr && !groupEquals(token->_pGroupId, *group)) continue;
    setRequestTokenClosed(token);
  }
  return true;
}

bool LYNX_Prov_ChannelSession::setupSrcTableInfoEntryInChannelSession(const XnlMsg* msg,
                                                                      XnlMsg* result,
                                                                      std::vector<char>& buffer,
                                                                      QMX_String& text) {
  const uint8_t major = msg->msgBase.xnlMajorVer;
  const uint8_t minor = msg->msgBase.xnlMinorVer;
  struct Entry {
    XnlMapEntry in;
    uint32_t id;
  };
  std::vector<Entry> entries;
  bool ok = true;
  {
    Guard<Mutex> g(mutex_);
    XnlMap inMap{};
    XnlDecIterator dec{};
    dec.majorVersion = major;
    dec.minorVersion = minor;
    XnlBuffer body = msg->msgBase.dataBody;
    if (lynxDecodeMap(&inMap, &dec, &body) < 0) usage("source directory payload is not a map");
    for (;;) {
      XnlMapEntry e{};
      int d = lynxDecodeMapEntry(&e, &dec);
      if (d == LYNX_RET_END_OF_CONTAINER) break;
      if (d < 0) usage("source directory map entry does not decode");
      const std::string name(e.key.data != nullptr ? e.key.data : "", e.key.length);
      const uint16_t id = giveServiceId(QMX_String(name.c_str()));
      entries.push_back(Entry{e, id});
      if (e.payload.length == 0) continue;
      XnlFilterList filters{};
      XnlDecIterator fdec{};
      fdec.majorVersion = major;
      fdec.minorVersion = minor;
      XnlBuffer fb = e.payload;
      if (lynxDecodeFilterList(&filters, &fdec, &fb) < 0)
        usage("source directory entry is not a filter list");
      for (;;) {
        XnlFilterItem f{};
        int fr = lynxDecodeFilterItem(&f, &fdec);
        if (fr == LYNX_RET_END_OF_CONTAINER) break;
        if (fr < 0) usage("source directory filter item does not decode");
        if (f.id < 1 || f.id > 3 || f.payload.length == 0) continue;
        XnlElementList el{};
        XnlDecIterator edec{};
        edec.majorVersion = major;
        edec.minorVersion = minor;
        XnlBuffer eb = f.payload;
        if (lynxDecodeElementList(&el, &edec, nullptr, nullptr, &eb) < 0)
          usage("source directory filter payload is not an element list");
        std::string group;
        for (;;) {
          XnlElementEntry x{};
          int xr = lynxDecodeElement(&x, &edec);
          if (xr == LYNX_RET_END_OF_CONTAINER) break;
          if (xr < 0) usage("source directory element does not decode");
          const std::string value(x.value.data != nullptr ? x.value.data : "", x.value.length);
          if (f.id == 1) {
            if (!sameName(x.name, "Name")) continue;
            if (!value.empty() && value != name) {
              usage(
                  "The servicename from the map entry key and the service name in the element "
                  "list of the SERVICE_INFO_FILTER Name do not match");
            }
            break;
          }
          if (f.id == 2) {
            if (!sameName(x.name, "Status")) continue;
            XnlState st{};
            XnlBuffer v = x.value;
            if (!value.empty() && lynxDecodeState(&v, &st) >= 0 &&
                !applyStateRule(st, id, nullptr, text)) {
              ok = false;
            }
            break;
          }
          if (sameName(x.name, "Group")) {
            if (!value.empty()) group = value;
          } else if (sameName(x.name, "MergedToGroup")) {
            if (value.empty()) continue;
            for (auto& t : tokens_) {
              LYNXRequestToken* token = t.second;
              if (token->_serviceId == id && groupEquals(token->_pGroupId, group))
                updateTokenGroupId(token->_pGroupId, x.value);
            }
            group = value;
          } else if (sameName(x.name, "Status")) {
            XnlState st{};
            XnlBuffer v = x.value;
            if (!value.empty() && lynxDecodeState(&v, &st) >= 0 &&
                !applyStateRule(st, id, &group, text)) {
              ok = false;
            }
            break;
          }
        }
      }
    }
  }
  // The map keyed by id, into a buffer that grows to fit.
  if (buffer.size() < 1024) buffer.resize(1024);
  uint32_t used = 0;
  for (;;) {
    XnlBuffer room{static_cast<uint32_t>(buffer.size()), buffer.data()};
    XnlEncIterator enc{};
    enc.majorVersion = major;
    enc.minorVersion = minor;
    XnlMap map{};
    map.keyDataType = LYNX_DT_UINT32;
    map.dataFormat = LYNX_DF_FMT_FILTER_LIST;
    int rc = lynxEncodeMapInit(&room, &map, &enc, 0, 0);
    for (size_t i = 0; rc >= 0 && i < entries.size(); ++i) {
      const Entry& e = entries[i];
      XnlMapEntry out{};
      out.flags = e.in.flags & ~LYNX_ENTRY_HAS_PERM_DATA;
      out.action = e.in.action;
      rc = lynxEncodeMapEntryInit(&enc, &out, &e.id, 0);
      if (rc < 0) break;
      if (e.in.payload.length != 0) {
        if (static_cast<uint32_t>(enc.endPos - enc.curPos) < e.in.payload.length) {
          lynxEncodeMapEntryComplete(&enc, 0);
          rc = LYNX_RET_BUFFER_TOO_SMALL;
          break;
        }
        std::memcpy(enc.curPos, e.in.payload.data, e.in.payload.length);
        enc.curPos += e.in.payload.length;
      }
      rc = lynxEncodeMapEntryComplete(&enc, 1);
    }
    int done = lynxEncodeMapComplete(&enc, rc >= 0);
    if (rc >= 0) rc = done;
    if (rc >= 0) {
      used = static_cast<uint32_t>(enc.curPos - room.data);
      break;
    }
    if (rc != LYNX_RET_BUFFER_TOO_SMALL || buffer.size() >= kMaxRewrite)
      usage("source directory cannot be encoded");
    buffer.resize(buffer.size() * 2);
  }
  *result = *msg;
  result->msgBase.dataFormat = LYNX_DF_FMT_MAP;
  result->msgBase.dataBody = XnlBuffer{used, buffer.data()};
  result->msgBase.msgBuffer = XnlBuffer{0, nullptr};
  return ok;
}

bool LYNX_Prov_ChannelSession::processConsumerStatusGenericMsg(
    XnlMsg* m, VELSolicitedItemEventImplMsg* event) {
  if (m->msgBase.mClass != LYNX_MC_GENERIC || m->msgBase.mType != XNL_MT_SOURCE) return true;
  const XnlGenericMsg& g = m->genericMsg;
  if ((g.genericFlags & LYNX_GENERIC_HAS_KEY) == 0 ||
      (g.genericKey.flags & LYNX_KEY_HAS_NAME) == 0 ||
      !sameName(g.genericKey.name, "ConsumerStatus") ||
      std::memcmp(g.genericKey.name.data, "ConsumerStatus", 14) != 0) {
    return true;
  }
  auto bad = [this]() {
    slog(kBadConsumerStatusId, 2);
    return false;
  };
  if (m->msgBase.dataFormat != LYNX_DF_FMT_MAP) return bad();
  XnlMap inMap{};
  XnlDecIterator dec{};
  dec.majorVersion = m->msgBase.xnlMajorVer;
  dec.minorVersion = m->msgBase.xnlMinorVer;
  XnlBuffer body = m->msgBase.dataBody;
  if (lynxDecodeMap(&inMap, &dec, &body) < 0 || inMap.keyDataType != LYNX_DT_UINT32) return bad();
  struct Entry {
    XnlMapEntry in;
    std::string name;
  };
  std::vector<Entry> entries;
  for (;;) {
    XnlMapEntry e{};
    int d = lynxDecodeMapEntry(&e, &dec);
    if (d == LYNX_RET_END_OF_CONTAINER) break;
    if (d < 0) return bad();
    uint32_t key = 0;
    XnlBuffer k = e.key;
    if (lynxDecodeUInt32(&k, &key) < 0) return bad();
    auto name = namesById_.find(static_cast<uint16_t>(key & 0xFFFF));
    // An id this client was never given names no service: left out.
    if (name == namesById_.end()) continue;
    entries.push_back(Entry{e, name->second});
  }
  if (statusBuffer_.size() < 6144) statusBuffer_.resize(6144);
  uint32_t used = 0;
  for (;;) {
    XnlBuffer room{static_cast<uint32_t>(statusBuffer_.size()), statusBuffer_.data()};
    XnlEncIterator enc{};
    enc.majorVersion = m->msgBase.xnlMajorVer;
    enc.minorVersion = m->msgBase.xnlMinorVer;
    XnlMap map{};
    map.keyDataType = LYNX_DT_ASCII_STRING;
    map.dataFormat = inMap.dataFormat;
    int rc = lynxEncodeMapInit(&room, &map, &enc, 0, 0);
    for (size_t i = 0; rc >= 0 && i < entries.size(); ++i) {
      const Entry& e = entries[i];
      XnlMapEntry out{};
      out.flags = e.in.flags;
      out.action = e.in.action;
      out.permissionData = e.in.permissionData;
      out.key = XnlBuffer{static_cast<uint32_t>(e.name.size()), const_cast<char*>(e.name.data())};
      out.payload = e.in.payload;
      // A pre-encoded ASCII key is its bytes.
      rc = lynxEncodeMapEntry(&enc, &out);
    }
    int done = lynxEncodeMapComplete(&enc, rc >= 0);
    if (rc >= 0) rc = done;
    if (rc >= 0) {
      used = static_cast<uint32_t>(enc.curPos - room.data);
      break;
    }
    if (rc != LYNX_RET_BUFFER_TOO_SMALL || statusBuffer_.size() >= kMaxRewrite) return bad();
    statusBuffer_.resize(statusBuffer_.size() * 2);
  }
  m->msgBase.dataBody = XnlBuffer{used, statusBuffer_.data()};
  m->msgBase.msgBuffer = XnlBuffer{0, nullptr};
  event->setLynxMsg(m, true);
  return true;
}

}  // namespace sessionLayer
}  // namespace qmx
