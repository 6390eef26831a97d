// The event notifier interface: the object a thread's event loop is built on.
// It keeps three registries of I/O clients (read, write and exceptional
// readiness, keyed by descriptor) and the timer commands waiting to run.
#pragma once

class KVTIOClient;
class KVTTimerCmd;

class KVTEventNotifier {
 public:
  virtual ~KVTEventNotifier() = default;

  // The client of the first registration for `descriptor`, or null.
  virtual KVTIOClient* registeredReadClient(int descriptor) const = 0;
  virtual KVTIOClient* registeredWriteClient(int descriptor) const = 0;
  virtual KVTIOClient* registeredExceptionClient(int descriptor) const = 0;

  // Registers `client` for a kind of readiness of `descriptor`. Any thread.
  virtual void addReadClient(KVTIOClient& client, int descriptor) = 0;
  virtual void addWriteClient(KVTIOClient& client, int descriptor) = 0;
  virtual void addExceptionClient(KVTIOClient& client, int descriptor) = 0;

  // Drops the first registration for `descriptor`. Any thread. Drop a
  // descriptor's clients before closing it.
  virtual void dropReadClient(int descriptor) = 0;
  virtual void dropWriteClient(int descriptor) = 0;
  virtual void dropExceptionClient(int descriptor) = 0;

  // Stops the loop that enable() runs.
  virtual void disable() = 0;
  // Runs the loop on the calling thread until it stops.
  virtual void enable() = 0;

  // Schedules or cancels a timer command (normally through its activate()
  // and deactivate()). Any thread.
  virtual void addEvent(KVTTimerCmd& cmd) = 0;
  virtual void cancelEvent(KVTTimerCmd& cmd) = 0;

  // Timer resolution in milliseconds.
  virtual int resolution() = 0;
};
