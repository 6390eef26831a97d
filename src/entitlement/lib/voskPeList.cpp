// Permission-entity lists: the entities a user's element codes reach for the
// vendor of a service, through the mapping table inverted per vendor (code to
// entities), optionally limited to ranges of entity numbers, less those the
// user's permission bitmap takes away. Results are cached per vendor map by
// two hashes of the user's codes (and the codes themselves) for an hour.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "entitlement/lib/voskInternal.h"
#include "entitlement/lib/voskVerify.h"
#include "foundation/Plat/Clock.h"

namespace vosk {

struct PeRange {
  uint32_t low, high;
};
using RangeList = std::vector<PeRange>;

struct PeCacheEntry {
  int64_t lastUse;  // seconds
  std::vector<uint16_t> codes;
  std::vector<uint32_t> pes;
};

struct VoskVendorMap {
  std::string vendor;
  std::string rangeText;  // the cleaned range text it was built with
  std::unordered_map<uint16_t, std::set<uint32_t>> codes[3];  // exchange, product, specialist
  std::set<uint32_t> exchangePes, productPes;
  std::unordered_map<uint64_t, PeCacheEntry> cache;  // (hash1 << 32) | hash2
};

struct VoskInvertedDictionary {
  std::vector<VoskVendorMap> maps;
  VoskVendorMap* find(const std::string& vendor) {
    for (VoskVendorMap& m : maps)
      if (m.vendor == vendor) return &m;
    return nullptr;
  }
};

void VoskInvertedDictionaryDeleter::operator()(VoskInvertedDictionary* d) const { delete d; }

namespace {

const size_t kText = 256;

int64_t nowSeconds() { return qmx::support::monotonicMs() / 1000; }

// Keeps what is neither white space nor a letter, at most 1023 characters.
std::string cleanRanges(const char* text) {
  std::string out;
  for (const char* p = text; p && *p && out.size() < 1023; ++p) {
    unsigned char ch = static_cast<unsigned char>(*p);
    if (isspace(ch) || isalpha(ch)) continue;
    out.push_back(char(ch));
  }
  return out;
}

}  // namespace

// "1-5,9": ranges of entity numbers; empty when the text does not start with
// a number. The parse stops at anything it cannot read and keeps what it has.
RangeList NumberParser(const char* text) {
  RangeList out;
  std::string clean = cleanRanges(text);
  const char* p = clean.c_str();
  bool haveLow = false;
  uint32_t low = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    char* end = nullptr;
    unsigned long v = strtoul(p, &end, 10);
    if (v >= 4294967295ul) break;
    p = end;
    uint32_t n = uint32_t(v);
    if (*p == ',') {
      out.push_back(PeRange{haveLow ? low : n, n});
      haveLow = false;
      ++p;
    } else if (*p == '-') {
      low = n;
      haveLow = true;
      ++p;
      if (*p == '-') break;
    } else {
      if (*p == '\0') out.push_back(PeRange{haveLow ? low : n, n});
      break;
    }
  }
  return out;
}

namespace {

bool inRanges(const RangeList& r, uint32_t pe) {
  for (const PeRange& x : r)
    if (x.low <= pe && pe <= x.high) return true;
  return false;
}

VoskInvertedDictionary* makeInvertedDictionary(const MappingTable& table, const std::string& vendor,
                                               const std::string& rangeText) {
  auto* dict = new VoskInvertedDictionary;
  for (const MappingVendor& mv : table.vendors) {
    if (mv.mappingType != 1) continue;
    bool usable = true;
    for (const MappingGroup& g : mv.groups)
      if (g.mode != 2 || g.kind < 1 || g.kind > 3) usable = false;
    if (!usable) continue;
    VoskVendorMap m;
    m.vendor = mv.vendor;
    RangeList filter;
    bool filtered = false;
    if (mv.vendor == vendor && !rangeText.empty()) {
      m.rangeText = rangeText;
      filter = NumberParser(rangeText.c_str());
      filtered = !filter.empty();
    }
    for (const MappingGroup& g : mv.groups) {
      for (const MappingEntity& e : g.entities) {
        if (g.kind == 1) m.exchangePes.insert(e.pe);
        if (g.kind == 2) m.productPes.insert(e.pe);
        if (filtered && !inRanges(filter, e.pe)) continue;
        for (uint16_t code : e.codes) m.codes[g.kind - 1][code].insert(e.pe);
      }
    }
    dict->maps.insert(dict->maps.begin(), std::move(m));
  }
  return dict;
}

// Two hashes of the codes' bytes as a profile holds them (host order): one
// forward, one backward.
void codeHashes(const std::vector<uint16_t>& codes, uint32_t* h1, uint32_t* h2) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(codes.data());
  size_t n = codes.size() * 2;
  uint32_t a = 0, r = 0;
  for (size_t i = 0; i < n; ++i) {
    a = a * 16 + b[i];
    a ^= a >> 12;
    r = r * 16 + b[n - 1 - i];
    r ^= r >> 12;
  }
  *h1 = a;
  *h2 = r;
}

// Drops cache entries unused for an hour, at most once a second for the
// whole process (the library lock is held).
void purgeCache(VoskVendorMap* m, int64_t now) {
  static int64_t lastPurge = 0;
  if (now == lastPurge) return;
  lastPurge = now;
  for (auto it = m->cache.begin(); it != m->cache.end();) {
    if (now - it->second.lastUse > 3600)
      it = m->cache.erase(it);
    else
      ++it;
  }
}

std::vector<uint32_t> makePEList(VoskVendorMap* m, const Profile* profile, const RangeList& ranges) {
  const ProfileEntry* e = profile ? profile->findVendor(m->vendor) : nullptr;
  if (!e) return {};
  uint32_t h1, h2;
  codeHashes(e->codes, &h1, &h2);
  uint64_t key = (uint64_t(h1) << 32) | h2;
  int64_t now = nowSeconds();
  auto hit = m->cache.find(key);
  if (hit != m->cache.end() && hit->second.codes == e->codes) {
    hit->second.lastUse = now;
    return hit->second.pes;
  }
  std::set<uint32_t> sets[3];
  for (int k = 0; k < 3; ++k) {
    for (uint16_t code : e->codes) {
      auto it = m->codes[k].find(code);
      if (it == m->codes[k].end()) continue;
      for (uint32_t pe : it->second)
        if (inRanges(ranges, pe)) sets[k].insert(pe);
    }
  }
  const std::set<uint32_t>& A = sets[0];
  const std::set<uint32_t>& B = sets[1];
  std::set<uint32_t> result(sets[2].begin(), sets[2].end());
  for (uint32_t pe : A)
    if (!(m->productPes.count(pe) && !B.count(pe))) result.insert(pe);
  for (uint32_t pe : B)
    if (!(m->exchangePes.count(pe) && !A.count(pe))) result.insert(pe);
  std::vector<uint32_t> out(result.begin(), result.end());
  purgeCache(m, now);
  if (!out.empty() && h1 != 0 && h2 != 0 && !m->cache.count(key))
    m->cache[key] = PeCacheEntry{now, e->codes, out};
  return out;
}

int failText(int code, VoskErrorRecord* err, char* text) {
  VOSK_error(code, err);
  if (text) VOSK_perror(text, int(kText), nullptr, err);
  return -1;
}

void setCut(char* text, size_t max, const char* fmt, const std::string& arg) {
  if (!text) return;
  char buf[1024];
  snprintf(buf, sizeof buf, fmt, arg.c_str());
  size_t n = strnlen(buf, max);
  memcpy(text, buf, n);
  text[n] = '\0';
}

}  // namespace

}  // namespace vosk

using namespace vosk;

int VOSK_GetPEList(int handle, int serviceId, const char* ranges, int* count, uint32_t** list,
                   VoskErrorRecord* error, char* text) {
  if (!count || !list) return VOSK_error(VOSK_ERR_NULL_ARG, error), -1;
  *count = 0;
  *list = nullptr;
  VoskClientInfo* c = vosk_mutexLockWithHandle(handle, -1);
  struct Unlock {
    ~Unlock() { vosk_mutexUnlock(); }
  } unlock;
  if (!c) return -1;
  VoskUserInfo* u = FindUsrOfHandle(c, uint32_t(handle));
  if (!u) return failText(VOSK_ERR_UNKNOWN_HANDLE, error, text);
  if (!c->permissioningEnabled || !u->checkPermissions)
    return failText(VOSK_ERR_PERM_DISABLED, error, text);
  const ServiceEntry* service = c->services ? c->services->find(uint32_t(serviceId)) : nullptr;
  if (!u->userProfile) {
    VOSK_error(VOSK_ERR_VENDOR_DENIED, error);
    setCut(text, 70, "Access Denied: VOSK User Profile denied access to vendor %s",
           service ? service->vendor : std::string());
    return -1;
  }
  std::string vendor;
  if (GetVendorName(c, uint32_t(serviceId), &vendor, error, text) != 0) return -1;
  std::string clean = cleanRanges(ranges);
  if (c->mapping) {
    if (c->inverted) {
      VoskVendorMap* m = c->inverted->find(vendor);
      if (m && m->rangeText != clean) c->inverted.reset();
    }
    if (!c->inverted) c->inverted.reset(makeInvertedDictionary(*c->mapping, vendor, clean));
  }
  if (!c->mapping || !c->inverted || c->inverted->maps.empty())
    return failText(VOSK_ERR_NO_MAPPING_TABLE, error, text);
  VoskVendorMap* m = c->inverted->find(vendor);
  if (!m) {
    VOSK_error(VOSK_ERR_NO_MAPPING, error);
    setCut(text, 70, "Access Denied: Mapping Table missing for vendor %s", vendor);
    return -1;
  }
  RangeList rl = NumberParser(ranges);
  if (rl.empty()) rl.push_back(PeRange{0, 4294967295u});
  std::vector<uint32_t> pes = makePEList(m, u->userProfile.get(), rl);
  if (!pes.empty() && !u->permissionBitmap.empty()) {
    bool named = false;
    std::string words = u->jnvpexServices;
    size_t at = 0;
    while (!named && at < words.size()) {
      size_t s = words.find_first_not_of(' ', at);
      if (s == std::string::npos) break;
      size_t e = words.find(' ', s);
      if (e == std::string::npos) e = words.size();
      named = words.compare(s, e - s, vendor) == 0;
      at = e;
    }
    if (named) {
      uint64_t base = u->permissionBitmapBase;
      uint64_t bits = uint64_t(u->permissionBitmap.size()) * 8;
      pes.erase(std::remove_if(pes.begin(), pes.end(),
                               [&](uint32_t p) {
                                 if (p < base || p >= base + bits) return false;
                                 uint64_t k = p - base;
                                 return ((u->permissionBitmap[k / 8] >> (k % 8)) & 1) != 0;
                               }),
                pes.end());
    }
  }
  VOSK_error(0, error);
  if (pes.empty()) return 0;
  auto* out = static_cast<uint32_t*>(malloc(pes.size() * sizeof(uint32_t)));
  if (!out) return failText(VOSK_ERR_LIST_MALLOC, error, text);
  memcpy(out, pes.data(), pes.size() * sizeof(uint32_t));
  *count = int(pes.size());
  *list = out;
  return 0;
}
