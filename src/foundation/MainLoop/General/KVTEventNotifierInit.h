// Counted owner of the process-wide event notifier.
//
// Each source file that uses the process-wide notifier defines one
// file-static KVTEventNotifierInit. The first one built creates the notifier
// (a KVTSelectNotifier), the last one destroyed deletes it. The count is a
// plain counter: initialisers run in static initialisation and exit clean-up,
// on one thread.
#pragma once

#include <cstdint>

class KVTEventNotifier;

class KVTEventNotifierInit {
 public:
  KVTEventNotifierInit();
  ~KVTEventNotifierInit();
  KVTEventNotifierInit(const KVTEventNotifierInit&) = delete;
  KVTEventNotifierInit& operator=(const KVTEventNotifierInit&) = delete;

  // Creates a KVTSelectNotifier and records it as KVTSelectNotifier::instance.
  static KVTEventNotifier* newNotifier();

  static KVTEventNotifier* notifier;
  static uint16_t count;
};
