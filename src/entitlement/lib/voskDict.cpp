// The daemon's dictionary: message 63 (possibly in fragments) carrying a
// database image whose table section holds the dictionary record, the
// mapping table, the service table, the usage filter and a configuration
// record. Each table is decoded here once, checked against its own length.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>

#include "entitlement/lib/voskInternal.h"

namespace vosk {

namespace {

// Record header: kind, 3 bytes, length.
const size_t kRec = 8;

}  // namespace

const DictEntry* DictTable::find(uint32_t code) const {
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (entries[mid].code == code) return &entries[mid];
    if (entries[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const ServiceEntry* ServiceTable::find(uint32_t id) const {
  for (const ServiceEntry& s : services)
    if (s.id == id) return &s;
  return nullptr;
}

const MappingEntity* MappingGroup::find(uint32_t pe) const {
  size_t lo = 0, hi = entities.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (entities[mid].pe == pe) return &entities[mid];
    if (entities[mid].pe < pe)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const MappingVendor* MappingTable::find(const std::string& vendor) const {
  for (const MappingVendor& v : vendors)
    if (v.vendor == vendor) return &v;
  return nullptr;
}

const RuleVendor* RuleBlock::find(const std::string& vendor) const {
  for (const RuleVendor& v : vendors)
    if (v.vendor == vendor) return &v;
  return nullptr;
}

//   count e u32 | e × {code u32, offset u32} | entries
//   entry at 12 + 8e + offset: name (padded) | marker | [type, subscription]
bool decodeDictionary(const uint8_t* p, size_t n, DictTable* out) {
  if (n < kRec + 4) return false;
  Reader r(p, n);
  r.skip(kRec);
  uint32_t e = r.be32();
  if (e > r.left() / 8) e = uint32_t(r.left() / 8);
  size_t entriesAt = kRec + 4 + size_t(e) * 8;
  out->entries.reserve(e);
  for (uint32_t i = 0; i < e; ++i) {
    DictEntry d;
    d.code = be32(p + kRec + 4 + size_t(i) * 8);
    uint32_t off = be32(p + kRec + 8 + size_t(i) * 8);
    if (off > n - entriesAt) break;
    Reader er(p + entriesAt + off, n - entriesAt - off);
    d.name = er.padded();
    d.marker = er.u8();
    if (d.marker == 2) {
      d.typeLetter = char(er.u8());
      d.subLetter = char(er.u8());
    }
    if (!er.ok()) break;
    out->entries.push_back(std::move(d));
  }
  return true;
}

//   n u16 | n ids u16 | n vendors (padded) | [n timeliness u16 | n quality u32]
bool decodeServices(const uint8_t* p, size_t n, ServiceTable* out) {
  if (n < kRec + 2) return false;
  Reader r(p, n);
  r.skip(kRec);
  uint16_t count = r.be16();
  if (count > r.left() / 2) count = uint16_t(r.left() / 2);
  out->services.resize(count);
  for (uint16_t i = 0; i < count; ++i) out->services[i].id = r.be16();
  size_t named = 0;
  for (; named < count; ++named) {
    std::string v = r.padded();
    if (!r.ok()) break;
    out->services[named].vendor = std::move(v);
  }
  out->services.resize(named);
  if (r.ok() && r.left() >= size_t(named) * 6) {
    for (size_t i = 0; i < named; ++i) out->services[i].timeliness = r.be16();
    for (size_t i = 0; i < named; ++i) {
      out->services[i].quality = r.be32();
      out->services[i].hasQos = true;
    }
  }
  return true;
}

//   vendors u16 | entries: vendor (padded), entry length u32, groups u16,
//   mapping type u8, flags u8, groups: length u32, m u32, mode u8, kind u8,
//   2 bytes, m × {pe u32, offset u32}, code lists (c u16, codes u16...)
bool decodeMapping(const uint8_t* p, size_t n, MappingTable* out) {
  if (n < kRec + 2) return false;
  uint16_t vendors = be16(p + kRec);
  size_t at = kRec + 2;
  for (uint16_t v = 0; v < vendors && at < n; ++v) {
    Reader r(p + at, n - at);
    MappingVendor mv;
    mv.vendor = r.padded();
    uint32_t entryLen = r.be32();
    uint16_t groups = r.be16();
    mv.mappingType = r.u8();
    mv.flags = r.u8();
    if (!r.ok() || entryLen < r.pos() || entryLen > n - at) break;
    size_t g = at + r.pos();
    size_t entryEnd = at + entryLen;
    for (uint16_t k = 0; k < groups && entryEnd - g >= 12; ++k) {
      uint32_t groupLen = be32(p + g);
      uint32_t m = be32(p + g + 4);
      if (groupLen < 12 || groupLen > entryEnd - g) break;
      MappingGroup mg;
      mg.mode = p[g + 8];
      mg.kind = p[g + 9];
      size_t listsAt = 12;
      if (m > (groupLen - listsAt) / 8) m = uint32_t((groupLen - listsAt) / 8);
      listsAt += size_t(m) * 8;
      mg.entities.reserve(m);
      for (uint32_t i = 0; i < m; ++i) {
        MappingEntity me;
        me.pe = be32(p + g + 12 + size_t(i) * 8);
        uint32_t off = be32(p + g + 16 + size_t(i) * 8);
        if (off <= groupLen - listsAt) {
          Reader cr(p + g + listsAt + off, groupLen - listsAt - off);
          uint16_t c = cr.be16();
          if (cr.ok() && c <= cr.left() / 2) {
            me.codes.reserve(c);
            for (uint16_t j = 0; j < c; ++j) me.codes.push_back(cr.be16());
          }
        }
        mg.entities.push_back(std::move(me));
      }
      mv.groups.push_back(std::move(mg));
      g += groupLen;
    }
    out->vendors.push_back(std::move(mv));
    at = entryEnd;
  }
  return true;
}

//   flags u32 | user, position, application, item filters (padded texts)
bool decodeFilter(const uint8_t* p, size_t n, FilterTable* out) {
  if (n < kRec + 4) return false;
  Reader r(p, n);
  r.skip(kRec);
  out->flags = r.be32();
  out->user = r.padded();
  out->position = r.padded();
  out->application = r.padded();
  out->item = r.padded();
  return true;
}

//   vendors u16 | entries: length u16, rules r u16, vendor (padded),
//   rules: length u16, code u16, pattern length u16, pattern bytes
bool decodeRuleBlock(const uint8_t* p, size_t n, RuleBlock* out) {
  if (n < 2) {
    out->whole = false;
    return false;
  }
  uint16_t vendors = be16(p);
  size_t at = 2;
  uint16_t v = 0;
  for (; v < vendors && n - at >= 4; ++v) {
    uint16_t entryLen = be16(p + at);
    if (entryLen < 4 || entryLen > n - at) break;
    Reader r(p + at, entryLen);
    r.skip(2);
    uint16_t rules = r.be16();
    RuleVendor rv;
    rv.vendor = r.padded();
    if (!r.ok()) break;
    size_t ra = r.pos();
    uint16_t k = 0;
    for (; k < rules && entryLen - ra >= 6; ++k) {
      const uint8_t* q = p + at + ra;
      uint16_t ruleLen = be16(q);
      uint16_t plen = be16(q + 4);
      if (ruleLen < 6 || ruleLen > entryLen - ra || plen > ruleLen - 6) break;
      Rule rule;
      rule.code = be16(q + 2);
      rule.pattern.assign(reinterpret_cast<const char*>(q + 6), plen);
      rv.rules.push_back(std::move(rule));
      ra += ruleLen;
    }
    if (k < rules) out->whole = false;
    out->vendors.push_back(std::move(rv));
    at += entryLen;
  }
  if (v < vendors) out->whole = false;
  return true;
}

//   entries u16 | entries: length u16, service (padded), quality id u16,
//   second u16, pairs p u16, p × (name, value) padded texts
bool decodeQosBlock(const uint8_t* p, size_t n, QosBlock* out) {
  if (n < 2) return false;
  uint16_t count = be16(p);
  size_t at = 2;
  for (uint16_t i = 0; i < count && n - at >= 2; ++i) {
    uint16_t len = be16(p + at);
    if (len < 2 || len > n - at) break;
    Reader r(p + at, len);
    r.skip(2);
    QosEntry e;
    e.service = r.padded();
    e.qualityId = r.be16();
    e.second = r.be16();
    uint16_t pairs = r.be16();
    for (uint16_t k = 0; k < pairs && r.ok(); ++k) {
      std::string a = r.padded();
      std::string b = r.padded();
      if (!r.ok()) break;
      e.pairs.emplace_back(std::move(a), std::move(b));
    }
    out->entries.push_back(std::move(e));
    at += len;
  }
  return true;
}

namespace {

// A name from the daemon as a log line shows it: printable ASCII, at most 64
// characters.
std::string shownName(const std::string& name) {
  std::string out;
  for (char ch : name.substr(0, 64)) out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
  return name.size() > 64 ? out + "..." : out;
}

}  // namespace

//   count u16 | items: n u16, name NUL value (n bytes), padded to even
bool decodeConfig(const uint8_t* p, size_t n, ConfigRecord* out) {
  auto unread = [out](const std::string& what, bool rules) {
    out->unread.push_back("entitlement dictionary: " + what);
    if (rules) out->subscriptionRulesUnread = true;
  };
  if (n < kRec + 2) {
    unread("the configuration record is too short to read", true);
    return false;
  }
  uint16_t count = be16(p + kRec);
  size_t at = kRec + 2;
  uint16_t i = 0;
  for (; i < count && n - at >= 3; ++i) {
    uint16_t len = be16(p + at);
    const uint8_t* item = p + at + 2;
    size_t next = 2 + size_t(len) + (len % 2);
    if (size_t(len) > n - at - 2) break;
    at = next > n - at ? n : at + next;
    const uint8_t* nul = len < 2 ? nullptr : static_cast<const uint8_t*>(memchr(item, 0, len));
    if (!nul) {
      unread("configuration entry " + std::to_string(i + 1) + " has no name", true);
      continue;
    }
    std::string name(reinterpret_cast<const char*>(item), size_t(nul - item));
    size_t valueLen = len - name.size() - 1;
    const uint8_t* value = nul + 1;
    std::string text(reinterpret_cast<const char*>(value), valueLen);
    const bool known = strcasecmp(name.c_str(), "serviceID") == 0 ||
                       strcasecmp(name.c_str(), "Insert_Info") == 0 ||
                       strcasecmp(name.c_str(), "Subscription_Info") == 0 ||
                       strcasecmp(name.c_str(), "QOS_MAPPING") == 0 ||
                       strcasecmp(name.c_str(), "PERM_STATE") == 0 ||
                       name.compare(0, 5, "LSBE.") == 0;
    if (!known) {
      // Another daemon's version, or a damaged name: whatever it carried
      // (subscription rules, perhaps) is not read.
      unread("configuration entry \"" + shownName(name) + "\" is not one this client reads", true);
      continue;
    }
    if (valueLen == 0) continue;
    if (strcasecmp(name.c_str(), "serviceID") == 0) {
      out->hasServiceId = true;
      out->serviceId = text.c_str();
    } else if (strcasecmp(name.c_str(), "Insert_Info") == 0) {
      out->insertInfo.reset(new RuleBlock);
      decodeRuleBlock(value, valueLen, out->insertInfo.get());
      if (!out->insertInfo->whole)
        unread("configuration entry \"" + name + "\" could not be read whole", false);
    } else if (strcasecmp(name.c_str(), "Subscription_Info") == 0) {
      out->subscriptionInfo.reset(new RuleBlock);
      decodeRuleBlock(value, valueLen, out->subscriptionInfo.get());
      if (!out->subscriptionInfo->whole)
        unread("configuration entry \"" + name + "\" could not be read whole", true);
    } else if (strcasecmp(name.c_str(), "QOS_MAPPING") == 0) {
      out->qosMapping.reset(new QosBlock);
      decodeQosBlock(value, valueLen, out->qosMapping.get());
    } else if (strcasecmp(name.c_str(), "PERM_STATE") == 0) {
      out->permOff = strcmp(text.c_str(), "OFF") == 0;
    } else {
      std::string rest = name.substr(5, 254);
      std::vector<std::string> parts;
      size_t s = 0;
      while (s <= rest.size()) {
        size_t d = rest.find('.', s);
        if (d == std::string::npos) d = rest.size();
        if (d > s) parts.push_back(rest.substr(s, d - s));
        s = d + 1;
      }
      if (len < 9 || parts.size() < 2) {
        unread("configuration entry \"" + shownName(name) + "\" names no vendor and element code",
               true);
        continue;
      }
      SubRule rule;
      rule.vendor = parts[0].substr(0, 32);
      rule.code = uint16_t(atoi(parts[1].substr(0, 5).c_str()));
      rule.pattern = text;
      out->subscriptionRules.push_back(std::move(rule));
    }
  }
  if (i < count)
    unread("the configuration record ends after " + std::to_string(i) + " of its " +
               std::to_string(count) + " entries",
           true);
  // The verification walks a vendor's rules as one run and stops at the first
  // vendor that sorts after it, so the rules are kept sorted by vendor name
  // (in their order within a vendor) whatever order the daemon sent them in.
  std::stable_sort(out->subscriptionRules.begin(), out->subscriptionRules.end(),
                   [](const SubRule& a, const SubRule& b) {
                     return strcmp(a.vendor.c_str(), b.vendor.c_str()) < 0;
                   });
  return true;
}

void ProcessDictUpd(VoskClientInfo* c, const uint8_t* p, size_t n, int more) {
  if (n == 0 || p[0] != 14 || c->state == kClientDown) return;
  try {
    if (c->dictionaryBuffer.empty())
      c->dictionaryBuffer.assign(p, p + n);
    else if (n > 3)
      c->dictionaryBuffer.insert(c->dictionaryBuffer.end(), p + 3, p + n);
  } catch (const std::bad_alloc&) {
    // A dictionary with a hole in it is never installed.
    c->dictionaryIncomplete = true;
    if (!more) {
      c->dictionaryBuffer.clear();
      c->dictionaryBuffer.shrink_to_fit();
      c->dictionaryIncomplete = false;
    }
    return;
  }
  if (more) return;
  std::vector<uint8_t> image;
  image.swap(c->dictionaryBuffer);
  bool incomplete = c->dictionaryIncomplete;
  c->dictionaryIncomplete = false;
  if (incomplete || (c->state != kClientConnecting && c->state != kClientUp)) return;
  if (image.size() < 3) return;
  DbplHandle reader;
  dbplOpenRdMessage(image.data() + 3, image.size() - 3, &reader);
  c->dictionaryChecksum = (reader.headerPresentA & 2) ? reader.headerA2 : 65536;
  const uint8_t* rec;
  size_t len;
  try {
    if (dbplRecord(&reader, dbplRd(10, &reader), &rec, &len)) {
      std::unique_ptr<DictTable> t(new DictTable);
      decodeDictionary(rec, len, t.get());
      c->dictionary = std::move(t);
    }
    if (dbplRecord(&reader, dbplRd(8, &reader), &rec, &len)) {
      std::unique_ptr<MappingTable> t(new MappingTable);
      decodeMapping(rec, len, t.get());
      c->mapping = std::move(t);
      c->inverted.reset();
    }
    if (dbplRecord(&reader, dbplRd(12, &reader), &rec, &len)) {
      std::unique_ptr<ServiceTable> t(new ServiceTable);
      decodeServices(rec, len, t.get());
      c->services = std::move(t);
    }
    if (dbplRecord(&reader, dbplRd(6, &reader), &rec, &len)) {
      std::unique_ptr<FilterTable> t(new FilterTable);
      decodeFilter(rec, len, t.get());
      c->filter = std::move(t);
    }
    if (dbplRecord(&reader, dbplRd(14, &reader), &rec, &len)) {
      ConfigRecord cfg;
      decodeConfig(rec, len, &cfg);
      c->hasServiceIdText = cfg.hasServiceId;
      c->serviceIdText = std::move(cfg.serviceId);
      c->insertInfo = std::move(cfg.insertInfo);
      c->subscriptionInfo = std::move(cfg.subscriptionInfo);
      c->qosMapping = std::move(cfg.qosMapping);
      c->subscriptionRules = std::move(cfg.subscriptionRules);
      c->subscriptionRulesUnread = cfg.subscriptionRulesUnread;
      c->permissioningEnabled = cfg.permOff ? 0 : 1;
      for (const std::string& line : cfg.unread) keepNotice(line);
      if (cfg.subscriptionRulesUnread)
        keepNotice(
            "entitlement dictionary: subscription rules may be missing; the items of every service "
            "without rules read are refused");
    }
  } catch (const std::bad_alloc&) {
    dbplCloseRd(&reader);
    return;
  }
  dbplCloseRd(&reader);
  image.clear();
  if (c->state == kClientUp) {
    std::vector<uint32_t> handles;
    for (VoskUserInfo* u = c->users; u; u = u->older)
      if (u->state == kUserLoggedIn) handles.push_back(u->handle);
    for (uint32_t h : handles) {
      auto slot = c->callbacks.forceRepermission;
      c = callUnlocked(c, [&] {
        if (slot) slot(int(h));
      });
      if (!c) return;
    }
    return;
  }
  if (c->dictionary && c->mapping && c->services) {
    c->state = kClientUp;
    for (VoskUserInfo* u = c->users; u; u = u->older)
      if (u->state == kUserLoggedIn) SendRecoverLogin(c, u);
  }
}

}  // namespace vosk
