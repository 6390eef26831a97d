// Item, subscription and publication checks, decided locally from the
// daemon's tables and the user's profiles, with the access-denied texts; the
// lookups the agent offers; and the grant records usage logging needs.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <new>

#include "entitlement/lib/voskInternal.h"
#include "entitlement/lib/voskVerify.h"
#include "foundation/Plat/ByteOrder.h"

namespace vosk {

namespace {

const size_t kText = 256;

void setText(char* text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setText(char* text, const char* fmt, ...) {
  if (!text) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, kText, fmt, ap);
  va_end(ap);
}

// "%s" with the argument cut so the whole text stays within `max` characters.
void setCut(char* text, size_t max, const char* fmt, const std::string& arg) {
  if (!text) return;
  char buf[1024];
  snprintf(buf, sizeof buf, fmt, arg.c_str());
  size_t n = strnlen(buf, max < kText - 1 ? max : kText - 1);
  memcpy(text, buf, n);
  text[n] = '\0';
}

int fail(int code, VoskErrorRecord* err, char* text) {
  VOSK_error(code, err);
  if (text) VOSK_perror(text, int(kText), nullptr, err);
  return -1;
}

bool allDigits(const std::string& s, bool dashToo = false) {
  for (char ch : s)
    if (!isdigit(static_cast<unsigned char>(ch)) && !(dashToo && ch == '-')) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared lookups.

int GetVendorName(VoskClientInfo* c, uint32_t sid, std::string* vendor, VoskErrorRecord* err,
                  char* text) {
  if (!c->services) return fail(VOSK_ERR_NO_VENDOR_TABLE, err, text);
  const ServiceEntry* s = c->services->find(sid);
  if (!s) {
    VOSK_error(VOSK_ERR_NO_VENDOR, err);
    setText(text, "%s (%u)", VOSK_ErrorText(VOSK_ERR_NO_VENDOR), sid);
    return -1;
  }
  *vendor = s->vendor;
  return 0;
}

const MappingVendor* GetMappingInfo(VoskClientInfo* c, const std::string& vendor,
                                    VoskErrorRecord* err, char* text) {
  if (!c->mapping) return fail(VOSK_ERR_NO_MAPPING_TABLE, err, text), nullptr;
  const MappingVendor* mv = c->mapping->find(vendor);
  if (!mv) {
    VOSK_error(VOSK_ERR_NO_MAPPING, err);
    setCut(text, 70, "Access Denied: Mapping Table missing for vendor %s", vendor);
  }
  return mv;
}

const ProfileEntry* VerifyUser2Vendor(VoskUserInfo* u, const std::string& vendor,
                                      VoskErrorRecord* err, char* text) {
  const ProfileEntry* e = u->userProfile ? u->userProfile->findVendor(vendor) : nullptr;
  if (!e) {
    VOSK_error(VOSK_ERR_VENDOR_DENIED, err);
    setCut(text, 70, "Access Denied: VOSK User Profile denied access to vendor %s", vendor);
  }
  return e;
}

void GetServiceQoSAttributes(VoskClientInfo* c, uint32_t sid, int* flag, uint32_t* rate) {
  *flag = 0;
  *rate = 0;
  const ServiceEntry* s = c->services ? c->services->find(sid) : nullptr;
  if (!s || !s->hasQos) return;
  *flag = s->timeliness == 1;
  *rate = s->quality;
}

void GetUserVendorQoSAttributes(VoskUserInfo* u, const std::string& vendor, int* flag,
                                uint32_t* rate) {
  *flag = 0;
  *rate = 0;
  std::string v;
  if (!FindSpVariable(u->userProfile.get(), ("QOS_ST_" + vendor).c_str(), &v) || v.empty()) return;
  char* end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 10);
  if (end == v.c_str() || (*end != '\0' && *end != ':')) return;
  *flag = n == 1;
  if (*end == ':') *rate = uint32_t(strtoul(end + 1, nullptr, 10));
}

// Rate and (for publications and subscriptions) timeliness rules.
int qosRules(VoskClientInfo* c, VoskUserInfo* u, uint32_t sid, const std::string& vendor,
             bool timeliness, VoskErrorRecord* err, char* text) {
  int sflag, uflag;
  uint32_t srate, urate;
  GetServiceQoSAttributes(c, sid, &sflag, &srate);
  GetUserVendorQoSAttributes(u, vendor, &uflag, &urate);
  if (urate > srate) {
    VOSK_error(VOSK_ERR_VENDOR_DENIED, err);
    setText(text, "QoS rate rules");
    return -1;
  }
  if (timeliness && uflag && !sflag) {
    VOSK_error(VOSK_ERR_VENDOR_DENIED, err);
    setText(text, "QoS timeliness rules");
    return -1;
  }
  return 0;
}

int LookupMapFromAis(VoskClientInfo* c, uint32_t element, const DictEntry** out) {
  const DictEntry* d = c->dictionary ? c->dictionary->find(element) : nullptr;
  if (out) *out = d;
  if (!d) return 0;
  switch (d->typeLetter) {
    case 'C':
    case 'E': return 1;
    case 'P': return 2;
    case 'S': return 3;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Denials.

void SmartMakeAccessDenied(VoskClientInfo* c, uint32_t element, int flags, DenialTable* table,
                           int kind) {
  const DictEntry* d = c->dictionary ? c->dictionary->find(element) : nullptr;
  if (!d) return;
  char type, sub;
  if (d->marker == 2) {
    type = d->typeLetter;
    sub = d->subLetter;
  } else {
    type = kind == 1 ? 'E' : kind == 3 ? 'S' : 'P';
    sub = 's';
  }
  int group, ekind;
  switch (type) {
    case 'E': group = 0, ekind = 1; break;
    case 'C': group = 1, ekind = 4; break;
    case 'P': group = 2, ekind = 2; break;
    case 'S': group = 3, ekind = 3; break;
    default: group = ((kind - 1) % 4 + 4) % 4, ekind = kind; break;
  }
  bool subscribed = true;
  if (sub == 'U' || sub == 'u') {
    if (type == 'C') {
    } else if (type == 'E') {
      subscribed = false;
    } else {
      subscribed = false;
      group += 8;
    }
  }
  for (int pk = 1; pk <= 3; ++pk) {
    DenialEntry& e = table->entries[size_t(group * 3 + pk - 1)];
    if (flags & (1 << (pk - 1))) {
      e = DenialEntry{};
    } else if (!e.record) {
      e = DenialEntry{d, pk, ekind, subscribed};
    }
  }
}

int MakeAccessDenied(const std::string& vendor, const DenialTable* table, VoskErrorRecord* err,
                     char* text) {
  const DenialEntry* e = nullptr;
  for (const DenialEntry& x : table->entries) {
    if (x.record) {
      e = &x;
      break;
    }
  }
  if (!e) {
    VOSK_error(VOSK_ERR_USER_DENIED, err);
    setText(text, "Access Denied: to %s", vendor.c_str());
    return -1;
  }
  const char* who = "Unknown";
  switch (e->profileKind) {
    case 1: who = "User", VOSK_error(43, err); break;
    case 2: who = "Pos.", VOSK_error(44, err); break;
    case 3: who = "App.", VOSK_error(45, err); break;
    default: break;
  }
  static const char* const kWords[] = {"Exch", "Prod", "Specialist", "Composite"};
  std::string word = "Unknown";
  if (e->elementKind >= 1 && e->elementKind <= 4) {
    word = kWords[e->elementKind - 1];
    if (!e->subscribed) word = "Unsubscribed " + word;
  }
  if (!text) return -1;
  std::string t = std::string("Access Denied: ") + who + " req to ";
  if (t.size() + vendor.size() <= 254) {
    t += vendor;
    if (t.size() + word.size() + 6 <= 254) {
      t += " for " + word;
      if (t.size() + e->record->name.size() + 4 <= 254) t += " - " + e->record->name;
    }
  }
  snprintf(text, kText, "%s", t.c_str());
  return -1;
}

// ---------------------------------------------------------------------------
// Entity test: 1 met, 2 not met, 3 not mapped.

int VerifyPc2User(VoskClientInfo* c, const MappingVendor* mv, const std::string& vendor,
                  VoskUserInfo* u, uint32_t pe, VOSK_GRANT_RECORD* grant, DenialTable* table,
                  bool secondPass) {
  if (!u->permissionBitmap.empty() && u->jnvpexServices[0]) {
    const char* p = u->jnvpexServices;
    while (*p) {
      while (*p == ' ') ++p;
      const char* s = p;
      while (*p && *p != ' ') ++p;
      if (s == p || vendor.compare(0, std::string::npos, s, size_t(p - s)) != 0) continue;
      uint64_t base = u->permissionBitmapBase;
      uint64_t span = uint64_t(u->permissionBitmap.size()) * 8;
      if (pe < base || pe >= base + span) break;
      uint64_t off = pe - base;
      if (u->permissionBitmap[size_t(off / 8)] & (1u << (off % 8))) return 2;
      break;
    }
  }
  const ProfileEntry* pentry = u->userProfile ? u->userProfile->findVendor(vendor) : nullptr;
  // 0 not evaluated, 1 passed, 2 failed.
  int product = 0, specialist = 0, other = 0;
  bool held = false;
  for (const MappingGroup& g : mv->groups) {
    if (secondPass && g.kind == 1) continue;
    const MappingEntity* me = g.find(pe);
    if (!me) continue;
    held = true;
    bool pass;
    if (me->codes.empty()) {
      pass = true;
    } else {
      bool grantedBefore = false;
      bool decided = false;
      pass = g.mode != 1 && g.mode != 2;  // other modes pass
      for (uint16_t code : me->codes) {
        bool granted;
        if (grantedBefore) {
          granted = true;
        } else {
          bool listed = false;
          if (pentry) {
            const auto& cs = pentry->codes;
            size_t lo = 0, hi = cs.size();
            while (lo < hi) {
              size_t mid = (lo + hi) / 2;
              if (cs[mid] == code) {
                listed = true;
                break;
              }
              if (cs[mid] < code)
                lo = mid + 1;
              else
                hi = mid;
            }
          }
          granted = mv->mappingType == 1 ? listed : !listed;
        }
        if (granted) {
          if (!grantedBefore) {
            if (g.kind == 1) grant->exchangeGranted = 1, grant->exchangeElement = code;
            if (g.kind == 2) grant->productGranted = 1, grant->productElement = code;
            if (g.kind == 3) grant->specialistGranted = 1, grant->specialistElement = code;
          }
          grantedBefore = true;
        } else {
          SmartMakeAccessDenied(c, code, grantedBefore ? 1 : 0, table, g.kind);
        }
        if (decided) continue;
        bool matching = mv->mappingType == 1 ? granted : !granted;
        if (g.mode == 1 && !matching) {
          pass = false;
          decided = true;
        } else if (g.mode == 2 && matching) {
          pass = true;
          decided = true;
        }
      }
      if (!decided && g.mode == 1) pass = true;
      if (!decided && g.mode == 2) pass = false;
    }
    int st = pass ? 1 : 2;
    if (g.kind == 2)
      product = st;
    else if (g.kind == 3)
      specialist = st;
    else
      other = st;
  }
  if (!held) return 3;
  if (other == 2) return 2;
  if (product == 1 || specialist == 1 || (product == 0 && specialist == 0)) return 1;
  return 2;
}

// ---------------------------------------------------------------------------
// Expression locks.

namespace {

struct Token {
  char type;  // 'S', 'N', '(', ')', '|', '&', '!'
  char text[12];
};

// Scans the expression into tokens; false with the syntax text on an error.
bool scanString(const char* s, size_t n, std::vector<Token>* toks, bool* negation,
                std::string* syntax) {
  toks->clear();
  toks->push_back(Token{'S', {}});
  char buf[64];
  size_t i = 0;
  while (i < n) {
    char ch = s[i];
    int position = int(i) + 1;
    if (ch == ' ' || ch == '\t') {
      ++i;
      continue;
    }
    if (toks->size() >= 1024) {
      *syntax = "Lock syntax, expression to large";
      return false;
    }
    Token t{};
    if (isdigit(static_cast<unsigned char>(ch))) {
      t.type = 'N';
      size_t k = 0;
      while (i < n && isdigit(static_cast<unsigned char>(s[i]))) {
        if (k < 10) t.text[k++] = s[i];
        ++i;
      }
    } else if (ch == 'U' || ch == 'D' || ch == 'C') {
      t.type = 'N';
      size_t k = 0;
      while (i < n && strchr("UDC0123456789", s[i]) && s[i]) {
        if (k > 0 && k < 11 && strchr("UDC", s[i])) {
          snprintf(buf, sizeof buf, "Lock syntax, [position %d]", int(i) + 1);
          *syntax = buf;
          return false;
        }
        if (k < 11) t.text[k++] = s[i];
        ++i;
      }
      if (k < 2) {
        snprintf(buf, sizeof buf, "Lock syntax: [position %d]", position);
        *syntax = buf;
        return false;
      }
    } else if (strchr("()|&!", ch)) {
      t.type = ch;
      if (ch == '!') *negation = true;
      ++i;
    } else {
      snprintf(buf, sizeof buf, "Lock syntax: [%c,position %d]",
               isprint(static_cast<unsigned char>(ch)) ? ch : '%', position);
      *syntax = buf;
      return false;
    }
    toks->push_back(t);
  }
  return true;
}

struct Evaluator {
  const std::vector<Token>& t;
  std::function<bool(uint32_t)> entityHeld;
  std::string syntax;
  long pos;

  bool term() {
    bool held = factor();
    if (!syntax.empty()) return false;
    if (pos > 0 && (t[size_t(pos)].type == '&' || t[size_t(pos)].type == '|')) {
      char op = t[size_t(pos)].type;
      --pos;
      bool left = term();
      if (!syntax.empty()) return false;
      held = op == '&' ? held && left : held || left;
    }
    return held;
  }

  bool factor() {
    if (pos <= 0) {
      syntax = "Lock syntax, wrong terminal value";
      return false;
    }
    const Token& k = t[size_t(pos)];
    bool held;
    if (k.type == 'N') {
      --pos;
      held = isdigit(static_cast<unsigned char>(k.text[0])) &&
             entityHeld(uint32_t(strtoull(k.text, nullptr, 10)));
    } else if (k.type == ')') {
      --pos;
      held = term();
      if (!syntax.empty()) return false;
      if (pos > 0 && t[size_t(pos)].type == '!') {
        held = !held;
        --pos;
      }
      if (pos <= 0 || t[size_t(pos)].type != '(') {
        syntax = "Lock syntax, missing bracket";
        return false;
      }
      --pos;
    } else {
      syntax = "Lock syntax, wrong terminal value";
      return false;
    }
    if (pos > 0 && t[size_t(pos)].type == '!') {
      char left = t[size_t(pos - 1)].type;
      if (left != 'N' && left != ')') {
        held = !held;
        --pos;
      }
    }
    return held;
  }
};

}  // namespace

int VOSK_ItemVerifyInternalV4(VoskClientInfo* c, VoskUserInfo* u, const uint8_t* lock, size_t len,
                              VOSK_GRANT_RECORD* grant, VoskErrorRecord* err, char* text) {
  DenialTable table;
  for (int pass = 0; pass < 2; ++pass) {
    if (lock[len - 1] != 0xC0) return fail(VOSK_ERR_NOT_A_LOCK, err, text);
    uint32_t sid = qmx::support::loadBe16(&lock[1]);
    std::string vendor;
    if (GetVendorName(c, sid, &vendor, err, text) != 0) return -1;
    const MappingVendor* mv = GetMappingInfo(c, vendor, err, text);
    if (!mv) return -1;
    if (!VerifyUser2Vendor(u, vendor, err, text)) return -1;
    table = DenialTable{};
    if (qosRules(c, u, sid, vendor, false, err, text) != 0) return -1;
    std::vector<Token> toks;
    bool negation = false;
    std::string syntax;
    if (!scanString(reinterpret_cast<const char*>(lock + 3), len - 4, &toks, &negation, &syntax)) {
      VOSK_error(VOSK_ERR_NOT_A_LOCK, err);
      if (text) {
        if (syntax.empty())
          setText(text, "Access Denied:");
        else
          setCut(text, 50, "Access Denied: %s", syntax);
      }
      return -1;
    }
    if (toks.size() == 1) {
      VOSK_error(0, err);
      if (text) text[0] = '\0';
      return 0;
    }
    Evaluator ev{toks,
                 [&](uint32_t pe) {
                   return VerifyPc2User(c, mv, vendor, u, pe, grant, &table, pass == 1) == 1;
                 },
                 std::string(), long(toks.size()) - 1};
    bool held = ev.term();
    if (!ev.syntax.empty()) {
      held = false;
    } else if (ev.pos > 0 && toks[size_t(ev.pos)].type == '!') {
      held = !held;
      --ev.pos;
    }
    if (held) {
      if (ev.pos > 0) return fail(VOSK_ERR_NOT_A_LOCK, err, text);
      VOSK_error(0, err);
      if (text) text[0] = '\0';
      return 0;
    }
    int sflag;
    uint32_t srate;
    GetServiceQoSAttributes(c, sid, &sflag, &srate);
    if (pass == 0 && sflag) {
      *grant = VOSK_GRANT_RECORD{};
      continue;
    }
    if (text) {
      if (!ev.syntax.empty()) {
        VOSK_error(VOSK_ERR_USER_DENIED, err);
        setCut(text, 50, "Access Denied: %s", ev.syntax);
      } else if (negation) {
        VOSK_error(VOSK_ERR_USER_DENIED, err);
        setText(text, "Access Denied: To permission expression");
      } else {
        MakeAccessDenied(vendor, &table, err, text);
      }
    }
    return -1;
  }
  return -1;
}

int VOSK_ItemVerifyInternal(VoskClientInfo* c, VoskUserInfo* u, const uint8_t* lock, size_t len,
                            VOSK_GRANT_RECORD* grant, VoskErrorRecord* err, char* text) {
  *grant = VOSK_GRANT_RECORD{};
  if (!lock || len == 0) return 0;
  if (len < 4) return fail(VOSK_ERR_NOT_A_LOCK, err, text);
  if (lock[0] == 4) return VOSK_ItemVerifyInternalV4(c, u, lock, len, grant, err, text);
  uint8_t last = lock[len - 1];
  if (lock[0] != 3 || ((last >> 4) != 0xC && (last & 0x0F) != 0xC))
    return fail(VOSK_ERR_NOT_A_LOCK, err, text);
  // Read in place: a check allocates nothing for the lock.
  if (!PeLockReader::valid(lock, len)) return fail(VOSK_ERR_NOT_A_LOCK, err, text);
  DenialTable table;
  for (int pass = 0; pass < 2; ++pass) {
    table = DenialTable{};
    bool refused = false;
    std::string vendor;
    uint32_t sid = 0;
    PeLockReader reader(lock, len);
    uint16_t sectionService = 0;
    while (reader.nextSection(&sectionService)) {
      sid = sectionService;
      if (GetVendorName(c, sid, &vendor, err, text) != 0) return -1;
      const MappingVendor* mv = GetMappingInfo(c, vendor, err, text);
      if (!mv) return -1;
      if (!VerifyUser2Vendor(u, vendor, err, text)) return -1;
      if (qosRules(c, u, sid, vendor, false, err, text) != 0) return -1;
      uint8_t type = mv->mappingType;
      bool anyMet = false;
      bool sectionAllowed = false;
      while (reader.nextClause()) {
        bool met = false, failed = false;
        uint32_t pe = 0;
        while (reader.nextEntity(&pe)) {
          int r = VerifyPc2User(c, mv, vendor, u, pe, grant, &table, pass == 1);
          if (r == 1) {
            met = true;
            break;
          }
          if (r == 2) failed = true;
        }
        if (met) {
          anyMet = true;
        } else if (failed) {
          if (type == 1) {
            refused = true;
          } else {
            sectionAllowed = true;
          }
          break;
        }
      }
      if (!refused && !sectionAllowed && type == 2 && anyMet) refused = true;
      if (refused) break;
    }
    if (!refused) {
      VOSK_error(0, err);
      if (text) text[0] = '\0';
      return 0;
    }
    int sflag;
    uint32_t srate;
    GetServiceQoSAttributes(c, sid, &sflag, &srate);
    if (pass == 0 && sflag) {
      *grant = VOSK_GRANT_RECORD{};
      continue;
    }
    return MakeAccessDenied(vendor, &table, err, text);
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Item-name patterns.

bool wildmatch(const char* p, const char* s) {
  // Iterative glob with one back-track point for '*'.
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*s) {
    if (*p == '*') {
      star = p++;
      mark = s;
    } else if (*p == '?' || *p == *s) {
      ++p;
      ++s;
    } else if (star) {
      p = star + 1;
      s = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

int fn_match(const char* pattern, const char* item) {
  if (!pattern || !item) return -1;
  std::string name = item;
  unsigned long long value = !name.empty() && allDigits(name) ? strtoull(item, nullptr, 10) : 0;
  const char* p = pattern;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    const char* s = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (s == p) continue;
    std::string alt(s, size_t(p - s));
    size_t dash = alt.find('-');
    std::string low = alt.substr(0, dash);
    if (low.empty()) continue;
    bool lowNum = allDigits(low);
    if (dash == std::string::npos) {
      if (lowNum ? value == strtoull(low.c_str(), nullptr, 10) : wildmatch(low.c_str(), item))
        return 0;
      continue;
    }
    std::string high = alt.substr(dash + 1);
    if (lowNum && allDigits(high, true)) {
      unsigned long long lo = strtoull(low.c_str(), nullptr, 10);
      unsigned long long hi = strtoull(high.c_str(), nullptr, 10);
      if (lo <= value && value <= hi) return 0;
    } else if (strcmp(low.c_str(), item) <= 0 && strcmp(high.c_str(), item) >= 0) {
      return 0;
    }
  }
  return -1;
}

// 0 held (flags bit 0 set, element stored), 43 not held.
int VerifyUser2Ais(VoskUserInfo* u, const std::string& vendor, int mode, uint16_t element,
                   uint16_t* elementOut, int* flags) {
  if (*flags & 1) return 0;
  const ProfileEntry* e = u->userProfile ? u->userProfile->findVendor(vendor) : nullptr;
  if (!e) return 0;
  bool listed = false;
  for (uint16_t c : e->codes)
    if (c == element) listed = true;
  if ((listed && mode == 1) || (!listed && mode != 1)) {
    *flags |= 1;
    if (elementOut) *elementOut = element;
    return 0;
  }
  return 43;
}

// The rules of a vendor, from the subscription rule list or a rule block.
std::vector<Rule> vendorRules(VoskClientInfo* c, const std::string& vendor, bool publication,
                              bool* anyTable, bool* vendorHasRules) {
  std::vector<Rule> rules;
  *anyTable = false;
  *vendorHasRules = false;
  if (!publication && !c->subscriptionRules.empty()) {
    *anyTable = true;
    for (const SubRule& r : c->subscriptionRules) {
      int cmp = strcmp(r.vendor.c_str(), vendor.c_str());
      if (cmp > 0) break;
      if (cmp == 0) rules.push_back(Rule{r.code, r.pattern});
    }
    *vendorHasRules = !rules.empty();
    return rules;
  }
  const RuleBlock* b = publication ? c->insertInfo.get() : c->subscriptionInfo.get();
  if (!b) return rules;
  *anyTable = true;
  if (const RuleVendor* rv = b->find(vendor)) {
    rules = rv->rules;
    *vendorHasRules = true;
  }
  return rules;
}

}  // namespace vosk

using namespace vosk;

namespace {

// Common entry: client by handle, user, checks switched off, migrated user.
// Returns 1 to go on (lock held, *c and *u set), 0 allowed at once, -1
// refused; the lock is released unless 1 is returned.
int commonEntry(int handle, bool amTest, VoskClientInfo** c, VoskUserInfo** u, VoskErrorRecord* err,
                char* text, bool* checksOff = nullptr) {
  *c = vosk_mutexLockWithHandle(handle, -1);
  if (!*c) {
    vosk_unlock();
    return fail(VOSK_ERR_NO_RESOURCES, err, text);
  }
  *u = FindUsrOfHandle(*c, uint32_t(handle));
  if (!*u) {
    vosk_unlock();
    return fail(VOSK_ERR_UNKNOWN_HANDLE, err, text);
  }
  if (!(*c)->permissioningEnabled || !(*u)->checkPermissions) {
    if (checksOff) {
      *checksOff = true;
      return 1;
    }
    vosk_unlock();
    VOSK_error(0, err);
    if (text) text[0] = '\0';
    return 0;
  }
  if (amTest && (*u)->amFlag) {
    vosk_unlock();
    return fail(VOSK_ERR_MIGRATED, err, text);
  }
  return 1;
}

// No subscription rules were read for the vendor, while the dictionary left
// some unread: they may have been the vendor's, so its items are refused.
int rulesUnread(const std::string& vendor, VoskErrorRecord* err, char* text) {
  VOSK_error(VOSK_ERR_USER_DENIED, err);
  setText(text, "Access Denied: to %s, its subscription rules could not be read", vendor.c_str());
  return -1;
}

int insertOrSubscribe(int handle, int serviceId, const char* item, VoskErrorRecord* err,
                      char* text, bool publication) {
  VoskClientInfo* c;
  VoskUserInfo* u;
  int rc = commonEntry(handle, true, &c, &u, err, text);
  if (rc != 1) return rc;
  struct Unlock {
    ~Unlock() { vosk_unlock(); }
  } unlock;
  std::string vendor;
  if (GetVendorName(c, uint32_t(serviceId), &vendor, err, text) != 0) return -1;
  const MappingVendor* mv = GetMappingInfo(c, vendor, err, text);
  if (!mv) return -1;
  if (publication && (mv->flags & 1)) {
    VOSK_error(VOSK_ERR_VENDOR_DENIED, err);
    setText(text, "deny all inserts setting");
    return -1;
  }
  if (!VerifyUser2Vendor(u, vendor, err, text)) return -1;
  if (qosRules(c, u, uint32_t(serviceId), vendor, true, err, text) != 0) return -1;
  bool anyTable, vendorHasRules;
  std::vector<Rule> rules = vendorRules(c, vendor, publication, &anyTable, &vendorHasRules);
  if (!publication && !vendorHasRules && c->subscriptionRulesUnread)
    return rulesUnread(vendor, err, text);
  if (!anyTable) {
    VOSK_error(0, err);
    if (text && publication) text[0] = '\0';
    return 0;
  }
  if (!vendorHasRules) {
    VOSK_error(0, err);
    if (text) text[0] = '\0';
    return 0;
  }
  DenialTable table;
  bool matched = false;
  const char* name = item ? item : "";
  for (const Rule& r : rules) {
    if (r.pattern.empty() || fn_match(r.pattern.c_str(), name) != 0) continue;
    matched = true;
    int flags = 0;
    if (VerifyUser2Ais(u, vendor, 1, r.code, nullptr, &flags) == 0 && (flags & 1)) {
      VOSK_error(0, err);
      if (text) text[0] = '\0';
      return 0;
    }
    SmartMakeAccessDenied(c, r.code, 0, &table, 2);
  }
  if (matched) return MakeAccessDenied(vendor, &table, err, text);
  VOSK_error(VOSK_ERR_USER_DENIED, err);
  if (publication)
    setText(text, "Access Denied: to %s, no publication rules for item", vendor.c_str());
  else
    setText(text, "Access Denied: to %s, no subscription rules for item", vendor.c_str());
  return -1;
}

}  // namespace

int VOSK_ItemVerify(int handle, const VOSK_LOCK* lock, VoskErrorRecord* err, char* text) {
  if (!lock || !lock->data || lock->length <= 0) return 0;
  if (lock->length < 4) return fail(VOSK_ERR_NOT_A_LOCK, err, text);
  bool v4 = lock->data[0] == 4;
  VoskClientInfo* c;
  VoskUserInfo* u;
  if (!v4) {
    uint8_t last = lock->data[lock->length - 1];
    if (lock->data[0] != 3 || ((last >> 4) != 0xC && (last & 0x0F) != 0xC))
      return fail(VOSK_ERR_NOT_A_LOCK, err, text);
  }
  int rc = commonEntry(handle, !v4, &c, &u, err, text);
  if (rc != 1) return rc;
  VOSK_GRANT_RECORD grant{};
  rc = VOSK_ItemVerifyInternal(c, u, lock->data, size_t(lock->length), &grant, err, text);
  vosk_unlock();
  return rc;
}

int VOSK_InsertVerify(int handle, int serviceId, const char* item, VoskErrorRecord* err,
                      char* text) {
  return insertOrSubscribe(handle, serviceId, item, err, text, true);
}

int VOSK_SubscribeVerify(int handle, int serviceId, const char* item, VoskErrorRecord* err,
                         char* text) {
  return insertOrSubscribe(handle, serviceId, item, err, text, false);
}

int VOSK_GetSubscribeList(int handle, int serviceId, char** list, VoskErrorRecord* err,
                          char* text) {
  static char gList[65537];
  if (!list) return fail(21, err, text);
  VoskClientInfo* c;
  VoskUserInfo* u;
  bool off = false;
  int rc = commonEntry(handle, false, &c, &u, err, text, &off);
  if (rc != 1) return rc;
  struct Unlock {
    ~Unlock() { vosk_unlock(); }
  } unlock;
  if (off) {
    snprintf(gList, sizeof gList, "*");
    *list = gList;
    VOSK_error(0, err);
    return 0;
  }
  std::string vendor;
  if (GetVendorName(c, uint32_t(serviceId), &vendor, err, text) != 0) return -1;
  if (!GetMappingInfo(c, vendor, err, text)) return -1;
  if (!VerifyUser2Vendor(u, vendor, err, text)) return -1;
  bool anyTable, vendorHasRules;
  std::vector<Rule> rules = vendorRules(c, vendor, false, &anyTable, &vendorHasRules);
  if (!vendorHasRules && c->subscriptionRulesUnread) return rulesUnread(vendor, err, text);
  if (!anyTable || !vendorHasRules) {
    snprintf(gList, sizeof gList, "*");
  } else {
    std::string out;
    for (const Rule& r : rules) {
      int flags = 0;
      if (VerifyUser2Ais(u, vendor, 1, r.code, nullptr, &flags) != 0 || !(flags & 1)) continue;
      if (out.size() + r.pattern.size() + 2 > sizeof gList) continue;
      if (!out.empty()) out += ' ';
      out += r.pattern;
    }
    snprintf(gList, sizeof gList, "%s", out.c_str());
  }
  *list = gList;
  VOSK_error(0, err);
  return 0;
}

int VOSK_CreateKey(int handle, int serviceId, void** key, int* status, VoskErrorRecord* err) {
  if (!key || !status) return VOSK_error(VOSK_ERR_NULL_ARG, err), -1;
  bool allocated = false;
  auto newKey = [&]() {
    if (*key) return true;
    *key = malloc(1);
    allocated = *key != nullptr;
    return allocated;
  };
  VoskClientInfo* c = vosk_mutexLockWithHandle(handle, -1);
  if (!c) {
    vosk_unlock();
    return -1;
  }
  struct Unlock {
    ~Unlock() { vosk_unlock(); }
  } unlock;
  VoskUserInfo* u = FindUsrOfHandle(c, uint32_t(handle));
  if (!u) return VOSK_error(VOSK_ERR_UNKNOWN_HANDLE, err), -1;
  if (!newKey()) return VOSK_error(VOSK_ERR_KEY_MALLOC, err), -1;
  auto failKey = [&](int code) {
    if (allocated) {
      free(*key);
      *key = nullptr;
    }
    if (code) VOSK_error(code, err);
    return -1;
  };
  if (c->permissioningEnabled && u->checkPermissions) {
    if (u->amFlag) return failKey(VOSK_ERR_MIGRATED);
    std::string vendor;
    if (GetVendorName(c, uint32_t(serviceId), &vendor, err, nullptr) != 0) return failKey(0);
    if (!GetMappingInfo(c, vendor, err, nullptr)) return failKey(0);
    if (!VerifyUser2Vendor(u, vendor, err, nullptr)) return failKey(0);
  }
  *status = 0;
  VOSK_error(0, err);
  return 0;
}

int VOSK_GetUserSubServices(int handle, int serviceId, VOSK_SUBSERVICE** list, int* count,
                            VoskErrorRecord* err, char* text) {
  if (!list || !count) return fail(VOSK_ERR_NULL_ARG, err, text);
  *list = nullptr;
  *count = 0;
  VoskClientInfo* c;
  VoskUserInfo* u;
  bool off = false;
  int rc = commonEntry(handle, false, &c, &u, err, text, &off);
  if (rc != 1) return rc;
  struct Unlock {
    ~Unlock() { vosk_unlock(); }
  } unlock;
  if (off) return fail(VOSK_ERR_PERM_DISABLED, err, text);
  std::string vendor;
  if (GetVendorName(c, uint32_t(serviceId), &vendor, err, text) != 0) return -1;
  if (!GetMappingInfo(c, vendor, err, text)) return -1;
  const ProfileEntry* e = u->userProfile ? u->userProfile->findVendor(vendor) : nullptr;
  if (!e) return fail(VOSK_ERR_USER_DENIED, err, text);
  VOSK_error(0, err);
  if (e->codes.empty()) return 0;
  VOSK_SUBSERVICE* out =
      static_cast<VOSK_SUBSERVICE*>(calloc(e->codes.size(), sizeof(VOSK_SUBSERVICE)));
  if (!out) {
    VOSK_error(VOSK_ERR_USER_PROFILE_MALLOC, err);
    setText(text, "Cannot malloc() space for AIS list");
    return -1;
  }
  for (size_t i = 0; i < e->codes.size(); ++i) {
    const DictEntry* d = nullptr;
    int kind = LookupMapFromAis(c, e->codes[i], &d);
    if (d) snprintf(out[i].name, sizeof out[i].name, "%s", d->name.c_str());
    out[i].type = kind == 1 ? 'E' : kind == 2 ? 'P' : kind == 3 ? 'S' : 'U';
  }
  *list = out;
  *count = int(e->codes.size());
  return 0;
}

int VOSK_PeToSubService(int serviceId, VOSK_PE_SUBSERVICE** list, int* count,
                        VoskErrorRecord* err, char* text) {
  return VOSK_PeToSubServiceMC(serviceId, list, count, err, text, -1);
}

int VOSK_PeToSubServiceMC(int serviceId, VOSK_PE_SUBSERVICE** list, int* count,
                          VoskErrorRecord* err, char* text, int clientId) {
  if (!list || !count) return fail(VOSK_ERR_NULL_ARG, err, text);
  *list = nullptr;
  *count = 0;
  VoskClientInfo* c = clientId == -1 ? vosk_mutexLock() : vosk_mutexLockMC(clientId);
  struct Unlock {
    ~Unlock() { vosk_unlock(); }
  } unlock;
  if (!c) return fail(VOSK_ERR_NO_RESOURCES, err, text);
  if (!c->permissioningEnabled) return fail(VOSK_ERR_PERM_DISABLED, err, text);
  std::string vendor;
  if (GetVendorName(c, uint32_t(serviceId), &vendor, err, text) != 0) return -1;
  const MappingVendor* mv = GetMappingInfo(c, vendor, err, text);
  if (!mv) return -1;
  VOSK_error(0, err);
  size_t n = 0;
  for (const MappingGroup& g : mv->groups) n += g.entities.size();
  if (n == 0) return 0;
  VOSK_PE_SUBSERVICE* out = static_cast<VOSK_PE_SUBSERVICE*>(calloc(n, sizeof *out));
  if (!out) {
    VOSK_error(VOSK_ERR_USER_PROFILE_MALLOC, err);
    setText(text, "Cannot malloc() space for PE list");
    return -1;
  }
  size_t k = 0;
  for (const MappingGroup& g : mv->groups) {
    for (const MappingEntity& me : g.entities) {
      VOSK_PE_SUBSERVICE& r = out[k++];
      r.entity = me.pe;
      r.type = g.kind == 1 ? 'E' : g.kind == 2 ? 'P' : g.kind == 3 ? 'S' : 'U';
      r.op = g.mode == 1 ? '&' : g.mode == 2 ? '|' : 'U';
      r.count = int(me.codes.size());
      if (!me.codes.empty()) {
        r.names = static_cast<char(*)[33]>(calloc(me.codes.size(), 33));
        if (!r.names) {
          for (size_t j = 0; j < k; ++j) free(out[j].names);
          free(out);
          VOSK_error(VOSK_ERR_USER_PROFILE_MALLOC, err);
          setText(text, "Cannot malloc() space for PE list");
          return -1;
        }
        for (size_t j = 0; j < me.codes.size(); ++j) {
          const DictEntry* d = c->dictionary ? c->dictionary->find(me.codes[j]) : nullptr;
          if (d) snprintf(r.names[j], 33, "%s", d->name.c_str());
        }
      }
    }
  }
  *list = out;
  *count = int(n);
  return 0;
}

// ---------------------------------------------------------------------------
// Grant records for usage logging (lock held).

namespace vosk {

namespace {

int successByRules(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                   VOSK_GRANT_RECORD* grant, bool publication) {
  if (!d->itemName || !*d->itemName) return 0;
  std::string vendor;
  if (GetVendorName(c, d->serviceId, &vendor, nullptr, nullptr) != 0) return -1;
  const MappingVendor* mv = GetMappingInfo(c, vendor, nullptr, nullptr);
  if (!mv || (publication && (mv->flags & 1))) return -1;
  if (!VerifyUser2Vendor(u, vendor, nullptr, nullptr)) return -1;
  if (qosRules(c, u, d->serviceId, vendor, true, nullptr, nullptr) != 0) return -1;
  bool anyTable, vendorHasRules;
  std::vector<Rule> rules = vendorRules(c, vendor, publication, &anyTable, &vendorHasRules);
  if (!vendorHasRules) return 0;
  for (const Rule& r : rules) {
    if (r.pattern.empty() || fn_match(r.pattern.c_str(), d->itemName) != 0) continue;
    int flags = 0;
    if (VerifyUser2Ais(u, vendor, 1, r.code, nullptr, &flags) != 0 || !(flags & 1)) continue;
    switch (LookupMapFromAis(c, r.code, nullptr)) {
      case 1: grant->exchangeGranted = 1, grant->exchangeElement = r.code; break;
      case 2: grant->productGranted = 1, grant->productElement = r.code; break;
      case 3: grant->specialistGranted = 1, grant->specialistElement = r.code; break;
      default: break;
    }
    return 0;
  }
  return -1;
}

}  // namespace

int VOSK_SubscriptionSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                                VOSK_GRANT_RECORD* grant) {
  return successByRules(c, u, d, grant, false);
}

int VOSK_PublicationSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                               VOSK_GRANT_RECORD* grant) {
  return successByRules(c, u, d, grant, true);
}

int VOSK_ItemSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                        VOSK_GRANT_RECORD* grant) {
  *grant = VOSK_GRANT_RECORD{};
  std::string vendor;
  if (GetVendorName(c, d->serviceId, &vendor, nullptr, nullptr) != 0) return -1;
  if (c->subscriptionInfo && c->subscriptionInfo->find(vendor))
    return VOSK_SubscriptionSuccessLog(c, u, d, grant);
  VoskErrorRecord e{};
  return VOSK_ItemVerifyInternal(c, u, d->lock, d->lock ? size_t(d->lockLength > 0 ? d->lockLength : 0) : 0,
                                 grant, &e, nullptr) == 0
             ? 0
             : -1;
}

int VOSK_InsertSuccessLog(VoskClientInfo* c, VoskUserInfo* u, const VOSK_USAGE_DATA* d,
                          VOSK_GRANT_RECORD* grant) {
  *grant = VOSK_GRANT_RECORD{};
  std::string vendor;
  if (GetVendorName(c, d->serviceId, &vendor, nullptr, nullptr) != 0) return -1;
  if (c->insertInfo && c->insertInfo->find(vendor)) return VOSK_PublicationSuccessLog(c, u, d, grant);
  return 0;
}

}  // namespace vosk
