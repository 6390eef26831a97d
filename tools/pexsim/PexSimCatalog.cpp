#include "pexsim/PexSimCatalog.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "busmsg/tline/TlineRecord.h"
#include "foundation/Plat/Clock.h"

namespace qmx {
namespace pexsim {

namespace {

constexpr size_t kMaxServiceName = 24;  // longest service name the protocol carries

// A stable number per item name (FNV-1a), so every session sees the same
// prices for one item.
uint32_t seedOf(const std::string& item) {
  uint32_t h = 2166136261u;
  for (unsigned char c : item) h = (h ^ c) * 16777619u;
  return h;
}

uint8_t kindOf(const nox::NoxMsg_tline& e, const nox::NoxMsg_textra* x) {
  if (x != nullptr && x->is_integer == nox::NOX_TLINE_FIELD_INTEGER) return 1;
  switch (e.hint) {
    case nox::NOX_TLINE_HINT_TIME_SECONDS:
      return 0;
    case nox::NOX_TLINE_HINT_DATE:
      return 3;
    case nox::NOX_TLINE_HINT_ENUMERATED:
      return 6;
    case nox::NOX_TLINE_HINT_TIME:
      return 7;
    default:
      break;
  }
  if (e.type == 7) return 4;
  if (e.type == 3) return 8;
  return 5;
}

bool regularFile(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = "cannot open dictionary file " + path;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "dictionary file " + path + " is not a regular file";
    return false;
  }
  return true;
}

void appendNumber(std::string* out, int64_t v) {
  char b[24];
  int n = snprintf(b, sizeof b, "%lld", static_cast<long long>(v));
  out->append(b, static_cast<size_t>(n));
}

void appendPrice(std::string* out, int64_t cents) {
  char b[32];
  int n = snprintf(b, sizeof b, "%lld.%02lld", static_cast<long long>(cents / 100),
                   static_cast<long long>(cents % 100));
  out->append(b, static_cast<size_t>(n));
}

}  // namespace

bool PexSimService::serves(const std::string& item) const {
  for (const std::string& i : items)
    if (i == "*" || i == item) return true;
  return false;
}

std::vector<PexSimService> pexsimDefaultServices() {
  return {PexSimService{"IDN", {"IBM.N", "VOD.L", "MSFT.O", "EUR="}}};
}

bool pexsimParseService(const std::string& text, PexSimService* out, std::string* error) {
  size_t colon = text.find(':');
  PexSimService s;
  s.name = text.substr(0, colon);
  if (s.name.empty() || s.name.size() > kMaxServiceName) {
    *error = "service name must have 1 to 24 characters: \"" + text + "\"";
    return false;
  }
  if (colon == std::string::npos) {
    s.items.push_back("*");
  } else {
    std::string rest = text.substr(colon + 1);
    size_t start = 0;
    for (;;) {
      size_t comma = rest.find(',', start);
      std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
      if (item.empty()) {
        *error = "empty item name in \"" + text + "\"";
        return false;
      }
      s.items.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  *out = s;
  return true;
}

bool PexSimCatalog::load(const std::string& fieldFile, const std::string& enumFile,
                         std::string* error) {
  if (!regularFile(fieldFile, error) || !regularFile(enumFile, error)) return false;
  nox::NoxTlineDict fresh;
  if (fresh.ReadTlineDictionary(fieldFile.c_str(), enumFile.c_str()) != nox::NoxMsg_OK) {
    *error = "cannot load the dictionary from " + fieldFile + " and " + enumFile;
    return false;
  }
  nox::NoxMsg_tline* table = nullptr;
  nox::NoxMsg_textra* extra = nullptr;
  uint16_t numFids = 0, posFids = 0;
  if (fresh.GetTlineDictionary(table, numFids, posFids) != nox::NoxMsg_OK || table == nullptr) {
    *error = "the dictionary in " + fieldFile + " has no fields";
    return false;
  }
  fresh.GetTlineExtra(extra, numFids, posFids);
  nox::TlineDictImpl* impl = fresh.Impl();
  std::vector<PexSimField> fields;
  // Slot order: positive FIDs ascending, then negative ones.
  for (uint32_t slot = 1; slot <= numFids; ++slot) {
    const nox::NoxMsg_tline& e = table[slot];
    if (e.name == nullptr) continue;
    const nox::NoxMsg_textra* x = extra != nullptr ? &extra[slot] : nullptr;
    PexSimField f;
    f.fid = impl->FidOfSlot(slot);
    f.name = e.name;
    f.kind = kindOf(e, x);
    f.length = x != nullptr ? x->string_size : e.size;
    if (x != nullptr && x->long_name != nullptr) f.longName = x->long_name;
    if (f.kind == 6) f.enumLength = x != nullptr ? x->expanded_size : f.length;
    if (e.ripple != 0) {
      const nox::NoxMsg_tline* r = impl->Fid2Tline(e.ripple);
      if (r != nullptr && r->name != nullptr) f.ripple = r->name;
    }
    if (e.enum_table != 0 && impl->enum_tables != nullptr && e.enum_table < impl->num_enums) {
      const nox::TlineEnumTable& t = impl->enum_tables[e.enum_table];
      for (uint32_t i = 0; i < t.value_count; ++i)
        if (impl->enum_strings[t.values_start + i] != nullptr)
          f.enumValues.push_back(static_cast<uint16_t>(t.zero_value + i));
    }
    fields.push_back(std::move(f));
  }
  std::vector<PexSimEnumTable> tables;
  if (impl->enum_tables != nullptr) {
    for (uint32_t t = 1; t < impl->num_enums; ++t) {
      PexSimEnumTable entry;
      for (uint32_t slot = 1; slot <= numFids; ++slot)
        if (table[slot].name != nullptr && table[slot].enum_table == t)
          entry.fids.push_back(impl->FidOfSlot(slot));
      const nox::TlineEnumTable& et = impl->enum_tables[t];
      for (uint32_t i = 0; i < et.value_count; ++i)
        if (impl->enum_strings[et.values_start + i] != nullptr)
          entry.values.emplace_back(static_cast<uint16_t>(et.zero_value + i),
                                    impl->enum_strings[et.values_start + i]);
      tables.push_back(std::move(entry));
    }
  }
  dict_ = fresh;
  fields_ = std::move(fields);
  enumTables_ = std::move(tables);
  fieldFile_ = fieldFile;
  enumFile_ = enumFile;
  return true;
}

namespace {

void put8(std::string* out, unsigned v) { out->push_back(static_cast<char>(v & 0xFF)); }
void put16(std::string* out, unsigned v) {
  put8(out, v >> 8);
  put8(out, v);
}
void putText8(std::string* out, const std::string& text) {
  size_t n = text.size() < 255 ? text.size() : 255;
  put8(out, static_cast<unsigned>(n));
  out->append(text, 0, n);
}

}  // namespace

std::string PexSimCatalog::fieldDictionary(int version, bool extended) const {
  std::string out;
  put8(&out, static_cast<unsigned>(version));
  put16(&out, static_cast<unsigned>(fields_.size()));
  for (const PexSimField& f : fields_) {
    put16(&out, static_cast<uint16_t>(static_cast<int16_t>(f.fid)));
    if (version >= 11) putText8(&out, f.ripple);
    if (version >= 12) {
      put16(&out, f.length);
      put16(&out, f.enumLength);
    } else {
      put8(&out, f.length > 255 ? 255 : f.length);
      put8(&out, f.enumLength > 255 ? 255 : f.enumLength);
    }
    put8(&out, f.kind);
    putText8(&out, f.name);
    if (extended) putText8(&out, f.longName.empty() ? f.name : f.longName);
  }
  if (!extended) put8(&out, 0);
  return out;
}

std::string PexSimCatalog::enumDictionary() const {
  std::string out;
  put8(&out, 10);
  size_t refs = 0;
  for (const PexSimEnumTable& t : enumTables_)
    for (int32_t fid : t.fids) refs += fid > 0 ? 1 : 0;
  put16(&out, static_cast<unsigned>(refs));
  for (const PexSimEnumTable& t : enumTables_) {
    size_t fids = 0;
    for (int32_t fid : t.fids) fids += fid > 0 ? 1 : 0;
    if (fids == 0) continue;  // a table no positive FID uses cannot be named
    put16(&out, static_cast<unsigned>(fids));
    for (int32_t fid : t.fids)
      if (fid > 0) put16(&out, static_cast<unsigned>(fid));
    size_t width = 1;
    for (const auto& v : t.values) width = v.second.size() > width ? v.second.size() : width;
    if (width > 1000) width = 1000;
    put16(&out, static_cast<unsigned>(t.values.size()));
    put16(&out, static_cast<unsigned>(width));
    for (const auto& v : t.values) {
      put16(&out, v.first);
      std::string text = v.second.substr(0, width);
      text.resize(width, '\0');
      out += text;
    }
  }
  return out;
}

void PexSimCatalog::image(const std::string& item, uint64_t tick, std::string* out) const {
  record(item, tick, true, out);
}

void PexSimCatalog::update(const std::string& item, uint64_t tick, std::string* out) const {
  record(item, tick, false, out);
}

void PexSimCatalog::record(const std::string& item, uint64_t tick, bool all,
                           std::string* out) const {
  out->clear();
  out->push_back(static_cast<char>(nox::TLINE_FS));
  out->append("316");
  out->push_back(static_cast<char>(nox::TLINE_GS));
  out->append(item);
  uint32_t seed = seedOf(item);
  for (const PexSimField& f : fields_) {
    if (f.kind == 8) continue;
    // Updates carry what moves: prices, integers and times.
    bool moves = f.kind == 4 || f.kind == 1 || f.kind == 7 || f.kind == 0;
    if (!all && (!moves || f.fid == 1)) continue;
    out->push_back(static_cast<char>(nox::TLINE_RS));
    appendNumber(out, f.fid);
    out->push_back(static_cast<char>(nox::TLINE_US));
    value(f, seed, tick, out);
  }
  out->push_back(static_cast<char>(nox::TLINE_FS));
}

void PexSimCatalog::value(const PexSimField& f, uint32_t seed, uint64_t tick,
                          std::string* out) const {
  int64_t base = 1000 + static_cast<int64_t>(seed % 50000);  // cents
  int64_t step = static_cast<int64_t>(tick % 41) - 20;       // a slow saw around the base
  switch (f.kind) {
    case 1:
      if (f.fid == 1) {
        appendNumber(out, 62);  // the product permission every record carries
      } else {
        appendNumber(out,
                     static_cast<int64_t>(seed % 1000) * 100 + static_cast<int64_t>(tick) * 10);
      }
      return;
    case 4: {
      int64_t cents = base + step;
      if (f.name == "BID") cents -= 5;
      if (f.name == "ASK") cents += 5;
      if (f.name == "PREV_LAST" || f.name == "ADJ_CLOSE") cents = base;
      appendPrice(out, cents);
      return;
    }
    case 6: {
      // One value of the field's table, the same for every record of the
      // item; a blank value 0 is passed over when the table has others.
      size_t n = f.enumValues.size();
      size_t first = n > 1 && f.enumValues[0] == 0 ? 1 : 0;
      appendNumber(out, n == 0 ? 0 : f.enumValues[first + seed % (n - first)]);
      return;
    }
    case 0:
    case 3:
    case 7: {
      time_t now = static_cast<time_t>(support::realtimeNs() / 1000000000);
      struct tm t;
      gmtime_r(&now, &t);
      char b[32];
      size_t n = f.kind == 3   ? strftime(b, sizeof b, "%d %b %Y", &t)
                 : f.kind == 7 ? strftime(b, sizeof b, "%H:%M", &t)
                               : strftime(b, sizeof b, "%H:%M:%S", &t);
      if (f.kind == 3)
        for (size_t i = 3; i < 6 && i < n; ++i) b[i] = static_cast<char>(toupper(b[i]));
      out->append(b, n);
      return;
    }
    default: {
      size_t start = out->size();
      if (f.name == "DSPLY_NAME") {
        out->append("SIM ");
        out->append(std::to_string(seed % 10000));
      } else {
        out->append("N");
        out->append(std::to_string(tick));
      }
      if (f.length > 0 && out->size() - start > f.length) out->resize(start + f.length);
      return;
    }
  }
}

}  // namespace pexsim
}  // namespace qmx
