// The sink's requests on a client session (served once the session is
// accepted): image, close, insert, criteria open and close, server mode.
#include "adapters/pexedmp/PEXED_MP_Session.h"

namespace qmx {
namespace sessionLayer {

void PEXED_MP_Session::processPEXImageReq(PEX_EVENT_INFO*) {}
void PEXED_MP_Session::processPEXCloseReq(PEX_EVENT_INFO*) {}
void PEXED_MP_Session::processPEXInsertReq(PEX_EVENT_INFO*) {}
void PEXED_MP_Session::processPEXCriteriaOpenReq(PEX_EVENT_INFO*) {}
void PEXED_MP_Session::processPEXCriteriaCloseReq(PEX_EVENT_INFO*) {}
void PEXED_MP_Session::processPEXSrcServerModeEvent(PEX_EVENT_INFO*) {}

}  // namespace sessionLayer
}  // namespace qmx
