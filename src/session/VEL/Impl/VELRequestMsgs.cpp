/*
 * Gives the four request message classes out-of-line destructors, so each is defined in this one
 * place.
 */
#include "session/VEL/VELRequestMsgs.h"

namespace qmx {
namespace sessionLayer {

VELCloseReqMsg::~VELCloseReqMsg() = default;
VELCloseAllReqMsg::~VELCloseAllReqMsg() = default;
VELReissueAllReqMsg::~VELReissueAllReqMsg() = default;
VELGenericMsg::~VELGenericMsg() = default;

}  // namespace sessionLayer
}  // namespace qmx
