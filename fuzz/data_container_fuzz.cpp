// Fuzzes the container values over outside bytes: the first input byte picks
// the container (and the mode), the rest are its encoded bytes, handed over
// as a peer's payload would be. Every getter runs (decoding lazily), summary
// objects are made and read, the value is given new bytes and read again,
// and the slot holding it is morphed. Only InvalidUsageException may leave a
// getter.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "common/Exception/InvalidUsageException.h"
#include "data/Array.h"
#include "data/DataInt.h"
#include "data/DataSlot.h"
#include "data/ElementList.h"
#include "data/FieldList.h"
#include "data/FilterList.h"
#include "data/Map.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;
using qmx::common::Data;

namespace {

const unsigned char kTypes[] = {15, 132, 133, 135, 136, 137, 138};

template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const qmx::common::InvalidUsageException&) {
  }
}

void readAll(const Data& d, int depth);

template <class C>
void readSummary(const C& c, int depth) {
  guarded([&] {
    c.getIndicationMask();
    c.getHintMask();
    c.getDataDefCount();
    c.getCount();
    c.getTotalCountHint();
    const Data& s = c.getSummaryData();
    if (depth < 3) readAll(s, depth + 1);
  });
}

void readAll(const Data& d, int depth) {
  d.isBlank();
  d.getEncodedBuffer();
  if (auto* e = dynamic_cast<const ElementList*>(&d)) {
    guarded([&] {
      e->getHintMask();
      e->getContentMask();
      e->getStandardDataCount();
      e->getDataDefID();
      e->getElementListNum();
    });
  } else if (auto* f = dynamic_cast<const FieldList*>(&d)) {
    guarded([&] {
      f->getHintMask();
      f->getContentMask();
      f->getStandardDataCount();
      f->getInfoFieldListNum();
      f->getInfoDictID();
      f->getDataDefID();
    });
  } else if (auto* t = dynamic_cast<const FilterList*>(&d)) {
    guarded([&] {
      t->getIndicationMask();
      t->getHintMask();
      t->getCount();
      t->getTotalCountHint();
      t->getDefaultType();
    });
  } else if (auto* a = dynamic_cast<const Array*>(&d)) {
    guarded([&] {
      a->getWidth();
      a->getIndicationMask();
      a->getCount();
    });
  } else if (auto* m = dynamic_cast<const Map*>(&d)) {
    guarded([&] {
      m->getKeyDataType();
      m->getKeyFieldID();
    });
    readSummary(*m, depth);
  } else if (auto* s = dynamic_cast<const Series*>(&d)) {
    readSummary(*s, depth);
  } else if (auto* v = dynamic_cast<const Vector*>(&d)) {
    readSummary(*v, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned char type = kTypes[data[0] % sizeof kTypes];
  bool copyMode = (data[0] & 0x80) != 0;
  // The peer's bytes, exactly as long as received.
  std::vector<char> bytes(data + 1, data + size);
  char* raw = bytes.empty() ? nullptr : bytes.data();
  DataSlot slot(copyMode);
  Data& d = FieldListInt::shallowMorph(slot, type);
  DataInt(d).setDecRawBuffer(raw, static_cast<unsigned>(bytes.size()));
  readAll(d, 0);
  // New bytes (the second half) must drop everything decoded from the first.
  size_t half = bytes.size() / 2;
  qmx::common::Buffer second(reinterpret_cast<unsigned char*>(raw) + half,
                             static_cast<int>(bytes.size() - half),
                             static_cast<int>(bytes.size() - half), false);
  d.setEncodedBuffer(second);
  readAll(d, 0);
  FieldListInt::shallowMorph(slot, 128);
  FieldListInt::shallowMorph(slot, type);
  return 0;
}
