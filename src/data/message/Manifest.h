// Manifest: the delivery details of a response: sequence number, conflation
// count and time, item group and permission data.
//
// Hint mask as for AttribInfo. The two buffer setters copy into the own
// buffer in copy mode, else attach the caller's buffer (which must outlive
// its use); the getters return the attached buffer when there is one, else
// the own buffer.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"

namespace qmx {
namespace message {

class Manifest {
 public:
  enum HintMask : unsigned char {
    SeqNumFlag = 0x01,
    ConflationFlag = 0x02,
    ItemGroupFlag = 0x04,
    PermissionDataFlag = 0x08,
  };

  explicit Manifest(bool copyMode);
  // An empty manifest in the source's copy mode, then assignment.
  Manifest(const Manifest& other);
  virtual ~Manifest();

  // Hint mask, numbers 0; attachments dropped; own buffers emptied (an owned
  // block is kept for reuse).
  void clear();
  Manifest* clone() const;
  // Takes the copy mode, hint mask, sequence number and conflation values
  // whatever the bits say; the item group and permission data whose bits are
  // set are copied into the own buffers, which the getters then return.
  Manifest& operator=(const Manifest& other);

  unsigned char getHintMask() const { return _hintMask; }
  uint32_t getSeqNum() const { return _seqNum; }
  void setSeqNum(uint32_t seqNum);
  uint16_t getConflationCount() const { return _conflationCount; }
  uint32_t getConflationTime() const { return _conflationTime; }
  void setConflation(uint16_t count, uint32_t time);
  const common::Buffer& getItemGroup() const;
  void setItemGroup(const common::Buffer& itemGroup);
  const common::Buffer& getPermissionData() const;
  void setPermissionData(const common::Buffer& permissionData);

  bool getCopyMode() const { return _copyMode; }

 protected:
  // Decoding points the own buffers at received bytes.
  friend class RespMsgTranslator;

  unsigned char _hintMask;
  uint32_t _seqNum;
  uint16_t _conflationCount;
  uint32_t _conflationTime;
  const common::Buffer* _pAttachedItemGroup;
  common::Buffer _itemGroup;
  const common::Buffer* _pAttachedPermissionData;
  common::Buffer _permissionData;
  bool _copyMode;
};

}  // namespace message
}  // namespace qmx
