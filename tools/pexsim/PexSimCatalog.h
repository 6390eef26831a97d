// What the simulated distribution server serves: its services and their
// items, the Tline field dictionary its records are written with, and the
// synthetic records themselves (an image with every field, updates with the
// fields that move).
//
// Records follow the Tline item form:
//   FS "316" GS <item name> (RS <fid> US <value>)* FS
// Values are written as the dictionary's type asks: prices "123.45",
// integers in decimal, enumerations as the number of one of their table's
// values, dates "14 DEC 2026", times "21:58" and "21:58:07" (UTC, from the
// clock in force), texts cut to the field length. Binary fields are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "busmsg/tline/TlineDict.h"

namespace qmx {
namespace pexsim {

struct PexSimService {
  std::string name;
  // Item names the service knows; "*" serves any name.
  std::vector<std::string> items;
  bool serves(const std::string& item) const;
};

// The default: service "IDN" with items "IBM.N", "VOD.L", "MSFT.O", "EUR=".
std::vector<PexSimService> pexsimDefaultServices();

// Parses "NAME" or "NAME:ITEM,ITEM,...". False with `error` set on an empty
// or over-long name or an empty item.
bool pexsimParseService(const std::string& text, PexSimService* out, std::string* error);

// One field of the dictionary as the record builder sees it.
struct PexSimField {
  int32_t fid = 0;
  std::string name;
  uint8_t kind = 0;  // the download type code: 0 TIME_SECONDS, 1 INTEGER, 3 DATE,
                     // 4 PRICE, 5 ALPHANUMERIC, 6 ENUMERATED, 7 TIME, 8 BINARY
  uint16_t length = 0;
  std::vector<uint16_t> enumValues;  // values of its enumeration table, ascending
};

class PexSimCatalog {
 public:
  PexSimCatalog() = default;
  PexSimCatalog(const PexSimCatalog&) = delete;
  PexSimCatalog& operator=(const PexSimCatalog&) = delete;

  // Loads the two dictionary files into a dictionary of this catalog (not
  // the process-wide one). False with `error` set when they cannot be read.
  bool load(const std::string& fieldFile, const std::string& enumFile, std::string* error);

  const std::vector<PexSimField>& fields() const { return fields_; }
  const nox::NoxTlineDict& dictionary() const { return dict_; }
  const std::string& fieldFile() const { return fieldFile_; }
  const std::string& enumFile() const { return enumFile_; }

  // Writes the image of `item` (every field) into *out, replacing what it
  // held; `tick` is the update round, so images after updates carry the
  // moved values.
  void image(const std::string& item, uint64_t tick, std::string* out) const;
  // Writes an update of `item` for round `tick` (prices, volume, times).
  void update(const std::string& item, uint64_t tick, std::string* out) const;

 private:
  void record(const std::string& item, uint64_t tick, bool all, std::string* out) const;
  void value(const PexSimField& f, uint32_t seed, uint64_t tick, std::string* out) const;

  nox::NoxTlineDict dict_;
  std::vector<PexSimField> fields_;
  std::string fieldFile_, enumFile_;
};

}  // namespace pexsim
}  // namespace qmx
