// The VEL consumer's source-directory handler (domain 4):
//  - keeps one streaming directory request (filter 0x3F, the whole
//    directory) open on every connection whose login succeeded, and feeds
//    its refreshes and updates into the source table;
//  - answers the application's directory requests (watchers) from the
//    table: a refresh built from the cache, then updates; in the plain case
//    (no service group, no service list on the connection, a request for
//    the whole directory) a received refresh passes straight through;
//  - sends generic messages of the directory stream on to the connections,
//    splitting a "ConsumerStatus" message per service, rekeyed to each
//    service's id, to the one connection that provides it;
//  - is the source status provider of the item request handlers;
//  - follows login success, login failure, logout and connection loss.
//
// Watcher states: 1 no refresh owed (or the last one is void), 2 refresh
// pending, 3 refresh delivered (updates follow).
//
// Session thread only; no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/QMX_String.h"
#include "session/VEL/Impl/VELConnectionStatusProvider.h"
#include "session/VEL/Impl/VELLoginStatusProvider.h"
#include "session/VEL/Impl/VELMsgHandler.h"
#include "session/VEL/Impl/VELSrcStatusProvider.h"
#include "session/VEL/Impl/VELSrcTable.h"
#include "session/VEL/Impl/VELWatchlistEntry.h"

namespace qmx {
namespace sessionLayer {

class VELConsumerImpl;
class VELGenericMsg;
class VELCloseReqMsg;

class VELSrcDirectoryMsgHandler : public VELMsgHandler,
                                  public VELSrcStatusProvider,
                                  public VELWatchlistEntryHandler,
                                  public VELLoginStatusClient,
                                  public VELConnectionStatusClient {
 public:
  static const char* const CONSUMER_STATUS_NAME;  // "ConsumerStatus"

  VELSrcDirectoryMsgHandler(VELConsumerImpl& consumer, VELLoginStatusProvider& login,
                            VELConnectionStatusProvider& connections,
                            const common::QMX_String& sessionName);
  ~VELSrcDirectoryMsgHandler() override;

  void processRequestMsg(support::SmartPtr<common::Message>& msg) override;
  void processResponseMsg(support::SmartPtr<common::Message>& msg) override;
  void cleanup() override {}
  const VELSrcInfoList& getSrcInfoList() const override { return _srcTable.srcInfoList(); }
  void processConnectionUp(const Connection*, const ConnectionInfo&) override {}
  void processConnectionDown(const Connection* connection, const ConnectionInfo& info) override;
  void processLoginSuccess(const Connection* connection, const XnlBuffer& text, bool singleOpen,
                           bool allowSuspectData) override;
  void processLoginFailure(const Connection* connection, const XnlBuffer& text) override;
  void processLogout() override;

  bool forwardServiceDirectoryForWatchedEntry(VELWatchlistEntry* entry, bool solicited,
                                              unsigned char msgClass, bool emptyDirectory);
  void processConnectionDownOrLoginFailure(const Connection* connection, const char* text);
  // Rewrites `msg`'s directory from service-id keys to service-name keys
  // (aliases where they apply). False, and `msg` unchanged, when there was
  // nothing to rewrite or the rewrite failed.
  bool convertServiceDirectoryMapKeyFromSrcIdToServiceName(VELItemEventImplMsg& msg);

  bool hasGroup() const;
  bool hasConcreteSrc() const;
  bool hasOneSrc(const std::string& name) const;

  VELSrcTable& srcTable() { return _srcTable; }
  const std::vector<const Connection*>& connectionList() const { return _connectionList; }
  VELWatchlistEntry* internalEntry() const { return _pSrcDirWatchlistEntry.get(); }
  const std::vector<VELWatchlistEntry*>& watchers() const { return _watchlist; }

 private:
  void processSubscribe(VELReqMsg* req);
  void processUnsubscribe(VELCloseReqMsg* close);
  void processGenericRequest(VELGenericMsg* msg);
  void processStatusMsg(VELItemEventImplMsg* msg);
  void processRefreshUpdateMsg(VELItemEventImplMsg* msg);
  void nodifyClientServiceDirectoryMsg(VELItemEventImplMsg* msg);
  void sendGroupStatusToInternalClients(const VELItemEventImplMsg& msg);
  void sendDirectoryRequest(const Connection* connection);
  void updateWatchersAfterLoss();
  void reportGenericError(VELGenericMsg* msg, const std::string& text);
  void log(int severity, const std::string& text) const { _srcTable.log(severity, text); }
  static std::string nameOf(const VELReqMsg& req);
  static uint16_t idOf(const VELReqMsg& req);

  VELConsumerImpl& _consumer;
  VELLoginStatusProvider& _loginStatusProvider;
  VELConnectionStatusProvider& _connectionStatusProvider;
  VELSrcTable _srcTable;
  std::unique_ptr<VELWatchlistEntry> _pSrcDirWatchlistEntry;
  std::vector<const Connection*> _connectionList;
  bool _convertServiceDirectoryIdToName = true;
  common::QMX_String _sessionName;
  uint8_t _dirMajor = 14;
  uint8_t _dirMinor = 0;
  // Reused for the id-to-name rewrite and the ConsumerStatus split: grown
  // to what a message needs, never shrunk.
  std::vector<char> _scratch;
  std::vector<char> _scratch2;
};

}  // namespace sessionLayer
}  // namespace qmx
