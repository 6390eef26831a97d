// Fuzzes the set-definition decoding of maps, series and vectors: the input
// is a set-definition block of a container whose entries are field lists
// (first byte even) or element lists (odd). A block that decodes fills the
// container's database; one that fails raises InvalidUsageException and
// leaves no definition behind.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "common/Event/Buffer.h"
#include "common/Exception/InvalidUsageException.h"
#include "data/Map.h"
#include "data/Series.h"
#include "data/Vector.h"

using namespace qmx::data;

namespace {

// flags 0x01 (set definitions), the data format, the block with a 15-bit
// length, a count of 0: the map also carries its key data type first.
std::string container(bool map, uint8_t format, const uint8_t* block, size_t n) {
  std::string s;
  s.push_back(0x01);
  if (map) s.push_back(0x04);
  s.push_back(static_cast<char>(format));
  if (n < 0x80) {
    s.push_back(static_cast<char>(n));
  } else {
    s.push_back(static_cast<char>(0x80 | (n >> 8)));
    s.push_back(static_cast<char>(n & 0xFF));
  }
  s.append(reinterpret_cast<const char*>(block), n);
  s.append(2, '\0');
  return s;
}

template <class C, class I>
void run(const std::string& bytes, bool copyMode) {
  C c(copyMode);
  qmx::common::Buffer b(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                        static_cast<int>(bytes.size()), static_cast<int>(bytes.size()), false);
  c.setEncodedBuffer(b);
  try {
    unsigned n = c.getDataDefCount();
    if (n == 0 || n > 15 || I(c).setDb() == nullptr) abort();
  } catch (const qmx::common::InvalidUsageException&) {
    if (I(c).setDb() != nullptr) abort();  // nothing half-decoded stays
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFF) return 0;
  uint8_t format = (data[0] & 1) ? 5 : 4;
  bool copyMode = (data[0] & 2) != 0;
  std::string mapBytes = container(true, format, data + 1, size - 1);
  std::string plain = container(false, format, data + 1, size - 1);
  run<Map, MapInt>(mapBytes, copyMode);
  run<Series, SeriesInt>(plain, copyMode);
  run<Vector, VectorInt>(plain, copyMode);
  return 0;
}
