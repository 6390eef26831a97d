// Interface version check, class and domain names, validation, key comparison
// and filter ids.
#include "wire/messages/Impl/msgBytes.h"

using namespace xnlmsg_impl;

int lynxMessagesVerifyVersion(int majorVersion, int /*minorVersion*/) {
  if (majorVersion != LYNX_MESSAGES_MAJOR_VERSION) return LYNX_VERSION_INVALID;
  int ret = lynxDataVerifyVersion(LYNX_DATA_MAJOR_VERSION, LYNX_DATA_MINOR_VERSION);
  if (ret == LYNX_VERSION_INVALID) return LYNX_VERSION_INVALID_DEPENDENT;
  if (ret == 2) return LYNX_VERSION_MINOR_MISMATCH;
  return ret;
}

const char* lynxMsgClassString(uint8_t msgClass) {
  static const char* const kNames[] = {nullptr,          "LYNX_MC_REQUEST", "LYNX_MC_REFRESH",
                                       "LYNX_MC_STATUS", "LYNX_MC_UPDATE",  "LYNX_MC_CLOSE",
                                       "LYNX_MC_ACK",    "LYNX_MC_GENERIC"};
  return msgClass < 8 ? kNames[msgClass] : nullptr;
}

namespace {
struct TypeName {
  uint8_t type;
  const char* name;
};
const TypeName kTypeNames[] = {
    {XNL_MT_LOGIN, "XNL_MT_LOGIN"},
    {XNL_MT_SOURCE, "XNL_MT_SOURCE"},
    {XNL_MT_DICTIONARY, "XNL_MT_DICTIONARY"},
    {XNL_MT_MARKET_PRICE, "XNL_MT_MARKET_PRICE"},
    {XNL_MT_MARKET_BY_ORDER, "XNL_MT_MARKET_BY_ORDER"},
    {XNL_MT_MARKET_BY_PRICE, "XNL_MT_MARKET_BY_PRICE"},
    {XNL_MT_MARKET_MAKER, "XNL_MT_MARKET_MAKER"},
    {XNL_MT_SYMBOL_LIST, "XNL_MT_SYMBOL_LIST"},
    {XNL_MT_RANKED_SYMBOL_LIST, "XNL_MT_RANKED_SYMBOL_LIST"},
    {XNL_MT_HISTORY, "XNL_MT_HISTORY"},
};
}  // namespace

const char* xnlMsgTypeString(uint8_t msgType) {
  for (const TypeName& t : kTypeNames)
    if (t.type == msgType) return t.name;
  return nullptr;
}

int xnlMsgTypeFromString(const char* name) {
  if (!name) return 0;
  for (const TypeName& t : kTypeNames)
    if (strcmp(t.name, name) == 0) return t.type;
  return 0;
}

// ---------------------------------------------------------------------------
// Validation.

static bool consistent(const XnlBuffer& b) { return b.length == 0 || b.data != nullptr; }
static bool filled(const XnlBuffer& b) { return b.length != 0 && b.data != nullptr; }

int _lynxValidateKey(const XnlMsg* msg) {
  XnlKey* key = lynxExtractKey(const_cast<XnlMsg*>(msg));
  if (!key) return 1;
  if ((key->flags & LYNX_KEY_HAS_NAME) && !consistent(key->name)) return 0;
  if ((key->flags & LYNX_KEY_HAS_OPAQUE) && !filled(key->opaque)) return 0;
  return 1;
}

int lynxValidateMsg(const XnlMsg* msg) {
  if (!msg) return 0;
  if (!consistent(msg->msgBase.dataBody) || !consistent(msg->msgBase.msgBuffer)) return 0;
  if (!_lynxValidateKey(msg)) return 0;
  ClassParts c;
  if (!classParts(msg, &c)) return 0;
  uint16_t flags = *c.flags;
  if ((flags & 0x01) && !filled(*c.extendedHeader)) return 0;
  switch (msg->msgBase.mClass) {
    case LYNX_MC_STATUS:
      if ((flags & LYNX_STATUS_HAS_STATE) && !consistent(c.state->text)) return 0;
      if ((flags & LYNX_STATUS_HAS_PERM_EXP) && !filled(*c.permExp)) return 0;
      if ((flags & LYNX_STATUS_HAS_GROUP_ID) && !filled(*c.groupId)) return 0;
      break;
    case LYNX_MC_UPDATE:
    case LYNX_MC_GENERIC:
      if ((flags & c.permFlag) && !filled(*c.permExp)) return 0;
      break;
    default:
      break;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Key comparison.

static bool sameBytes(const XnlBuffer& a, const XnlBuffer& b) {
  if (a.length != b.length) return false;
  if (a.length == 0) return true;
  if (!a.data || !b.data) return a.data == b.data;
  return memcmp(a.data, b.data, a.length) == 0;
}

int lynxCompareKeys(const XnlKey* k1, const XnlKey* k2) {
  uint8_t nt1 = (k1->flags & LYNX_KEY_HAS_NAME_TYPE) ? k1->nameType : 1;
  uint8_t nt2 = (k2->flags & LYNX_KEY_HAS_NAME_TYPE) ? k2->nameType : 1;
  if (nt1 != nt2) return -1;
  auto both = [&](uint16_t bit) -> int {
    bool a = k1->flags & bit, b = k2->flags & bit;
    if (a != b) return -1;
    return a ? 1 : 0;
  };
  int r = both(LYNX_KEY_HAS_NAME);
  if (r < 0 || (r == 1 && !sameBytes(k1->name, k2->name))) return -1;
  r = both(LYNX_KEY_HAS_SERVICE_ID);
  if (r < 0 || (r == 1 && k1->serviceId != k2->serviceId)) return -1;
  r = both(LYNX_KEY_HAS_FILTER);
  if (r < 0 || (r == 1 && k1->filter != k2->filter)) return -1;
  r = both(LYNX_KEY_HAS_IDENTIFIER);
  if (r < 0 || (r == 1 && k1->identifier != k2->identifier)) return -1;
  r = both(LYNX_KEY_HAS_OPAQUE);
  if (r < 0 || (r == 1 && !sameBytes(k1->opaque, k2->opaque))) return -1;
  return 0;
}

// ---------------------------------------------------------------------------
// Filter ids: id n is bit n of the 32-bit filter.

int lynxAddFilterItemToFilter(uint8_t filterId, uint32_t* filter) {
  if (filterId >= 32) return LYNX_RET_INVALID_DATA;
  *filter |= 1u << filterId;
  return LYNX_RET_SUCCESS;
}

int lynxCheckIfFilterItemIsInFilter(uint8_t filterId, uint32_t filter) {
  if (filterId >= 32) return 0;
  return (filter >> filterId) & 1u;
}
