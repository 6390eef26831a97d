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
    if (e.enum_table != 0 && impl->enum_tables != nullptr && e.enum_table < impl->num_enums) {
      const nox::TlineEnumTable& t = impl->enum_tables[e.enum_table];
      for (uint32_t i = 0; i < t.value_count; ++i)
        if (impl->enum_strings[t.values_start + i] != nullptr)
          f.enumValues.push_back(static_cast<uint16_t>(t.zero_value + i));
    }
    fields.push_back(std::move(f));
  }
  dict_ = fresh;
  fields_ = std::move(fields);
  fieldFile_ = fieldFile;
  enumFile_ = enumFile;
  return true;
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
