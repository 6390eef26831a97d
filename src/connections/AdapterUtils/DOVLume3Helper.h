// Item-name and bus-subject rules shared by the bus-facing adapters and the
// session layer.
//
// A bus subject is service "." sector "." symbol "." exchange; inside the
// symbol and the exchange '.' is written '^', '^' as "\^" and '\' as "\\", so
// the dots between the parts stay unambiguous. The exchange "NaE" stands for
// no exchange. Known sectors: "REC", "PAGE", "LINK" (bits 1, 2, 4 of an
// instance's loaded list); the rules also produce "DFLT" and "BRCAST" and
// accept "ANY".
//
// Names and subjects are limited to 1023 characters, as are the escaped
// symbol and exchange: a longer input is refused (an empty result, or false),
// never cut into a different name. The static functions keep no state; an
// instance is filled once and then only read.
#pragma once

#include <cstdint>

#include "common/QMX_String.h"
#include "common/QMX_Vector.h"
#include "connections/Records.h"

namespace qmx {
namespace sessionLayer {

class DOVLume3Helper {
 public:
  static constexpr size_t kMaxName = 1023;

  DOVLume3Helper() = default;
  DOVLume3Helper(const DOVLume3Helper&) = default;
  DOVLume3Helper& operator=(const DOVLume3Helper&) = default;
  virtual ~DOVLume3Helper() = default;

  // The subject of `item`; a null sector is guessed from the item. The item
  // is split at its last '.' into symbol and exchange unless that dot is
  // first or last, follows the first '#' directly, or (with
  // `translateDelayData`) follows the first '/' directly, is the second
  // character of a 'd' name without '#' or '/', or is followed by a '='.
  // Empty when the item or a part is too long.
  static common::QMX_String makeSubject(const char* service, const char* item, const char* sector,
                                        const char* exchange, bool translateDelayData);
  static common::QMX_String guessSector(const char* item, bool mapDefaultToRec);
  // The exchange part, in place, or the constant "NaE".
  static const char* getExchangeForSymbol(const char* subject);
  static bool isNOXSubject(const common::QMX_String& subject);
  static common::QMX_String getService(const char* subject);
  static common::QMX_String getSector(const char* subject);
  // The item name the subject was made from (a "NaE" exchange dropped).
  static common::QMX_String getSymbol(const char* subject);
  static void convertSubject(common::QMX_String& subject, common::QMX_String& service,
                             common::QMX_String& sector, common::QMX_String& symbol);
  // Items ending in '+' or '-'. On a concentrator (DOV) service only "PAGE"
  // items are, and their last character becomes 'n' or 'p'.
  static bool isARenameItem(common::QMX_String& item, const ServiceInfo* service,
                            const common::QMX_String& sector);
  // The item without a trailing ".NaE" (only when the first '.' is
  // followed by exactly "NaE").
  static common::QMX_String removeNaE(const char* item);

  void loadSectorList();
  common::QMX_String getSectorName(long sectorBits) const;
  long getSectorIndex(common::QMX_String& name) const;
  long getNextSectorIndex(long sectorBits) const;
  const common::QMX_Vector<common::QMX_String>& getSectorList() const { return sectorList_; }

 private:
  common::QMX_Vector<common::QMX_String> sectorList_;
  long lastSectorBit_ = 0;
  bool sectorListLoaded_ = false;
};

}  // namespace sessionLayer
}  // namespace qmx
