#include "busmsg/msg/NoxMsgView.h"

#include <cstdlib>
#include <cstring>

#include "busmsg/msg/NoxMsg.h"
#include "busmsg/msg/NoxMsgEditInternal.h"
#include "busmsg/runtime/NoxLog.h"

namespace qmx {
namespace nox {

static char* viewDupName(const char* name) {
  size_t n = strlen(name) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy) memcpy(copy, name, n);
  return copy;
}

NoxMsgView::NoxMsgView(uint16_t inc) { InitValue(inc); }

NoxMsgView::NoxMsgView(const NoxMsgView& other) : increment(other.increment) {
  if (AllocViewData(other.capacity).errCode != NoxMsg_OK) return;
  for (uint16_t i = 0; i < other.count; ++i) {
    if (!other.items[i]) continue;
    items[i] = viewDupName(other.items[i]);
    if (!items[i]) {
      // Keep the view consistent: only the names copied so far are held.
      count = i;
      freeNames();
      setError(NoxMsg_NoMemory);
      return;
    }
  }
  count = other.count;
}

NoxMsgView::~NoxMsgView() {
  freeNames();
  free(items);
}

NoxErr NoxMsgView::setError(int code) {
  error = NoxErr(NOX_ERR_CLASS_MSG, code);
  return error;
}

void NoxMsgView::freeNames() {
  for (uint16_t i = 0; i < count; ++i) {
    free(items[i]);
    items[i] = nullptr;
  }
  count = 0;
}

void NoxMsgView::InitValue(uint16_t inc) {
  if (items) {
    freeNames();
    free(items);
    items = nullptr;
  }
  count = 0;
  error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  increment = (inc >= 1 && inc <= kMaxSlots) ? inc : kDefaultIncrement;
  capacity = 0;
  AllocViewData(increment);
}

NoxErr NoxMsgView::AllocViewData(uint32_t n) {
  if (n > kMaxSlots) n = kMaxSlots;
  char** fresh = nullptr;
  if (n > 0) {
    fresh = static_cast<char**>(calloc(n, sizeof(char*)));
    if (!fresh) return setError(NoxMsg_NoMemory);
  }
  if (items) {
    freeNames();
    free(items);
  }
  items = fresh;
  capacity = static_cast<uint16_t>(n);
  return setError(NoxMsg_OK);
}

NoxErr NoxMsgView::ReAllocViewData() {
  if (capacity >= kMaxSlots) return setError(NoxMsg_ViewLimit);
  uint32_t want = static_cast<uint32_t>(capacity) + increment;
  if (want > kMaxSlots) want = kMaxSlots;
  char** grown = static_cast<char**>(realloc(items, want * sizeof(char*)));
  if (!grown) return setError(NoxMsg_NoMemory);
  memset(grown + capacity, 0, (want - capacity) * sizeof(char*));
  items = grown;
  capacity = static_cast<uint16_t>(want);
  return setError(NoxMsg_OK);
}

NoxErr NoxMsgView::AddItem(const char* name) {
  if (!name) return setError(NoxMsg_BadArgument);
  if (!items) {
    InitValue(kDefaultIncrement);
    if (!items) return setError(NoxMsg_NoMemory);
  }
  if (count >= capacity) {
    NoxErr grown = ReAllocViewData();
    if (grown.errCode != NoxMsg_OK) return grown;
  }
  for (uint16_t i = 0; i < count; ++i) {
    const char* held = items[i];
    if (held && held[0] == name[0] && strcmp(held, name) == 0) return setError(NoxMsg_OK);
  }
  char* copy = viewDupName(name);
  if (!copy) return setError(NoxMsg_NoMemory);
  items[count++] = copy;
  return setError(NoxMsg_OK);
}

NoxErr NoxMsgView::AddView(const char* name) {
  NoxErr r = AddItem(name);
  if (r.errCode == NoxMsg_OK) SortItems();
  return r;
}

int NoxMsgView::ItemCompare(const void* a, const void* b) {
  const char* x = *static_cast<const char* const*>(a);
  const char* y = *static_cast<const char* const*>(b);
  if (!x) return y ? -1 : 0;
  if (!y) return 1;
  return strcmp(x, y);
}

char** NoxMsgView::search(const char* name) const {
  if (!name || !items || count == 0) return nullptr;
  return static_cast<char**>(bsearch(&name, items, count, sizeof(char*), ItemCompare));
}

NoxErr NoxMsgView::RemoveItem(const char* name) {
  if (!name || !items || count == 0) return setError(NoxMsg_BadArgument);
  char** slot = search(name);
  if (!slot) return setError(NoxMsg_NotFound);
  size_t at = static_cast<size_t>(slot - items);
  free(items[at]);
  memmove(items + at, items + at + 1, (count - at - 1) * sizeof(char*));
  items[--count] = nullptr;
  return setError(NoxMsg_OK);
}

void NoxMsgView::SortItems() {
  if (items && count > 0) qsort(items, count, sizeof(char*), ItemCompare);
}

char NoxMsgView::isMatch(const char* name) const { return search(name) ? 1 : 0; }

void NoxMsgView::Print(FILE* fp) const {
  if (!items || !fp) return;
  fprintf(fp, "NoxMsgView: views=%d, current_max_view=%d, increment_view=%d\n", count, capacity,
          increment);
  for (int i = 0; i < count; ++i) {
    if (items[i]) fprintf(fp, "  [%3d]: name=%s\n", i, items[i]);
  }
}

void NoxMsgView::ReUse() {
  if (items) freeNames();
  count = 0;
  error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
}

// ------------------------------------------------- views on a message

NoxErr NoxMsgView::ConstructView(NoxMsg* msg) {
  freeNames();
  error = NoxErr(NOX_ERR_CLASS_MSG, NoxMsg_OK);
  if (!msg) return setError(NoxMsg_BadArgument);
  NoxField f;
  f.names_only = 1;
  for (NoxErr r = f.First(msg); r.ok(); r = f.Next()) {
    if (AddItem(f.name).errCode != NoxMsg_OK) break;
  }
  SortItems();
  return error;
}

void NoxMsg::SetView(NoxMsgView* v, uint8_t copy) {
  ClearView();
  if (v && copy) {
    view = NoxMsgP::ViewCopy(v);
    owns_view = view ? 1 : 0;
  } else {
    view = v;
  }
}

void NoxMsg::ClearView() {
  if (owns_view) delete view;
  view = nullptr;
  owns_view = 0;
}

// The line logger captures into messages through the message library. This
// unit is part of every program that holds a NoxMsg (the container's walk
// consults views through it), so the hook is installed wherever a message
// can be captured to.
namespace {
struct LogCaptureInstaller {
  LogCaptureInstaller() { NoxLog::SetCaptureAppender(NoxMsgP_LogCaptureAppend); }
} g_logCaptureInstaller;
}  // namespace

}  // namespace nox
}  // namespace qmx
