// Descriptor handlers of the event notifier.
#pragma once

// Implemented by descriptor owners. The notifier calls the operation that
// matches the readiness of a registered descriptor, on its loop thread and
// without its lock; each does nothing unless overridden. The notifier never
// owns or deletes a client, and does not touch it after a callback returns,
// so a client may drop or destroy itself inside one.
class KVTIOClient {
 public:
  virtual ~KVTIOClient() = default;
  virtual void processIORead(int /*descriptor*/) {}
  virtual void processIOWrite(int /*descriptor*/) {}
  virtual void processIOException(int /*descriptor*/) {}
};

// One (client, descriptor) record of a registry.
struct KVTIOClientRegistration {
  KVTIOClient* client;  // not owned
  int descriptor;
};
