// Data: the base of every value of the data model (the primitive holder
// DataBuffer, the containers, and the empty payload NoData).
//
// A value holds its wire encoding either borrowed from the caller or in a
// block of its own, the cursors with which the value classes decode or encode
// that encoding, and the wire version (14.0 unless set; kept in the value and
// in both cursors, always alike).
//
// Ownership. `_ownsEncData` is the value's mode: set, setEncodedBuffer()
// copies incoming bytes into a block of the value's own; clear, the value
// points at the caller's bytes, which must outlive their use. Independently of
// the mode, the value frees exactly the one block it allocated (`_heapBlock`)
// and nothing else: borrowed bytes and in-object storage that a subclass
// points `_encData` at are never freed.
//
// Decoded state. A container decodes its header lazily from `_encData` into
// fields of its own (slices of those bytes). Whenever the bytes are replaced,
// `_headerDecoded` drops and the subclass's dropDecodedState() forgets what
// it decoded, so no slice outlives the bytes it points into.
//
// One thread at a time: even the const getters of the value classes write
// caches.
#pragma once

#include <cstdint>

#include "common/Event/Buffer.h"
#include "wire/Data/xnlTypes.h"

namespace qmx {
namespace data {
class DataInt;
}
namespace common {

class HandleInt;

class Data {
 public:
  // Wire version every value starts at.
  static constexpr unsigned char kMajorVersion = 14;
  static constexpr unsigned char kMinorVersion = 0;

  virtual ~Data() = 0;

  // A non-owning view of the encoded bytes, re-pointed on every call and
  // valid until the value changes. While a container encodes into its own
  // block, the view covers only the bytes written so far.
  const Buffer& getEncodedBuffer() const;

  // Replaces the encoded bytes: an owning value copies them, a borrowing one
  // points at them. The value then holds complete bytes (state 2) and decodes
  // its header again on next use. Sizes above 2^31 - 1 cannot occur (Buffer).
  void setEncodedBuffer(const Buffer& buffer);

  // Takes the wire version recorded on a handle; a handle without one
  // (major version 0) leaves the value's version as it was.
  void setAssociatedMetaInfo(const HandleInt& handle);
  void setAssociatedMetaInfo(unsigned char major, unsigned char minor);

  // True when the encoded bytes are empty.
  virtual bool isBlank() const;

 protected:
  explicit Data(unsigned char dataType);
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;

  // Forgets what the subclass decoded from the previous bytes (header
  // fields, summary data). Called whenever the encoded bytes are replaced.
  virtual void dropDecodedState() {}

  // The wire version in the value and in both cursors.
  void setVersion(unsigned char major, unsigned char minor);

  // Back to the state of a new value (see Data.cpp); an own block stays
  // allocated for reuse, borrowed bytes stay designated.
  void resetBase();

  // Own block of `length` bytes holding a copy of `bytes` (none for 0), then
  // designated by `_encData`. `bytes` may lie in the old block.
  void copyIntoOwnBlock(const void* bytes, uint32_t length);
  // A fresh own block of `size` bytes (none for 0), designated by `_encData`
  // with that length; the old block is freed. Contents undefined.
  char* allocateOwnBlock(uint32_t size);
  // Designates bytes the value does not own; frees the own block.
  void designateBorrowed(const void* bytes, uint32_t length);
  // Frees the own block, if any; `_encData` is left as it was when it did not
  // designate that block, else emptied.
  void releaseOwnBlock();
  bool holdsOwnBlock() const { return _heapBlock != nullptr && _encData.data == _heapBlock; }

  bool _headerDecoded;
  bool _ownsEncData;
  bool _copyMode;
  unsigned char _dataType;
  XnlBuffer _encData;
  uint32_t _encCapacity;
  Data* _pParent;
  XnlDecIterator _decIter;
  XnlEncIterator _encIter;
  unsigned char _encState;
  unsigned char _majorVersion;
  unsigned char _minorVersion;
  mutable Buffer _encBuffer;

 private:
  friend class qmx::data::DataInt;

  char* _heapBlock;  // the one block this value allocated, or null
  uint32_t _heapBlockSize;
};

}  // namespace common
}  // namespace qmx
