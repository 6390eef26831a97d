#include "session/VEL/Impl/LoginMsgAttribInfo.h"

#include <strings.h>

#include <cstring>

#include "wire/Data/xnl.h"

namespace qmx {
namespace sessionLayer {

namespace {

// Whole names, without regard to case.
bool sameName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length == n && (n == 0 || strncasecmp(name.data, want, n) == 0);
}

// The received name, without regard to case, over its own length: a leading
// part of `want` (the empty name included) counts as `want`.
bool leadingName(const XnlBuffer& name, const char* want) {
  size_t n = std::strlen(want);
  return name.length <= n && (name.length == 0 || strncasecmp(name.data, want, name.length) == 0);
}

common::QMX_String text(const XnlBuffer& b) {
  return b.length == 0 ? common::QMX_String() : common::QMX_String(b.data, b.length);
}

bool startDecoding(const XnlBuffer& attributes, unsigned char major, unsigned char minor,
                   XnlElementList& list, XnlDecIterator& iter) {
  list = XnlElementList{};
  iter = XnlDecIterator{};
  iter.majorVersion = major;
  iter.minorVersion = minor;
  XnlBuffer in = attributes;
  return lynxDecodeElementList(&list, &iter, nullptr, nullptr, &in) >= 0;
}

// Encodes an integer element with the received integer type, or as UInt32
// when the received type is not an integer.
int encodeFlag(XnlEncIterator* iter, const XnlElementEntry& received, uint32_t value) {
  XnlElementEntry e = received;
  switch (received.dataType) {
    case LYNX_DT_INT32: {
      int32_t v = static_cast<int32_t>(value);
      return lynxEncodeElementListElement(iter, &e, &v);
    }
    case LYNX_DT_INT64: {
      int64_t v = value;
      return lynxEncodeElementListElement(iter, &e, &v);
    }
    case LYNX_DT_UINT64: {
      uint64_t v = value;
      return lynxEncodeElementListElement(iter, &e, &v);
    }
    default: {
      e.dataType = LYNX_DT_UINT32;
      return lynxEncodeElementListElement(iter, &e, &value);
    }
  }
}

// One pass of the rewrite into `room`; the codec's result.
int rewriteInto(const XnlBuffer& attributes, unsigned char major, unsigned char minor,
                uint32_t singleOpen, uint32_t allowSuspect, XnlBuffer& room, uint32_t& used) {
  XnlElementList inList;
  XnlDecIterator in;
  if (!startDecoding(attributes, major, minor, inList, in)) return LYNX_RET_INVALID_DATA;
  XnlEncIterator out{};
  out.majorVersion = major;
  out.minorVersion = minor;
  XnlElementList outList{};
  outList.flags = LYNX_ELF_HAS_STANDARD_DATA;
  int rc = lynxEncodeElementListInit(&room, &outList, &out, 0);
  bool sawSingleOpen = false;
  while (rc >= 0) {
    XnlElementEntry e{};
    int d = lynxDecodeElement(&e, &in);
    if (d == LYNX_RET_END_OF_CONTAINER) break;
    if (d < 0) {
      rc = LYNX_RET_INVALID_DATA;
      break;
    }
    if (leadingName(e.name, "SingleOpen")) {
      rc = encodeFlag(&out, e, singleOpen != 0 ? 1 : 0);
      sawSingleOpen = true;
    } else if (leadingName(e.name, "AllowSuspectData")) {
      rc = encodeFlag(&out, e, allowSuspect != 0 ? 1 : 0);
    } else if (leadingName(e.name, "Version")) {
      continue;
    } else if (e.dataType == LYNX_DF_NO_DATA) {
      rc = lynxEncodeElementListElement(&out, &e, nullptr);
    } else {
      rc = lynxEncodeElementListElementPreEncoded(&out, &e);
    }
  }
  if (rc >= 0 && !sawSingleOpen) {
    XnlElementEntry e{};
    e.name = XnlBuffer{10, const_cast<char*>("SingleOpen")};
    e.dataType = LYNX_DT_UINT32;
    uint32_t v = singleOpen != 0 ? 1 : 0;
    rc = lynxEncodeElementListElement(&out, &e, &v);
  }
  int done = lynxEncodeElementListComplete(&out, rc >= 0);
  if (rc >= 0) rc = done;
  if (rc >= 0) used = static_cast<uint32_t>(out.curPos - room.data);
  return rc;
}

}  // namespace

LoginMsgAttribInfo::LoginMsgAttribInfo(const XnlKey* key, unsigned char major,
                                       unsigned char minor) {
  if (key != nullptr) {
    if (key->flags & LYNX_KEY_HAS_NAME) {
      _hasName = true;
      _name = text(key->name);
    }
    _hasNameType = (key->flags & LYNX_KEY_HAS_NAME_TYPE) != 0;
    _nameType = _hasNameType ? key->nameType : 0;
    _hasAttrib = (key->flags & LYNX_KEY_HAS_OPAQUE) != 0;
    _attribContainerType = _hasAttrib ? key->opaqueDataFormat : 0;
  }
  _decoded = decodeElements(key, major, minor);
}

bool LoginMsgAttribInfo::decodeElements(const XnlKey* key, unsigned char major,
                                        unsigned char minor) {
  if (key == nullptr || !(key->flags & LYNX_KEY_HAS_OPAQUE)) return true;
  XnlElementList list;
  XnlDecIterator iter;
  if (!startDecoding(key->opaque, major, minor, list, iter)) return false;
  struct Flag {
    const char* name;
    uint32_t* value;
    bool* has;
  };
  const Flag flags[] = {
      {"ProvidePermissionProfile", &_providePermissionProfile, &_hasProvidePermissionProfile},
      {"ProvidePermissionExpressions", &_providePermissionExpressions,
       &_hasProvidePermissionExpressions},
      {"AllowSuspectData", &_allowSuspectData, &_hasAllowSuspectData},
      {"SingleOpen", &_singleOpen, &_hasSingleOpen},
      {"SupportPauseResume", &_supportPauseResume, &_hasSupportPauseResume},
  };
  for (;;) {
    XnlElementEntry e{};
    int rc = lynxDecodeElement(&e, &iter);
    if (rc == LYNX_RET_END_OF_CONTAINER) return true;
    if (rc < 0) return false;
    if (sameName(e.name, "ApplicationId")) {
      _applicationId = text(e.value);
      _hasApplicationId = true;
    } else if (sameName(e.name, "Position")) {
      _position = text(e.value);
      _hasPosition = true;
    } else if (sameName(e.name, "InstanceId")) {
      _instanceId = text(e.value);
      _hasInstanceId = true;
    } else {
      for (const Flag& f : flags) {
        if (!sameName(e.name, f.name)) continue;
        uint32_t v = 0;
        if (lynxDecodeUInt32(&e.value, &v) < 0) return false;
        *f.value = v;
        *f.has = true;
        break;
      }
    }
  }
}

bool LoginMsgAttribInfo::matchName(const LoginMsgAttribInfo& other) const {
  uint8_t mine = _hasNameType ? _nameType : 1;
  uint8_t theirs = other._hasNameType ? other._nameType : 1;
  if (mine != theirs) return false;
  return _name == other._name;
}

bool LoginMsgAttribInfo::matchAttributes(const LoginMsgAttribInfo& other) const {
  if (_hasApplicationId && other._hasApplicationId && _applicationId != other._applicationId)
    return false;
  if (_hasPosition && other._hasPosition && _position != other._position) return false;
  // A side that did not carry one of these stands for its default, 1.
  auto value = [](bool has, uint32_t v) { return has ? v : 1u; };
  if (value(_hasProvidePermissionProfile, _providePermissionProfile) !=
      value(other._hasProvidePermissionProfile, other._providePermissionProfile))
    return false;
  if (value(_hasProvidePermissionExpressions, _providePermissionExpressions) !=
      value(other._hasProvidePermissionExpressions, other._providePermissionExpressions))
    return false;
  if (value(_hasAllowSuspectData, _allowSuspectData) !=
      value(other._hasAllowSuspectData, other._allowSuspectData))
    return false;
  if (value(_hasSingleOpen, _singleOpen) != value(other._hasSingleOpen, other._singleOpen))
    return false;
  if (_hasInstanceId && other._hasInstanceId && _instanceId != other._instanceId) return false;
  return true;
}

bool rewriteLoginAttributes(const XnlBuffer& attributes, unsigned char major, unsigned char minor,
                            uint32_t requestedSingleOpen, uint32_t requestedAllowSuspectData,
                            std::vector<char>& out) {
  // Room for the received list and an appended "SingleOpen"; doubled while
  // the codec asks for more.
  size_t size = attributes.length + 64;
  for (int tries = 0; tries < 8; ++tries, size *= 2) {
    out.resize(size);
    XnlBuffer room{static_cast<uint32_t>(size), out.data()};
    uint32_t used = 0;
    int rc = rewriteInto(attributes, major, minor, requestedSingleOpen, requestedAllowSuspectData,
                         room, used);
    if (rc >= 0) {
      out.resize(used);
      return true;
    }
    if (rc != LYNX_RET_BUFFER_TOO_SMALL) break;
  }
  out.clear();
  return false;
}

}  // namespace sessionLayer
}  // namespace qmx
