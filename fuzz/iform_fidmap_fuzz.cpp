// Fuzzes the reader of packed FID maps (the IForm field map servers send to
// clients): any bytes must give a map with status -1 or a self-consistent
// map whose every lookup stays inside its tables.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "busmsg/iform/IFormDictionary.h"

using namespace qmx::nox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly sized, so the sanitizer sees any read past the input.
  std::vector<uint8_t> image(data, data + size);
  FidMap* map = FidMap::unpackImage(image.data(), static_cast<uint32_t>(image.size()));
  if (map->status == 0) {
    if (map->types.size() != map->size || map->sfids.size() != map->size ||
        map->sizes.size() != map->size || map->hints.size() != map->size ||
        map->names.size() != map->size || map->ticks.size() != map->tick_count)
      abort();
    for (uint32_t c = 0; c < map->size; ++c) {
      map->isTickField(static_cast<uint16_t>(c));
      map->getCompactFid(map->names[c].c_str());
      map->getCompactFid(map->sfids[c]);
    }
    // What was read packs and reads back to the same tables.
    map->packFidMap();
    FidMap* again =
        FidMap::unpackImage(map->packed_image.data(), static_cast<uint32_t>(map->packed_image.size()));
    if (again->status != 0 || again->names != map->names || again->types != map->types ||
        again->ticks != map->ticks)
      abort();
    delete again;
  }
  delete map;
  return 0;
}
