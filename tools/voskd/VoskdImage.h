// Builders of the entitlement daemon's byte formats: profile records and
// blocks, the dictionary tables, configuration items, database images,
// frames and their elements, and a reader of a received frame's elements.
// The daemon (VoskdServer) builds what it sends with these, and so do the
// tests that script a daemon of their own.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Plat/ByteOrder.h"

namespace qmx {
namespace voskd {

using Bytes = std::vector<uint8_t>;

inline void u8(Bytes& b, uint32_t v) { b.push_back(uint8_t(v)); }
inline void u16(Bytes& b, uint32_t v) {
  b.resize(b.size() + 2);
  qmx::support::storeBe16(b.data() + b.size() - 2, uint16_t(v));
}
inline void u32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  qmx::support::storeBe32(b.data() + b.size() - 4, v);
}
inline void raw(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
inline void raw(Bytes& b, const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); }
// Length byte, text, a pad byte when the length is even.
inline void padded(Bytes& b, const std::string& s) {
  u8(b, uint32_t(s.size()));
  raw(b, s);
  if (s.size() % 2 == 0) u8(b, 0);
}
inline void setU32(Bytes& b, size_t at, uint32_t v) { qmx::support::storeBe32(&b[at], v); }
// Record header (kind, 3 bytes, length) in front of `body`.
inline Bytes record(uint8_t kind, const Bytes& body) {
  Bytes b = {kind, 0, 0, 0};
  u32(b, uint32_t(body.size() + 8));
  raw(b, body);
  return b;
}

// ---- Profiles.

struct ProfileSpec {
  uint8_t kind = 1;
  std::string name = "profile";
  std::vector<std::pair<std::string, std::vector<uint16_t>>> entries;  // vendor -> codes
  std::vector<std::pair<std::string, std::string>> variables;
};

inline Bytes profileRecord(const ProfileSpec& p) {
  Bytes body;
  padded(body, p.name);
  u16(body, uint32_t(p.entries.size()));
  for (const auto& e : p.entries) {
    padded(body, e.first);
    u16(body, uint32_t(e.second.size()));
    for (uint16_t c : e.second) u16(body, c);
  }
  if (!p.variables.empty()) {
    u16(body, uint32_t(p.variables.size()));
    for (const auto& v : p.variables) {
      padded(body, v.first);
      padded(body, v.second);
    }
  }
  return record(p.kind, body);
}

inline Bytes profilesBlock(const std::vector<ProfileSpec>& ps) {
  Bytes b;
  u16(b, uint32_t(ps.size()));
  for (const ProfileSpec& p : ps) raw(b, profileRecord(p));
  return b;
}

// ---- Dictionary tables.

struct ElementSpec {
  uint32_t code;
  std::string name;
  uint8_t marker = 1;
  char type = 0, sub = 0;
};

inline Bytes dictionaryRecord(const std::vector<ElementSpec>& els) {
  Bytes body, entries;
  u32(body, uint32_t(els.size()));
  for (const ElementSpec& e : els) {
    u32(body, e.code);
    u32(body, uint32_t(entries.size()));
    padded(entries, e.name);
    u8(entries, e.marker);
    if (e.marker == 2) {
      u8(entries, uint8_t(e.type));
      u8(entries, uint8_t(e.sub));
    }
  }
  raw(body, entries);
  return record(3, body);
}

struct ServiceSpec {
  uint16_t id;
  std::string vendor;
  uint16_t timeliness = 0;  // 1 delayed
  uint32_t quality = 0;
};

inline Bytes serviceRecord(const std::vector<ServiceSpec>& ss, bool withQos = true) {
  Bytes body;
  u16(body, uint32_t(ss.size()));
  for (const ServiceSpec& s : ss) u16(body, s.id);
  for (const ServiceSpec& s : ss) padded(body, s.vendor);
  if (withQos) {
    for (const ServiceSpec& s : ss) u16(body, s.timeliness);
    for (const ServiceSpec& s : ss) u32(body, s.quality);
  }
  return record(4, body);
}

struct GroupSpec {
  uint8_t mode = 1;  // 1 AND, 2 OR
  uint8_t kind = 1;  // 1 exchange, 2 product, 3 specialist
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> entities;  // ascending PE -> codes
};

struct VendorMapSpec {
  std::string vendor;
  uint8_t mappingType = 1;
  uint8_t flags = 0;
  std::vector<GroupSpec> groups;
};

inline Bytes mappingRecord(const std::vector<VendorMapSpec>& vs) {
  Bytes body;
  u16(body, uint32_t(vs.size()));
  for (const VendorMapSpec& v : vs) {
    Bytes e;
    padded(e, v.vendor);
    size_t lenAt = e.size();
    u32(e, 0);
    u16(e, uint32_t(v.groups.size()));
    u8(e, v.mappingType);
    u8(e, v.flags);
    for (const GroupSpec& g : v.groups) {
      Bytes gb, lists;
      u32(gb, 0);
      u32(gb, uint32_t(g.entities.size()));
      u8(gb, g.mode);
      u8(gb, g.kind);
      u16(gb, 0);
      for (const auto& en : g.entities) {
        u32(gb, en.first);
        u32(gb, uint32_t(lists.size()));
        u16(lists, uint32_t(en.second.size()));
        for (uint16_t c : en.second) u16(lists, c);
      }
      raw(gb, lists);
      setU32(gb, 0, uint32_t(gb.size()));
      raw(e, gb);
    }
    setU32(e, lenAt, uint32_t(e.size()));
    raw(body, e);
  }
  return record(1, body);
}

struct FilterSpec {
  uint32_t flags = 0x3F;
  std::string user = "*", position = "*", application = "*", item = "*";
};

inline Bytes filterRecord(const FilterSpec& f) {
  Bytes body;
  u32(body, f.flags);
  padded(body, f.user);
  padded(body, f.position);
  padded(body, f.application);
  padded(body, f.item);
  return record(2, body);
}

// Configuration items: name, value bytes.
inline Bytes configRecord(const std::vector<std::pair<std::string, Bytes>>& items) {
  Bytes body;
  u16(body, uint32_t(items.size()));
  for (const auto& it : items) {
    Bytes v;
    raw(v, it.first);
    u8(v, 0);
    raw(v, it.second);
    u16(body, uint32_t(v.size()));
    raw(body, v);
    if (v.size() % 2) u8(body, 0);
  }
  return record(5, body);
}
inline Bytes textValue(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "Insert_Info" / "Subscription_Info" block: vendor -> rules (code, pattern).
inline Bytes ruleBlock(
    const std::vector<std::pair<std::string, std::vector<std::pair<uint16_t, std::string>>>>& vs) {
  Bytes b;
  u16(b, uint32_t(vs.size()));
  for (const auto& v : vs) {
    Bytes e;
    u16(e, 0);
    u16(e, uint32_t(v.second.size()));
    padded(e, v.first);
    for (const auto& r : v.second) {
      Bytes rb;
      u16(rb, uint32_t(6 + r.second.size()));
      u16(rb, r.first);
      u16(rb, uint32_t(r.second.size()));
      raw(rb, r.second);
      raw(e, rb);
    }
    qmx::support::storeBe16(e.data(), uint16_t(e.size()));
    raw(b, e);
  }
  return b;
}

// Database image of one table section (type 2) with the given records.
inline Bytes image(const std::vector<Bytes>& records, uint16_t checksum = 0x1234) {
  Bytes b;
  u16(b, 1);
  Bytes sec;
  u16(sec, 2);
  u8(sec, 0);
  u8(sec, 0);
  u32(sec, 0);
  u16(sec, uint32_t(records.size()));
  u16(sec, checksum);
  u32(sec, 0);
  for (const Bytes& r : records) raw(sec, r);
  setU32(sec, 4, uint32_t(sec.size()));
  raw(b, sec);
  return b;
}

// ---- Frames.

inline void element(Bytes& b, uint8_t tag, const Bytes& v) {
  u8(b, tag);
  u16(b, uint32_t(v.size()));
  raw(b, v);
}
inline void element(Bytes& b, uint8_t tag, const std::string& v) {
  element(b, tag, Bytes(v.begin(), v.end()));
}
inline void elementU32(Bytes& b, uint8_t tag, uint32_t v) {
  Bytes x;
  u32(x, v);
  element(b, tag, x);
}
inline void elementU16(Bytes& b, uint8_t tag, uint32_t v) {
  Bytes x;
  u16(x, v);
  element(b, tag, x);
}

inline Bytes frame(uint8_t type, const Bytes& payload, uint8_t more = 0) {
  Bytes f;
  u16(f, uint32_t(payload.size() + 12));
  f.insert(f.end(), {12, 0, more, 4, 4, type, 0, 0, 0, 0});
  raw(f, payload);
  return f;
}

// Elements of a received payload: tag -> value (last one wins).
struct Parsed {
  uint8_t type = 0;
  std::vector<std::pair<uint8_t, Bytes>> els;
  bool has(uint8_t tag) const {
    for (const auto& e : els)
      if (e.first == tag) return true;
    return false;
  }
  Bytes get(uint8_t tag) const {
    Bytes v;
    for (const auto& e : els)
      if (e.first == tag) v = e.second;
    return v;
  }
  std::string text(uint8_t tag) const {
    Bytes v = get(tag);
    return std::string(v.begin(), v.end());
  }
  uint32_t number(uint8_t tag) const {
    uint32_t n = 0;
    for (uint8_t c : get(tag)) n = (n << 8) | c;
    return n;
  }
};

inline Parsed parse(const Bytes& f) {
  Parsed p;
  if (f.size() < 12) return p;
  p.type = f[7];
  size_t at = 12;
  while (f.size() - at >= 3) {
    size_t len = qmx::support::loadBe16(&f[at + 1]);
    if (f.size() - at - 3 < len) break;
    p.els.emplace_back(f[at], Bytes(f.begin() + long(at) + 3, f.begin() + long(at + 3 + len)));
    at += 3 + len;
  }
  return p;
}

}  // namespace voskd
}  // namespace qmx
