// LynxEncodedMsg: a wire message (XnlMsg) carried between threads, either
// attached (pointing at the caller's record, which must outlive every use) or
// owned (a deep copy laid into a block of the wrapper's own).
//
// The copy block only grows: a copy that fits reuses it, a larger one replaces
// it by a block of exactly the needed size, and the destructor releases it, so
// a reused wrapper allocates nothing once its block is large enough. An
// attached wrapper copies nothing.
//
// Beside the message the wrapper carries the name of the service whose id the
// message key holds (the wire key has only the id) and room for an item group
// that the response decoding prefers to the message's own group id when set.
//
// No lock: a wrapper travels with the event or message that holds it and is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <typeinfo>

#include "common/QMX_String.h"
#include "data/message/EncodedMsg.h"
#include "foundation/Util/Struct/KVTLink.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {

class LynxEncodedMsg : public EncodedMsg, public KVTSLink0 {
 public:
  // Every optional part of a message is sized and copied.
  static constexpr uint32_t kCopyMask = 4095;

  // An empty wrapper with a copy block of `size` bytes (none for 0 or less).
  explicit LynxEncodedMsg(int size);
  ~LynxEncodedMsg() override;

  LynxEncodedMsg(const LynxEncodedMsg&) = delete;
  LynxEncodedMsg& operator=(const LynxEncodedMsg&) = delete;

  // A new empty wrapper with a block of `size` bytes.
  static LynxEncodedMsg* create(int size);
  // A new wrapper without a block, then setLynxMsg(msg, copy).
  static LynxEncodedMsg* create(const XnlMsg* msg, bool copy);

  // copy false: attaches `msg` (the block stays as it was). copy true: lays a
  // deep copy of `msg` into the block (grown when too small; a message that
  // reads from the block, such as a record made from the wrapper's own copy,
  // goes through a new block). The service name is kept. A null message, or one the codec cannot
  // copy (unknown class), leaves the wrapper holding no message.
  void setLynxMsg(const XnlMsg* msg, bool copy);

  unsigned char getMsgType() const override;
  unsigned char getMsgModelType() const override;
  // An owning wrapper with a deep copy and the same service name (no item
  // group), also when this wrapper only attaches.
  EncodedMsg* clone() const override;
  void destroy() override;

  // A new deep copy in memory the codec allocates; the caller releases it
  // with lynxReleaseCopiedMsg. Null when the wrapper holds no message. Only an
  // owning wrapper may be detached: detaching an attached one is a
  // programming error (internal failure).
  XnlMsg* detachLynxMsg();

  // True when a message is held and its buffers and key are consistent.
  bool isValidLynxMsg() const;
  // Checks the held message; raises InvalidUsageException "Invalid LynxMsg"
  // (state 2) when there is none or it is inconsistent. Safe on any message,
  // including one decoded from a peer's bytes.
  void validateLynxEncodedMsg() const;

  // The wrapped message: the caller's record when attached, the wrapper's own
  // copy when owning; null when none is held.
  const XnlMsg* getLynxMsg() const { return _pLynxMsg; }
  bool isOwner() const { return _isOwner; }
  int getCopyBufferSize() const { return _copyBufferSize; }
  // The copy block (null before the first copy): a copy is laid from its
  // start.
  const unsigned char* copyBlock() const { return _copyBuffer; }

  common::QMX_String& serviceName() { return _serviceName; }
  const common::QMX_String& serviceName() const { return _serviceName; }

  // The item group; its length is 0 unless set.
  const XnlBuffer& getItemGroup() const { return _itemGroup; }
  // Copies the group into the wrapper's own block (grown when too small).
  void setItemGroup(const char* data, uint32_t length);

 private:
  void copyIn(const XnlMsg* msg);
  bool readsFromBlock(const XnlMsg* msg) const;

  const XnlMsg* _pLynxMsg = nullptr;
  unsigned char* _copyBuffer = nullptr;
  int _copyBufferSize = 0;
  bool _isOwner = false;
  common::QMX_String _serviceName;
  XnlBuffer _itemGroup = {0, nullptr};
  int _itemGroupCapacity = 0;
};

// The wrapper as a LynxEncodedMsg; null for none or another implementation.
// The exact class is recognised without a dynamic_cast (once per received
// message on the translators' path).
inline const LynxEncodedMsg* asLynxEncodedMsg(const EncodedMsg* encoded) {
  if (encoded == nullptr) return nullptr;
  if (typeid(*encoded) == typeid(LynxEncodedMsg))
    return static_cast<const LynxEncodedMsg*>(encoded);
  return dynamic_cast<const LynxEncodedMsg*>(encoded);
}

}  // namespace message
}  // namespace qmx
