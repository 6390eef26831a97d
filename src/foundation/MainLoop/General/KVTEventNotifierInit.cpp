#include "foundation/MainLoop/General/KVTEventNotifierInit.h"

#include "foundation/MainLoop/Select/KVTSelectNotifier.h"

// Constant-initialised, so they are valid before any dynamic initialiser runs.
KVTEventNotifier* KVTEventNotifierInit::notifier = nullptr;
uint16_t KVTEventNotifierInit::count = 0;

KVTEventNotifierInit::KVTEventNotifierInit() {
  if (count++ == 0) notifier = newNotifier();
}

KVTEventNotifierInit::~KVTEventNotifierInit() {
  if (count == 0) return;
  if (--count == 0) {
    // Deleting the notifier also clears KVTSelectNotifier::instance.
    delete notifier;
    notifier = nullptr;
  }
}

KVTEventNotifier* KVTEventNotifierInit::newNotifier() {
  auto* n = new KVTSelectNotifier;
  KVTSelectNotifier::instance = n;
  return n;
}
