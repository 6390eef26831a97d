#include "foundation/MainLoop/General/KVTTimerCmd.h"

#include "foundation/MainLoop/General/KVTEventNotifier.h"
#include "foundation/MainLoop/General/KVTEventNotifierInit.h"

thread_local KVTTimeInterval KVTTimerCmd::systemTime;

KVTTimerCmd::KVTTimerCmd(KVTEventNotifier* notifier)
    : eventNotifier(notifier != nullptr ? notifier : KVTEventNotifierInit::notifier) {}

KVTTimerCmd::~KVTTimerCmd() {
  if (isActive()) deactivate();
}

void KVTTimerCmd::activate() {
  if (eventNotifier == nullptr) return;
  KVTTimeInterval now;
  now.setToSystemTime();
  systemTime = now;
  armedExpiry.setToSum(KVTTimeInterval(intervalSeconds, intervalMilliSeconds), now);
  eventNotifier->addEvent(*this);
}

void KVTTimerCmd::deactivate() {
  if (eventNotifier != nullptr) eventNotifier->cancelEvent(*this);
}
