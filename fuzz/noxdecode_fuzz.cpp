// Fuzzes format recognition and the complete walk of any received buffer:
// byte 0 bit 0 picks the format argument (recognise, or ANSI page image),
// the rest is the buffer, handed over with its exact length. A recognised
// buffer is walked field by field (nested messages included); a page image
// is also applied to a page. An IForm dictionary of every kind of value is
// published first, so IForm records are walked as well.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/ansi/NoxPageMsg.h"
#include "busmsg/iform/IFormDictionary.h"
#include "noxwalk_fuzz_util.h"

using namespace qmx::nox;

namespace {

// Compact FIDs 0-10 of the dictionary types 1, 2, 3, 8, 11, 14, 20, 17, 16,
// 12 and a tick string.
bool publishIFormDictionary() {
  FidMap m;
  m.types = {1, 2, 3, 8, 11, 14, 20, 17, 16, 12, 2};
  m.sizes = {4, 10, 1, 8, 3, 8, 2, 0, 0, 0, 1};
  m.size = static_cast<uint32_t>(m.types.size());
  for (uint16_t i = 0; i < m.size; ++i) {
    m.sfids.push_back(i);
    m.hints.push_back(i == 7 ? 260 : 0);
    m.names.push_back("F" + std::to_string(i));
  }
  m.ticks = {10};
  m.tick_count = 1;
  m.tick_up = '+';
  m.tick_down = '-';
  m.flag = 1;
  m.packFidMap();
  return IFormDictionary::GetClientDictionary(
             m.packed_image.data(), static_cast<uint32_t>(m.packed_image.size())) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool dictionary = publishIFormDictionary();
  if (!dictionary) abort();
  if (size < 1) return 0;
  const NoxMsg_type arg = (data[0] & 1) ? NOXMSG_TYPE_ANSI : NOXMSG_TYPE_RECOGNISE;
  noxwalk_fuzz::unpackAndWalk(data + 1, size - 1, arg);

  if (arg == NOXMSG_TYPE_ANSI && size > 1) {
    std::vector<char> buf(data + 1, data + size);
    NoxMsg m;
    m.given_length = static_cast<uint32_t>(buf.size());
    if (!m.UnPack(nullptr, nullptr, buf.data(), arg).ok()) abort();
    qa_set_rows(static_cast<int16_t>(getPageRows()));
    qa_set_columns(static_cast<int16_t>(getPageCols()));
    std::vector<qa_cell> cells(static_cast<size_t>(getPageRows() * getPageCols()));
    page_type page;
    if (qa_page_init(&page, cells.data(), static_cast<int32_t>(cells.size())) != 1) abort();
    NoxMsgP::DecodeANSIPage(&m, &page);
    NoxMsg out;
    if (NoxMsgP::EncodeANSIPage(&out, &page) != NoxMsg_OK) abort();
  }
  return 0;
}
