/*
 * Moves registration records between the slots and a spare list: put takes a spare or allocates
 * one, remove hands it back, and the destructor deletes from both, so a record must sit in only
 * one of them.
 */
#include "foundation/MainLoop/General/KVTIOEventMgr.h"

namespace {
constexpr int kGrowBy = 10;
}

KVTIOEventMgr::KVTIOEventMgr(int size) : slots(size < 0 ? 0 : size) { slots.Initialize(nullptr); }

KVTIOEventMgr::~KVTIOEventMgr() {
  for (int i = 0; i < slots.size; ++i) {
    delete static_cast<KVTIOClientRegistration*>(slots.data[i]);
    slots.data[i] = nullptr;
  }
  for (KVTIOClientRegistration* r : spare) delete r;
}

int KVTIOEventMgr::count() const {
  int n = 0;
  for (int i = 0; i < slots.size; ++i) {
    if (slots.data[i] != nullptr) ++n;
  }
  return n;
}

KVTIOClientRegistration* KVTIOEventMgr::find(int descriptor) const {
  // Drops leave gaps between used slots, so a null slot does not end the scan.
  for (int i = 0; i < slots.size; ++i) {
    auto* r = static_cast<KVTIOClientRegistration*>(slots.data[i]);
    if (r != nullptr && r->descriptor == descriptor) return r;
  }
  return nullptr;
}

void KVTIOEventMgr::put(KVTIOClient& client, int descriptor) {
  KVTIOClientRegistration* r = nullptr;
  if (!spare.empty()) {
    r = spare.back();
    spare.pop_back();
    *r = KVTIOClientRegistration{&client, descriptor};
  } else {
    r = new KVTIOClientRegistration{&client, descriptor};
  }
  for (int i = 0; i < slots.size; ++i) {
    if (slots.data[i] == nullptr) {
      slots.data[i] = r;
      return;
    }
  }
  const int at = slots.size;
  // With 4 slots, all taken, the record goes to index 4 and the next put finds index 5, which must
  // read as null.
  slots.resize(at + kGrowBy);
  slots.data[at] = r;
}

void KVTIOEventMgr::remove(int descriptor) {
  for (int i = 0; i < slots.size; ++i) {
    auto* r = static_cast<KVTIOClientRegistration*>(slots.data[i]);
    if (r != nullptr && r->descriptor == descriptor) {
      slots.data[i] = nullptr;
      // A pointer obtained earlier from find stays readable, but a later put may refill the record
      // for another client.
      spare.push_back(r);
      return;
    }
  }
}
