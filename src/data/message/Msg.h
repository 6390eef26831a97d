// Msg: the base of the data model's messages (response 1, request 2,
// generic 3). It holds what the three share: the message type, set by the
// subclass and never changed; the message model type (the wire domain type,
// 0 for none); the encoded wire form; and the wire version (14.0 after
// construction and clear()).
//
// The encoded buffer is a cache: getEncodedBuffer() encodes once and returns
// the same bytes until the subclass's clear() empties it.
//
// No lock: one thread at a time, readers included (the const getters of the
// subclasses fill caches).
#pragma once

#include "common/Event/Buffer.h"

namespace qmx {
namespace common {

class Msg {
 public:
  enum : unsigned char { RespMsgType = 1, ReqMsgType = 2, GenericMsgType = 3 };

  virtual ~Msg();

  virtual const Buffer& getEncodedBuffer() const = 0;
  // A new message of the same public class, copied from this one; the caller
  // deletes it.
  virtual Msg* clone() const = 0;
  virtual void setEncodedBuffer(const Buffer& buffer) = 0;

  unsigned char getMsgType() const { return _msgType; }
  unsigned char getMsgModelType() const { return _msgModelType; }
  void setMsgModelType(unsigned char type) { _msgModelType = type; }
  unsigned char getMajorVersion() const { return _majorVersion; }
  unsigned char getMinorVersion() const { return _minorVersion; }

 protected:
  explicit Msg(unsigned char msgType);
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  void setVersion(unsigned char major, unsigned char minor) {
    _majorVersion = major;
    _minorVersion = minor;
  }

  unsigned char _msgType;
  unsigned char _msgModelType;
  mutable Buffer _encodedBuffer;
  unsigned char _majorVersion;
  unsigned char _minorVersion;
};

}  // namespace common
}  // namespace qmx
