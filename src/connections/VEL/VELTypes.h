// The type numbers of the open message model (VEL). Four independent
// numberings: the same number in two of them means nothing.
//
//   command types (Cmd::getCmdType)            0 client session, 1 solicited
//                                              item, 2 item, 3 handle item
//   interest-spec types (getInterestSpecType)  120 item, 121 client session,
//                                              122 client-session listener,
//                                              123 command errors,
//                                              124 connections, 125 listener
//                                              connections
//   event types (Event::getEventType)          119 item, 120 active client
//                                              session, 121 inactive client
//                                              session, 122 solicited item,
//                                              123 command error
//   message types (Message::getMsgType)        151-163, below
//
// Receivers dispatch on these numbers, so each is part of the contract.
#pragma once

#include <cstdint>

#include "connections/InterestSpecs.h"
#include "events/Event/Message.h"

namespace qmx {
namespace sessionLayer {

enum SessionLayerCmdType : uint32_t {
  VELClientSessionCmdEnum = 0,
  VELSolicitedItemCmdEnum = 1,
  VELItemCmdEnum = 2,
  VELHandleItemCmdEnum = 3,
};

// The interest-spec numbering is shared with the market-data model, whose
// header names the type; the open message model's members are these.
constexpr SessionLayerInterestSpecType VELItemIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(120);
constexpr SessionLayerInterestSpecType VELClientSessionIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(121);
constexpr SessionLayerInterestSpecType VELClientSessionListenerIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(122);
constexpr SessionLayerInterestSpecType VELCmdErrorIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(123);
constexpr SessionLayerInterestSpecType VELConnectionIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(124);
constexpr SessionLayerInterestSpecType VELListenerConnectionIntSpecEnum =
    static_cast<SessionLayerInterestSpecType>(125);

enum VELEventType : int32_t {
  VELItemEventEnum = common::VEL_ITEM_EVENT_TYPE,                                      // 119
  VELActiveClientSessionEventEnum = common::VEL_ACTIVE_CLIENT_SESSION_EVENT_TYPE,      // 120
  VELInactiveClientSessionEventEnum = common::VEL_INACTIVE_CLIENT_SESSION_EVENT_TYPE,  // 121
  VELSolicitedItemEventEnum = common::VEL_SOLICITED_ITEM_EVENT_TYPE,                   // 122
  VELCmdErrorEventEnum = common::VEL_CMD_ERROR_EVENT_TYPE,                             // 123
};

enum VELMsgType : int32_t {
  VELReqMsgEnum = 151,                   // VELReqMsg
  VELItemEventImplMsgEnum = 152,         // VELItemEventImplMsg
  BatchMsgEnum = 153,                    // a list of requests (made by no code here)
  VELGenericMsgEnum = 154,               // a submitted generic message
  VELConnectionReleaseReqMsgEnum = 155,  // VELConnectionReleaseReqMsg
  VELCloseReqMsgEnum = 156,              // close of one registration
  VELCloseAllReqMsgEnum = 157,           // close of every registration
  VELReissueAllReqMsgEnum = 158,         // reissue of the login
  VELActiveClientSessionEventImplMsgEnum = 159,
  VELInactiveClientSessionEventImplMsgEnum = 160,
  VELSolicitedItemEventImplMsgEnum = 161,
  // 162 is not used.
  VELCmdErrorEventImplMsgEnum = 163,
};

}  // namespace sessionLayer
}  // namespace qmx
