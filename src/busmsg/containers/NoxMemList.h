// Table of item slots in blocks of 16000 whose slot addresses serve as
// stable, checkable handles: a handle that is not an in-use slot of this list
// (removed, misaligned, foreign) is refused, never dereferenced blindly.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qmx {
namespace nox {

class NoxMemList {
 public:
  static constexpr int kSlots = 16000;

  NoxMemList();
  ~NoxMemList();
  NoxMemList(const NoxMemList&) = delete;
  NoxMemList& operator=(const NoxMemList&) = delete;

  // Stores the item in a free slot; returns the slot's handle.
  void* InsertItem(void* item);
  // The item of an in-use slot, or null for anything else.
  void* GetItem(const void* handle) const;
  // Frees the slot and returns its item; null when not an in-use slot.
  void* RemoveItem(const void* handle);
  int NumItems() const;
  void RemoveAll();
  void Print(FILE* fp) const;

 private:
  // link: bits 0-14 previous slot, bits 15-29 next slot (all ones: none),
  // bits 30-31 state (clear: in use; bit 30: free).
  struct Slot {
    void* item;
    uint32_t link;
  };
  struct Block {
    int count;
    Block* next;
    int freeHead;
    int freeTail;
    int usedHead;
    Slot slots[kSlots];
  };
  static constexpr uint32_t kNone = 0x7FFF;
  static constexpr uint32_t kFree = 1u << 30;

  static int prevOf(const Slot& s) { return static_cast<int>(s.link & 0x7FFF); }
  static int nextOf(const Slot& s) { return static_cast<int>((s.link >> 15) & 0x7FFF); }
  static void setPrev(Slot& s, int i) {
    s.link = (s.link & ~0x7FFFu) | (static_cast<uint32_t>(i) & 0x7FFF);
  }
  static void setNext(Slot& s, int i) {
    s.link = (s.link & ~(0x7FFFu << 15)) | ((static_cast<uint32_t>(i) & 0x7FFF) << 15);
  }
  static Block* newBlock();
  bool locate(const void* handle, Block** block, int* index) const;

  Block* blocks_ = nullptr;
};

}  // namespace nox
}  // namespace qmx
