#include "foundation/MainLoop/General/KVTEventNotifierImp.h"

#include <cstdio>
#include <cstdlib>

int KVTEventNotifierImp::defaultResolution = 10;

KVTEventNotifierImp::KVTEventNotifierImp(int registrySize)
    : expireOnNotify(1),
      readClients(new KVTIOEventMgr(registrySize)),
      writeClients(new KVTIOEventMgr(registrySize)),
      exceptionClients(new KVTIOEventMgr(registrySize)),
      timerResolution(defaultResolution),
      lock(1),
      expiring(0),
      notifying(0) {
  tolerance.set(0, timerResolution - 1);
  currentTime.setToSystemTime();
}

KVTEventNotifierImp::~KVTEventNotifierImp() {
  delete readClients;
  delete writeClients;
  delete exceptionClients;
  // Commands outlive their notifier inactive; their destructors and any later
  // activate() then find no notifier to call.
  while (KVTTimerCmd* c = timers.first()) {
    unlinkCmd(*c);
    c->eventNotifier = nullptr;
  }
  while (KVTTimerCmd* c = nullTimers.first()) {
    unlinkCmd(*c);
    c->eventNotifier = nullptr;
  }
}

KVTIOClient* KVTEventNotifierImp::registeredReadClient(int fd) const {
  return readClients->client(fd);
}
KVTIOClient* KVTEventNotifierImp::registeredWriteClient(int fd) const {
  return writeClients->client(fd);
}
KVTIOClient* KVTEventNotifierImp::registeredExceptionClient(int fd) const {
  return exceptionClients->client(fd);
}

void KVTEventNotifierImp::addReadClient(KVTIOClient& client, int fd) {
  KVTLock l(lock);
  readClients->put(client, fd);
  enableReadNotification(fd);
}
void KVTEventNotifierImp::addWriteClient(KVTIOClient& client, int fd) {
  KVTLock l(lock);
  writeClients->put(client, fd);
  enableWriteNotification(fd);
}
void KVTEventNotifierImp::addExceptionClient(KVTIOClient& client, int fd) {
  KVTLock l(lock);
  exceptionClients->put(client, fd);
  enableExceptNotification(fd);
}

// Another client registered for the same descriptor keeps it watched.
void KVTEventNotifierImp::dropReadClient(int fd) {
  KVTLock l(lock);
  readClients->remove(fd);
  if (!readClients->has(fd)) disableReadNotification(fd);
}
void KVTEventNotifierImp::dropWriteClient(int fd) {
  KVTLock l(lock);
  writeClients->remove(fd);
  if (!writeClients->has(fd)) disableWriteNotification(fd);
}
void KVTEventNotifierImp::dropExceptionClient(int fd) {
  KVTLock l(lock);
  exceptionClients->remove(fd);
  if (!exceptionClients->has(fd)) disableExceptNotification(fd);
}

void KVTEventNotifierImp::unlinkCmd(KVTTimerCmd& cmd) {
  if (cmd.where == KVTTimerCmd::kTimers) {
    timers.removeItem(&cmd);
  } else if (cmd.where == KVTTimerCmd::kNullTimers) {
    nullTimers.removeItem(&cmd);
  }
  cmd.where = KVTTimerCmd::kNowhere;
}

void KVTEventNotifierImp::addEvent(KVTTimerCmd& cmd) {
  KVTLock l(lock);
  unlinkCmd(cmd);  // re-arming an armed command moves it
  cmd.expirationTime = cmd.armedExpiry;
  currentTime.setToSystemTime();
  if (cmd.intervalSeconds == 0) {
    if (cmd.intervalMilliSeconds == 0 && (notifying || expiring)) {
      nullTimers.appendItem(&cmd);
      cmd.where = KVTTimerCmd::kNullTimers;
      return;
    }
    if (cmd.intervalMilliSeconds <= timerResolution) {
      cmd.expirationTime.setToSum(currentTime, tolerance);
    }
  }
  // Same order as a walk from the head, but commands armed over time with
  // one interval land at the tail at once, and a short one among thousands
  // of long ones (an item's timers each) near the head at once.
  timers.extendFromEitherEnd(&cmd);
  cmd.where = KVTTimerCmd::kTimers;
  if (!notifying && !expiring) requestNextCallBack();
}

void KVTEventNotifierImp::cancelEvent(KVTTimerCmd& cmd) {
  KVTLock l(lock);
  unlinkCmd(cmd);
}

bool KVTEventNotifierImp::isDue(const KVTTimerCmd& cmd) {
  if (cmd.expirationTime <= currentTime) return true;
  dueWork.setToDifference(cmd.expirationTime, currentTime);
  return dueWork <= tolerance;
}

unsigned KVTEventNotifierImp::allExpired() {
  KVTTimerCmd* head = timers.first();
  return head == nullptr || !isDue(*head) ? 1 : 0;
}

void KVTEventNotifierImp::runUnlocked(KVTTimerCmd& cmd) {
  cmd.lastRunCycle = cycle;
  lock.unlock();
  cmd.processTimerEvent();
  lock.lock();
}

void KVTEventNotifierImp::flushNullTimers() {
  while (KVTTimerCmd* c = nullTimers.first()) {
    unlinkCmd(*c);
    if (c->lastRunCycle == cycle) {
      // Re-armed with a zero interval after running in this cycle: running it
      // again now could repeat without end, so it waits for the next pass.
      c->expirationTime.setToSum(currentTime, tolerance);
      timers.extendFromEitherEnd(c);
      c->where = KVTTimerCmd::kTimers;
      continue;
    }
    runUnlocked(*c);
  }
}

void KVTEventNotifierImp::runExpiryPass() {
  expiring = 1;
  if (!notifying) requestedExpiry.set(0, 0);  // the loop's request is used up
  if (timers.first() != nullptr) currentTime.setToSystemTime();
  // The pass reads the clock once; a command that already ran in this cycle
  // ends it (it was re-armed by a callback and is due again at once).
  while (KVTTimerCmd* head = timers.first()) {
    if (!isDue(*head) || head->lastRunCycle == cycle) break;
    unlinkCmd(*head);
    runUnlocked(*head);
  }
  flushNullTimers();
  expiring = 0;
  if (!notifying && timers.first() != nullptr) {
    // The callbacks above took time: measure the next wait from now, not
    // from the start of the pass, or the next timer fires late by as much.
    currentTime.setToSystemTime();
    requestNextCallBack();
  }
}

void KVTEventNotifierImp::expireEvents() {
  ++cycle;
  runExpiryPass();
}

void KVTEventNotifierImp::requestNextCallBack() {
  KVTTimerCmd* head = timers.first();
  if (head == nullptr) return;
  waitWork.set(0, timerResolution);
  if (currentTime < head->expirationTime) {
    KVTTimeInterval remaining;
    remaining.setToDifference(head->expirationTime, currentTime);
    if (tolerance < remaining) waitWork = remaining;
  }
  if (waitWork <= KVTTimeInterval(0, 0)) {  // only a resolution below 1 ms gets here
    std::printf("KVTEventNotifierImp: BAD TIMER VALUES!\n");
    std::fflush(stdout);
    std::abort();
  }
  if (requestedExpiry <= KVTTimeInterval(0, 0)) {
    enableTimer(waitWork.getSeconds(), waitWork.getMilliSeconds());
    requestedExpiry = head->expirationTime;
  } else if (requestedExpiry <= head->expirationTime) {
    // The outstanding request comes first or at the same time.
  } else {
    disableTimer();
    enableTimer(waitWork.getSeconds(), waitWork.getMilliSeconds());
    requestedExpiry = head->expirationTime;
  }
}

void KVTEventNotifierImp::notifyPending(int fd, KVTIOEventMgr* registry, ClientCall call,
                                        NotifyHook disableHook) {
  ++cycle;
  notifying = 1;
  if (expireOnNotify) runExpiryPass();
  if (KVTIOClient* client = registry->client(fd)) {
    lock.unlock();
    (client->*call)(fd);
    lock.lock();
  } else {
    (this->*disableHook)(fd);
  }
  flushNullTimers();
  notifying = 0;
  if (timers.first() != nullptr) {
    currentTime.setToSystemTime();
    requestNextCallBack();
  }
}

void KVTEventNotifierImp::notifyReadPending(int fd) {
  notifyPending(fd, readClients, &KVTIOClient::processIORead,
                &KVTEventNotifierImp::disableReadNotification);
}
void KVTEventNotifierImp::notifyWritePending(int fd) {
  notifyPending(fd, writeClients, &KVTIOClient::processIOWrite,
                &KVTEventNotifierImp::disableWriteNotification);
}
void KVTEventNotifierImp::notifyExceptPending(int fd) {
  notifyPending(fd, exceptionClients, &KVTIOClient::processIOException,
                &KVTEventNotifierImp::disableExceptNotification);
}
