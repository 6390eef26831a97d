// Delivery of toolkit events to q: records are gathered into lists and handed
// to the q function `f` in one call per burst; item statuses go to `stt` and
// connection up and down to `rec` and `dis` at once. q hears everything in
// the order it came: a status or connection call first hands the records
// gathered before it to `f`, so it never overtakes them (a burst without
// such calls still reaches `f` in one call).
//
// Two delivery modes:
//   field mode:  f[s;x] with s the symbol list of item names and x the list
//                of char vectors, one per record, the record without its
//                first and last byte (the record's framing bytes);
//   string mode: f[x] with x the list of char vectors, each the whole record
//                with every record separator (0x1E) and the last byte turned
//                into a newline.
// A record that is a packed bus message (LUME3 and SDOV connections) is
// binary: in either mode it goes into the list whole and unchanged.
//
// Host thread only: every function here calls into q or builds q objects.
// Nothing here throws or signals: a failure inside q is written to the
// standard error stream and delivery goes on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "front/KdbHost.h"

namespace qmx {
namespace front {

class KdbDelivery {
 public:
  // Makes the symbol table and room for a wake-up's records at once, so
  // that no callback into q makes them: a large block asked for in a
  // callback can make the allocator sort out every small block freed
  // since its last such request (tens of thousands after a large ssub),
  // all inside that one callback.
  KdbDelivery();
  // Releases lists still pending (only a front that is torn down has any).
  ~KdbDelivery();
  KdbDelivery(const KdbDelivery&) = delete;
  KdbDelivery& operator=(const KdbDelivery&) = delete;

  // The mode of the records gathered from now on. Records already pending
  // keep the mode they were gathered in.
  void setFieldMode(bool on) { fieldMode_ = on; }
  bool fieldMode() const { return fieldMode_; }

  // Appends one record of `length` bytes for the item (NUL-terminated) to
  // the pending lists. A field-mode record shorter than two bytes and an
  // empty string-mode record give an empty char vector.
  // With `whole`, the record goes in unchanged in either mode.
  // `itemKey` (null: none) is something that stays the same for one item's
  // records, such as its stream's handle: the symbol last interned for the
  // key is used again while the name is the same, without asking q.
  void gather(const unsigned char* record, int32_t length, const char* item, bool whole = false,
              const void* itemKey = nullptr);
  // True for a packed bus message of exactly `length` bytes (its magic,
  // version 1 and a body length that fills the record) from a service whose
  // data format carries such messages (not an ANSI page).
  static bool isPackedBusMessage(const unsigned char* record, int32_t length, long dataFormat);
  // Hands the pending lists to `f` and starts new ones; nothing when no
  // record is pending.
  void publish();
  // stt[item;text;state], rec[] and dis[], each after publish(): the records
  // gathered before the call reach q first.
  void stt(const char* item, const char* text, int32_t state);
  void rec();
  void dis();

  // Records gathered since the last publish().
  int64_t pending() const { return pending_; }

 private:
  // One interned item name, by the key its records came with.
  struct SymbolSlot {
    const void* key = nullptr;
    char* symbol = nullptr;
  };
  // A key is looked for in kSymbolProbes slots from the one its address
  // picks, so keys whose addresses pick the same slot do not push each
  // other out while the table is not full.
  static constexpr size_t kSymbolSlots = 8192;  // a power of two
  static constexpr size_t kSymbolProbes = 8;
  // Records the pending lists have room for from the start: a wake-up's
  // event bound (DispatchBudget).
  static constexpr size_t kReservedRecords = 8192;

  // Logs an error result of a q call, then releases the result.
  static void finishCall(K result, const char* what);
  // The item's interned name.
  char* symbolOf(const char* item, const void* itemKey);
  // Releases the pending records and starts afresh.
  void dropPending();

  bool fieldMode_ = false;
  // A burst has started: its first record was gathered (even one q could
  // not make), so publish() calls f.
  bool open_ = false;
  // The mode of the pending records, fixed by their first record.
  bool pendingFieldMode_ = false;
  // The pending records (char vectors) and, in field mode, their item
  // names, one each: the lists for f are made at once, at their final
  // length, when the burst is handed over, rather than grown record by
  // record.
  std::vector<K> texts_;
  std::vector<char*> symbols_;
  // By key; made with the first keyed record.
  std::unique_ptr<SymbolSlot[]> symbolSlots_;
  // Which of its probed slots a key with none free takes next.
  size_t nextVictim_ = 0;
  int64_t pending_ = 0;
};

}  // namespace front
}  // namespace qmx
