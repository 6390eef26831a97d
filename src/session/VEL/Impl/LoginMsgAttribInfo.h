// The login attributes of one login message: the user name and name type
// of the message key and the login elements of the key's attribute element
// list. The consumer keeps one for its login request and one for the first
// accepted login response (the reference), and checks every further
// connection's response against the reference.
//
// The attribute bytes come from the servers: an element list that does not
// decode leaves the value marked undecodable (isDecoded() false), which the
// login status provider treats as an attribute mismatch.
#pragma once

#include <cstdint>
#include <vector>

#include "common/QMX_String.h"
#include "wire/messages/xnlMsg.h"

namespace qmx {
namespace sessionLayer {

class LoginMsgAttribInfo {
 public:
  // `key` may be null (a message without a key). The key's attributes, when
  // it has them, are decoded as an element list of wire version
  // `major`.`minor`.
  LoginMsgAttribInfo(const XnlKey* key, unsigned char major, unsigned char minor);

  // Name types compare with 1 (user name) standing for one not carried,
  // names with the empty name.
  bool matchName(const LoginMsgAttribInfo& other) const;
  // The login elements; see the source for which are compared and how.
  bool matchAttributes(const LoginMsgAttribInfo& other) const;

  // False when the key's attributes did not decode as an element list.
  bool isDecoded() const { return _decoded; }

  common::QMX_String _name;
  bool _hasName = false;
  uint8_t _nameType = 0;
  bool _hasNameType = false;
  uint8_t _attribContainerType = 0;
  bool _hasAttrib = false;
  common::QMX_String _applicationId;
  bool _hasApplicationId = false;
  common::QMX_String _position;
  bool _hasPosition = false;
  uint32_t _providePermissionProfile = 1;
  bool _hasProvidePermissionProfile = false;
  uint32_t _providePermissionExpressions = 1;
  bool _hasProvidePermissionExpressions = false;
  uint32_t _allowSuspectData = 1;
  bool _hasAllowSuspectData = false;
  uint32_t _singleOpen = 1;
  bool _hasSingleOpen = false;
  uint32_t _supportPauseResume = 0;
  bool _hasSupportPauseResume = false;
  common::QMX_String _instanceId;
  bool _hasInstanceId = false;

 private:
  bool decodeElements(const XnlKey* key, unsigned char major, unsigned char minor);
  bool _decoded = true;
};

// Rewrites a login refresh's attribute element list for the client: the
// "SingleOpen" and "AllowSuspectData" elements (names compared without case
// over the received name's length) carry the values the client requested,
// "Version" is left out, every other element is copied as received, and a
// "SingleOpen" (UInt32) is appended when none was received. `out` grows to
// whatever the list needs. False, with `out` empty, when `attributes` do not
// decode as an element list.
bool rewriteLoginAttributes(const XnlBuffer& attributes, unsigned char major, unsigned char minor,
                            uint32_t requestedSingleOpen, uint32_t requestedAllowSuspectData,
                            std::vector<char>& out);

}  // namespace sessionLayer
}  // namespace qmx
