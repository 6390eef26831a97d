// Fuzzes the permission-entity scan of the PEXED subscription driver over a
// record as a server sends it in an image or update: the record is handed
// over exactly sized, so a read past it shows.
//
// Input: byte 0 picks the event (even: image, odd: update); the rest is the
// record.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "adapters/pexed/PEXED_MarketDataSubDrvr.h"
#include "pex/PexEvents.h"

using qmx::sessionLayer::PEXED_MarketDataSubDrvr;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool image = (data[0] & 1) == 0;
  std::vector<uint8_t> record(data + 1, data + size);
  PEX_EVENT_INFO e{};
  const void* bytes = record.empty() ? nullptr : record.data();
  if (image) {
    e.ItemImage.Data = bytes;
    e.ItemImage.DataLength = static_cast<int32_t>(record.size());
  } else {
    e.ItemUpdate.Data = bytes;
    e.ItemUpdate.DataLength = static_cast<int32_t>(record.size());
  }
  long pe = -1;
  bool product = false;
  PEXED_MarketDataSubDrvr::calculatePE(image ? PEX_ET_ITEM_IMAGE : PEX_ET_ITEM_UPDATE, &e, &pe,
                                       &product);
  // A PE is either untouched or came from field 1 or 456.
  if (pe == -1 && product) __builtin_trap();
  return 0;
}
