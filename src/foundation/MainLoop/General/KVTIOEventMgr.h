// Registry of I/O clients for one kind of readiness, keyed by descriptor.
//
// Registrations sit in a vector of slots; a null slot is free and a new
// registration takes the lowest free one (the vector grows by 10 slots when
// none is free and never shrinks). The slot has nothing to do with the
// descriptor. A descriptor may be registered several times; every lookup by
// descriptor finds the registration in the lowest slot. A dropped
// registration's record is kept for the next put, so a client that adds and
// drops its write interest with every burst of output allocates nothing once
// warm. No lock: the owning notifier serialises access.
#pragma once

#include <vector>

#include "foundation/MainLoop/General/KVTIOClient.h"
#include "foundation/Util/Struct/KVTGenericPointerVector.h"
#include "foundation/Util/Struct/KVTIndexableStore.h"

class KVTIOClientRegistrationIterator;

class KVTIOEventMgr : public KVTIndexableStore {
 public:
  // `size` slots, all free (a negative size gives none).
  explicit KVTIOEventMgr(int size);
  // Frees the registrations still held.
  ~KVTIOEventMgr() override;
  KVTIOEventMgr(const KVTIOEventMgr&) = delete;
  KVTIOEventMgr& operator=(const KVTIOEventMgr&) = delete;

  // Number of registrations (scans every slot).
  int count() const override;
  int lower() const override { return 0; }
  int upper() const override { return slots.size - 1; }
  // The registration in slot `index`, null when free or out of range.
  void* operator[](int index) const override { return clientRegistration(index); }
  KVTIOClientRegistration* clientRegistration(int index) const {
    if (index < 0 || index >= slots.size) return nullptr;
    return static_cast<KVTIOClientRegistration*>(slots.data[index]);
  }

  unsigned has(int descriptor) const { return find(descriptor) != nullptr ? 1 : 0; }
  KVTIOClient* client(int descriptor) const {
    KVTIOClientRegistration* r = find(descriptor);
    return r != nullptr ? r->client : nullptr;
  }
  // The registration for `descriptor` in the lowest slot, or null.
  KVTIOClientRegistration* find(int descriptor) const;

  // Records (client, descriptor) in the lowest free slot, growing by 10 slots
  // when none is free. Does not look for an existing registration.
  void put(KVTIOClient& client, int descriptor);
  // Frees the registration for `descriptor` in the lowest slot; others for the
  // same descriptor stay. Nothing happens when there is none.
  void remove(int descriptor);

  KVTIOClientRegistrationIterator iterator() const;

 private:
  KVTGenericPointerVector slots;
  // Records of dropped registrations, reused by put.
  std::vector<KVTIOClientRegistration*> spare;
};

// Visits the registrations of one registry, skipping free slots. Starts
// before the first slot, at index -1.
class KVTIOClientRegistrationIterator : public KVTSparseIndexableIterator {
 public:
  explicit KVTIOClientRegistrationIterator(const KVTIOEventMgr& registry)
      : KVTSparseIndexableIterator(registry) {}

  KVTIOClientRegistration& registration() const {
    return *static_cast<KVTIOClientRegistration*>(item());
  }
};

inline KVTIOClientRegistrationIterator KVTIOEventMgr::iterator() const {
  return KVTIOClientRegistrationIterator(*this);
}
