// The message container's ANSI page entry points and their page geometry.
#include "busmsg/ansi/NoxPageMsg.h"

#include <cstdint>
#include <cstdlib>

#include "busmsg/ansi/AnsiPage.h"
#include "busmsg/msg/NoxMsg.h"

namespace qmx {
namespace nox {

namespace {

constexpr int kDefaultPageRows = 32;
constexpr int kDefaultPageCols = 80;
constexpr int kCharBytes = 8;
constexpr int16_t kUpdateListRoom = 256;
constexpr uint32_t kEncodeInitialSize = 3072;
constexpr uint32_t kEncodeGrowth = 1024;
constexpr uint32_t kEncodeMinimum = 74;  // smallest output the encoder writes into
constexpr uint8_t kAsciiSet = 0x42;      // 'B'

int pageRows = kDefaultPageRows;
int pageCols = kDefaultPageCols;
uint32_t charTypSize = kDefaultPageRows * kDefaultPageCols * kCharBytes;

void configureCodec() {
  qa_set_columns(static_cast<int16_t>(pageCols));
  qa_set_rows(static_cast<int16_t>(pageRows));
  qa_set_end_of_row(static_cast<int16_t>(pageCols + 1));
  qa_set_scroll_bot(static_cast<int16_t>(pageRows - 1));
}

}  // namespace

void setPageRows(int rows) { pageRows = rows; }
void setPageCols(int cols) { pageCols = cols; }
int getPageRows() { return pageRows; }
int getPageCols() { return pageCols; }
void setCharTypSize() { charTypSize = static_cast<uint32_t>(pageRows * pageCols * kCharBytes); }
uint32_t getCharTypSize() { return charTypSize; }

NoxMsg_error NoxMsgP::DecodeANSIPage(NoxMsg* msg, page_type* page) {
  if (msg == nullptr || page == nullptr) return NoxMsg_BadArgument;
  // The current state as a terminal reset leaves it; cells and the saved
  // state are kept.
  page->row = page->col = 1;
  page->attr = page->attr2 = 0;
  page->colour = page->colour2 = QA_COLOUR_DEFAULT;
  page->shift = 0;
  page->g0 = page->g1 = kAsciiSet;
  page->top = 1;
  page->bottom = static_cast<int16_t>(pageRows - 1);

  qa_update entries[kUpdateListRoom];
  qa_update_list list;
  qa_list_init(&list, entries, kUpdateListRoom);
  configureCodec();

  const char* p = msg->start;
  uint32_t left = msg->start ? msg->capacity : 0;
  while (left > 0) {
    const int chunk = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    const int used = qa_decode(page, p, chunk, &list);
    if (used <= 0) return NoxMsg_NotFound;  // no progress
    p += used;
    left -= static_cast<uint32_t>(used);
  }
  return NoxMsg_OK;
}

NoxMsg_error NoxMsgP::EncodeANSIPage(NoxMsg* msg, page_type* page) {
  if (msg == nullptr || page == nullptr) return NoxMsg_BadArgument;
  configureCodec();

  if (msg->start == nullptr) {
    char* block = static_cast<char*>(Malloc(kEncodeInitialSize));
    if (block == nullptr) return NoxMsg_NoMemory;
    msg->start = msg->end = block;
    msg->capacity = kEncodeInitialSize;
    msg->wire_image = 1;
  }

  qa_update entries[kUpdateListRoom];
  qa_update_list list;
  const int rows = pageRows < kUpdateListRoom ? pageRows : kUpdateListRoom;
  for (;;) {
    // A list naming every row of the page, encoded from its first entry.
    qa_list_init(&list, entries, kUpdateListRoom);
    list.last = static_cast<int16_t>(rows - 1);
    for (int r = 1; r <= rows; ++r)
      entries[r - 1] = {static_cast<int16_t>(r), 1, static_cast<int16_t>(pageCols + 1)};
    page->resume_entry = -1;

    int length = 0;
    const int rc = qa_encode(page, msg->start, msg->capacity, &length, 0, &list);
    if (rc == 0) {
      msg->end = msg->start + length;
      return NoxMsg_OK;
    }
    // Refused for a reason other than room: the geometry or the page.
    if (rc < 0 && msg->capacity >= kEncodeMinimum) return NoxMsg_BadArgument;

    // Too small: start again in a buffer 1024 bytes larger.
    const uint32_t grown = msg->capacity + kEncodeGrowth;
    if (grown < msg->capacity) return NoxMsg_NoMemory;
    char* block;
    if (msg->start != msg->caller_buffer) {
      block = static_cast<char*>(Realloc(msg->start, grown));
    } else {
      block = static_cast<char*>(Malloc(grown));  // the caller's buffer is left alone
    }
    if (block == nullptr) return NoxMsg_NoMemory;
    msg->start = msg->end = block;
    msg->capacity = grown;
  }
}

}  // namespace nox
}  // namespace qmx
