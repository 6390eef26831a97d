// MsgInt: the internal face through which the translators fill a message in
// place from a received wire message, pointing into its bytes. The internal
// message classes implement it beside their public message class; it has no
// data and is never destroyed through this interface.
//
// Beside it, the rules every message, attribute info and manifest shares for
// its embedded Data parts (attribute value, payload):
//   - wire container type -> data class (decoding): 2, 3 and 6 (opaque, XML,
//     ANSI page) become a DataBuffer of data buffer type c + 128; any other c
//     becomes the class whose data type is c + 128 (in 8 bits), as the payload
//     morphing builds it; c from 12 up is refused by the morphing;
//   - Data value -> wire container type (encoding): its data type, or a
//     DataBuffer's data buffer type, minus 128, in 8 bits;
//   - copies of a DataBuffer part carry its data buffer type, so an opaque,
//     XML or ANSI payload stays one.
#pragma once

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "common/Event/Buffer.h"
#include "data/Data.h"
#include "data/DataSlot.h"
#include "data/message/Msg.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace message {

class AttribInfo;

class MsgInt {
 public:
  virtual void setHintMaskInt(unsigned mask) = 0;
  virtual void setDataInt(XnlMsg* msg) = 0;
  virtual void setHeaderInt(const unsigned char* bytes, int length) = 0;
  virtual data::DataSlot& getDataContainer() = 0;
  virtual common::Buffer& getEncodedBufferInt() = 0;

  // True for the wire container types carried by a DataBuffer: 2 (opaque),
  // 3 (XML), 6 (ANSI page).
  static bool isLynxDataFormatAnQmxDataBuffer(unsigned char containerType);

 protected:
  MsgInt() = default;
  ~MsgInt() = default;
};

// The message as its public class P, and its internal face in `in` (null
// when it has none); null when the message is no P. A message of exactly the
// internal class I (a pooled message on the receive path) is cast without
// dynamic_cast: the cross-cast to MsgInt walks both bases and compares type
// names, which costs more than translating a small message. `exact`, when
// given, receives the message as an I when it is exactly one (else null), so
// the caller may call its hooks without virtual calls.
template <class P, class I>
P* asMessage(common::Msg* msg, MsgInt*& in, I** exact = nullptr) {
  in = nullptr;
  if (exact != nullptr) *exact = nullptr;
  if (msg == nullptr) return nullptr;
  if (typeid(*msg) == typeid(I)) {
    I* same = static_cast<I*>(msg);
    in = same;
    if (exact != nullptr) *exact = same;
    return same;
  }
  P* pub = dynamic_cast<P*>(msg);
  if (pub != nullptr) in = dynamic_cast<MsgInt*>(pub);
  return pub;
}

// The type a part is judged by: the data type, or for a DataBuffer its data
// buffer type. Below 128 (a primitive or an array) is no message part.
unsigned char partTypeOf(const common::Data& value);

// The wire container type of a value (encoding direction).
unsigned char wireContainerTypeOf(const common::Data& value);

// Fills `slot` from wire bytes: morphs it by the decoding mapping, attaches
// the bytes (an own copy when `copy` is set, else borrowed; state 2) and
// stamps the wire version. A type the morphing refuses raises its exception
// with the slot unchanged. Returns the value now in the slot.
common::Data& fillFromWire(data::DataSlot& slot, unsigned char containerType, const char* bytes,
                           uint32_t length, unsigned char major, unsigned char minor, bool copy);

// Assignment of a part: the slot becomes a value of the source's class owning
// a copy of its encoded bytes, its copy mode, state and version (and a
// DataBuffer's data buffer type).
common::Data& copyPartInto(data::DataSlot& slot, const common::Data& source);

// A setter's copy: the slot becomes a value of the source's class holding a
// copy of the source's encoded bytes and its version (and a DataBuffer's data
// buffer type); the slot keeps its own copy mode.
common::Data& setPartCopy(data::DataSlot& slot, const common::Data& source);

// Forgets the encoded bytes of an embedded part (see DataInt::releaseEncData).
void releasePart(data::DataSlot& slot);

// Encodes a whole wire message into `out` (room out->length) with `iter`
// (zeroed, carrying the wire version). Unlike lynxEncodeMsg alone it also
// writes a key whose flags are 0 (an attribute info with no parts) and an
// empty extended header, which the codec leaves to the caller. 0, the bytes
// being iter->curPos - out->data; else the codec's negative code.
int encodeWholeMsg(XnlBuffer* out, XnlEncIterator* iter, const XnlMsg* msg);

// Empties a buffer: an owned block is kept for reuse (size 0), borrowed
// memory is forgotten.
void emptyBuffer(common::Buffer& buffer);

// Encodes a whole wire message at the given wire version and puts the bytes
// in `out`. False, with `out` unchanged, when the codec cannot size or encode
// the message.
bool encodeWireInto(XnlMsg& wire, unsigned char majorVersion, unsigned char minorVersion,
                    common::Buffer& out);

// A header setter: in copy mode `own` takes a copy of `source` (borrowed
// bytes it held are forgotten first) and nothing stays attached; otherwise
// the caller's buffer is attached.
void setHeaderPart(bool copyMode, const common::Buffer& source, common::Buffer& own,
                   const common::Buffer*& attached);

// The message's own copy of the bytes given to its setEncodedBuffer, which
// the parts decoded from them may refer into (a referring message's name,
// header, attribute and payload). It is kept apart from the encoded buffer,
// which only borrows it: bytes the decoder refuses go into the encoded
// buffer, and what an earlier decode points into stays alive. The copy goes
// with clear(), the destructor or the next successful decode.
class DecodedBytes {
 public:
  DecodedBytes() = default;
  // A copy of the buffer's bytes (none for an empty buffer).
  explicit DecodedBytes(const common::Buffer& buffer);
  DecodedBytes(DecodedBytes&&) = default;
  DecodedBytes& operator=(DecodedBytes&&) = default;

  char* data() { return reinterpret_cast<char*>(_bytes.get()); }
  int size() const { return _size; }
  // True when p lies in the copy.
  bool holds(const void* p) const;
  // The encoded buffer borrows the copy.
  void lendTo(common::Buffer& encoded);
  // The encoded buffer takes the copy over as its own block (refused bytes).
  void giveTo(common::Buffer& encoded);
  void release();

 private:
  std::unique_ptr<unsigned char[]> _bytes;
  int _size = 0;
};

// After a decode that merges into the parts of an earlier one: the name,
// header, attribute and payload that still refer into the earlier decode's
// bytes take own copies, so those bytes can go.
void ownPartsIn(const DecodedBytes& earlier, AttribInfo& info, common::Buffer& header,
                data::DataSlot& payload);

}  // namespace message
}  // namespace qmx
