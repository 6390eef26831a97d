// Special variables: the small questions the object layer asks by name (the
// channel state, the dictionary checksum, the service lists, service name to
// id and back, a service's kind and quality, a profile variable), answered
// as text from the installed tables; and the quality-of-service pairs of the
// "QOS_MAPPING" block as allocated arrays.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "entitlement/lib/voskInternal.h"
#include "entitlement/lib/voskVerify.h"

namespace vosk {

namespace {

const uint8_t kEntrySep = 0x09;
const uint8_t kIdSep = 0x89;

// Copies `s` into the answer; false (answer emptied) when it does not fit.
bool answerText(char* answer, size_t size, const std::string& s) {
  if (size == 0) return false;
  if (s.size() >= size) {
    answer[0] = '\0';
    return false;
  }
  memcpy(answer, s.data(), s.size());
  answer[s.size()] = '\0';
  return true;
}

// The non-empty decimal number that makes up all of `s`.
bool wholeNumber(const char* s, unsigned long* out) {
  if (!s || !isdigit(static_cast<unsigned char>(*s))) return false;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, 10);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Walks the serviceID text: entries of a name, 0x89 and an id, separated by
// 0x09. `fn(name, id)` is called for each complete entry and returns true to
// stop the walk. Names keep at most 255 bytes, ids at most 15.
template <class F>
void walkServiceIds(const std::string& text, F fn) {
  enum { kStart, kName, kId } st = kStart;
  std::string name, id;
  for (unsigned char ch : text) {
    switch (st) {
      case kStart:
        name.clear();
        id.clear();
        if (ch == kEntrySep) break;
        if (ch == kIdSep) {
          st = kId;
          break;
        }
        name.push_back(char(ch));
        st = kName;
        break;
      case kName:
        if (ch == kEntrySep) {
          st = kStart;
        } else if (ch == kIdSep) {
          st = kId;
        } else if (name.size() < 255) {
          name.push_back(char(ch));
        }
        break;
      case kId:
        if (ch == kEntrySep) {
          st = kStart;
          if (fn(name, id, true)) return;
        } else if (ch == kIdSep) {
          st = kStart;
        } else if (id.size() < 15) {
          id.push_back(char(ch));
        }
        break;
    }
  }
  if (st == kId && !name.empty() && !id.empty()) fn(name, id, false);
}

bool inRuleBlock(const RuleBlock* b, const std::string& vendor) {
  if (!b) return false;
  for (const RuleVendor& v : b->vendors)
    if (v.vendor == vendor) return true;
  return false;
}

}  // namespace

int FindServiceToID(VoskClientInfo* c, const char* query, std::string* answer) {
  if (!c->permissioningEnabled) {
    *answer = "65535";
    return 0;
  }
  if (!c->hasServiceIdText || strncmp(query, "S2I_", 4) != 0) return -1;
  std::string wanted = query + 4;
  bool found = false;
  walkServiceIds(c->serviceIdText, [&](const std::string& name, const std::string& id, bool) {
    if (name != wanted) return false;
    *answer = id;
    found = true;
    return true;
  });
  return found ? 0 : -1;
}

int FindIDToService(VoskClientInfo* c, const char* query, std::string* answer) {
  unsigned long wanted = 0;
  if (!c->permissioningEnabled || !c->hasServiceIdText || strncmp(query, "I2S_", 4) != 0 ||
      !wholeNumber(query + 4, &wanted))
    return -1;
  // Every entry must carry a number, also those after the one sought.
  bool bad = false, found = false;
  walkServiceIds(c->serviceIdText, [&](const std::string& name, const std::string& id, bool) {
    unsigned long v = 0;
    if (!wholeNumber(id.c_str(), &v)) {
      bad = true;
      return true;
    }
    if (v == wanted && !found) {
      *answer = name;
      found = true;
    }
    return false;
  });
  return found && !bad ? 0 : -1;
}

int FindIDToServiceType(VoskClientInfo* c, const char* query, std::string* answer) {
  unsigned long id = 0;
  if (!c->permissioningEnabled || !c->hasServiceIdText || strncmp(query, "I2T_", 4) != 0 ||
      !wholeNumber(query + 4, &id))
    return -1;
  std::string vendor;
  VoskErrorRecord err{};
  if (id > 0xFFFFFFFFul || GetVendorName(c, uint32_t(id), &vendor, &err, nullptr) != 0) return -1;
  const MappingVendor* mv = GetMappingInfo(c, vendor, &err, nullptr);
  if (!mv) return -1;
  bool sub = inRuleBlock(c->subscriptionInfo.get(), vendor);
  bool ins = inRuleBlock(c->insertInfo.get(), vendor);
  if (sub || ins) {
    *answer = "S";
    if (sub) *answer += "I";
    if (ins) *answer += "P";
  } else {
    *answer = mv->groups.empty() ? "S" : "SC";
  }
  return 0;
}

// The vendor list answer ("name=id" joined by blanks).
static std::string vendorServiceList(const VoskClientInfo* c) {
  std::string out;
  if (!c->services) return out;
  char num[16];
  for (const ServiceEntry& s : c->services->services) {
    if (!out.empty()) out += ' ';
    snprintf(num, sizeof num, "%u", unsigned(s.id));
    out += s.vendor;
    out += '=';
    out += num;
  }
  return out;
}

}  // namespace vosk

using namespace vosk;

int VOSK_SpecialVariables(int handle, const char* query, char* answer, size_t answerSize) {
  return VOSK_SpecialVariablesMC(handle, query, answer, answerSize, -1);
}

int VOSK_SpecialVariablesMC(int handle, const char* query, char* answer, size_t answerSize,
                            int clientId) {
  if (!query || !answer || answerSize == 0) return -1;
  VoskClientInfo* c = vosk_mutexLockWithHandle(handle, clientId);
  if (!c) {
    vosk_mutexUnlock();
    return -1;
  }
  answer[0] = '\0';
  char num[32];
  std::string text;
  int rc = -1;
  const size_t n = c->services ? c->services->services.size() : 0;
  if (strcmp(query, "GET_DICTIONARY_CHECKSUM") == 0) {
    snprintf(num, sizeof num, "%u", unsigned(c->dictionaryChecksum));
    rc = answerText(answer, answerSize, num) ? 0 : -1;
  } else if (strcmp(query, "GET_CHANNEL_STATUS") == 0) {
    // One byte holding the state, not a digit.
    answer[0] = char(c->state);
    if (answerSize > 1) answer[1] = '\0';
    rc = 0;
  } else if (strcmp(query, "GET_SERVICEID_SIZE") == 0) {
    snprintf(num, sizeof num, "%u", c->services ? unsigned(6 * n + 1) : 0u);
    rc = answerText(answer, answerSize, num) ? 0 : -1;
  } else if (strcmp(query, "GET_SERVICEID_LIST") == 0) {
    if (c->services) {
      for (const ServiceEntry& s : c->services->services) {
        if (!text.empty()) text += ' ';
        snprintf(num, sizeof num, "%u", unsigned(s.id));
        text += num;
      }
    }
    rc = answerText(answer, answerSize, text) ? 0 : -1;
  } else if (strcmp(query, "GET_VENDOR_SERVICE_SIZE") == 0) {
    // 261 bytes a service, or what the list really takes when that is more
    // (a 255-byte vendor name with a five-digit id needs 262).
    size_t need = c->services ? 261 * n : 0;
    size_t real = c->services ? vendorServiceList(c).size() + 1 : 0;
    if (real > need) need = real;
    snprintf(num, sizeof num, "%zu", need);
    rc = answerText(answer, answerSize, num) ? 0 : -1;
  } else if (strcmp(query, "GET_VENDOR_SERVICE_LIST") == 0) {
    rc = answerText(answer, answerSize, vendorServiceList(c)) ? 0 : -1;
  } else if (strncmp(query, "S2I_", 4) == 0) {
    rc = FindServiceToID(c, query, &text);
    if (rc == 0 && !answerText(answer, answerSize, text)) rc = -1;
  } else if (strncmp(query, "I2S_", 4) == 0) {
    rc = FindIDToService(c, query, &text);
    if (rc == 0 && !answerText(answer, answerSize, text)) rc = -1;
  } else if (strncmp(query, "I2Q_", 4) == 0) {
    if (!c->permissioningEnabled) {
      rc = answerText(answer, answerSize, "R:0") ? 0 : -1;
    } else {
      uint16_t id = uint16_t(atoi(query + 4));
      const ServiceEntry* s = c->services ? c->services->find(id) : nullptr;
      if (!s || !s->hasQos) {
        answerText(answer, answerSize, "R:0");
        rc = -1;
      } else {
        snprintf(num, sizeof num, "%s%u", s->timeliness == 1 ? "D:" : "R:", unsigned(s->quality));
        rc = answerText(answer, answerSize, num) ? 0 : -1;
      }
    }
  } else if (strncmp(query, "I2T_", 4) == 0) {
    rc = FindIDToServiceType(c, query, &text);
    if (rc == 0 && !answerText(answer, answerSize, text)) rc = -1;
  } else {
    VoskUserInfo* u = FindUsrOfHandle(c, uint32_t(handle));
    if (u && query[0] != '\0' && query[1] == '.' && query[2] != '\0') {
      const Profile* p = nullptr;
      bool letter = true;
      switch (query[0]) {
        case 'U': p = u->userProfile.get(); break;
        case 'P': p = u->positionProfile.get(); break;
        case 'A': p = u->applicationProfile.get(); break;
        default: letter = false; break;
      }
      if (letter && FindSpVariable(p, query + 2, &text)) {
        if (text.size() > 255) text.resize(255);
        rc = answerText(answer, answerSize, text) ? 0 : -1;
      }
    }
  }
  vosk_mutexUnlock();
  return rc;
}

VOSK_QOS_VALUES* VOSK_GetQoSValues(int qualityId) { return VOSK_GetQoSValuesMC(qualityId, -1); }

VOSK_QOS_VALUES* VOSK_GetQoSValuesMC(int qualityId, int clientId) {
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  VOSK_QOS_VALUES* out = nullptr;
  if (c && c->qosMapping) {
    for (const QosEntry& e : c->qosMapping->entries) {
      if (int(e.qualityId) != qualityId) continue;
      size_t k = e.pairs.size();
      void* mem = malloc(sizeof(VOSK_QOS_VALUES) + k * sizeof(VOSK_QOS_PAIR));
      if (!mem) break;
      out = static_cast<VOSK_QOS_VALUES*>(mem);
      out->count = uint32_t(k);
      out->pairs = k ? reinterpret_cast<VOSK_QOS_PAIR*>(out + 1) : nullptr;
      for (size_t i = 0; i < k; ++i) {
        snprintf(out->pairs[i].name, sizeof out->pairs[i].name, "%.32s", e.pairs[i].first.c_str());
        snprintf(out->pairs[i].value, sizeof out->pairs[i].value, "%.32s",
                 e.pairs[i].second.c_str());
      }
      break;
    }
  }
  vosk_mutexUnlock();
  return out;
}

VOSK_QOS_SERVICE_LIST* VOSK_GetServiceList(const char* serviceName) {
  return VOSK_GetServiceListMC(serviceName, -1);
}

VOSK_QOS_SERVICE_LIST* VOSK_GetServiceListMC(const char* serviceName, int clientId) {
  if (!serviceName || !*serviceName) return nullptr;
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  VOSK_QOS_SERVICE_LIST* out = nullptr;
  if (c && c->qosMapping) {
    size_t k = 0;
    for (const QosEntry& e : c->qosMapping->entries) k += e.service == serviceName;
    void* mem = k ? malloc(sizeof(VOSK_QOS_SERVICE_LIST) + k * sizeof(VOSK_QOS_SERVICE)) : nullptr;
    if (mem) {
      out = static_cast<VOSK_QOS_SERVICE_LIST*>(mem);
      out->count = uint32_t(k);
      out->entries = reinterpret_cast<VOSK_QOS_SERVICE*>(out + 1);
      size_t i = 0;
      for (const QosEntry& e : c->qosMapping->entries) {
        if (e.service != serviceName) continue;
        out->entries[i].qualityId = e.qualityId;
        out->entries[i].second = e.second;
        ++i;
      }
    }
  }
  vosk_mutexUnlock();
  return out;
}
