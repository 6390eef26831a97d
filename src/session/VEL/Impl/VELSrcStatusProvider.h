// The fan-out through which the VEL consumer's source directory tells the
// per-service item request handlers about the services they depend on, and
// through which they read the cached source list. The source-directory
// handler is the one provider.
//
// Session thread only. A client must not add or drop registrations from
// inside processSourceUpdate or processGroupStatus: the fan-outs walk the
// client list by index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/VEL/Impl/VELSrcInfo.h"
#include "session/VEL/Impl/VELSrcTable.h"

namespace qmx {
namespace sessionLayer {

class VELItemEventImplMsg;

class VELSrcStatusClient {
 public:
  // The info or state of a service (or group) the client selected changed.
  virtual void processSourceUpdate(const VELSrcInfo* source) = 0;
  // An item group of some service changed: `mergedToGroupId` null when the
  // group was not merged, `state` null when the change carries none; `msg`
  // is the directory message that carried it. The ids are valid during the
  // call only.
  virtual void processGroupStatus(const VELItemEventImplMsg& msg, const XnlBuffer& groupId,
                                  const XnlBuffer* mergedToGroupId, const XnlState* state) = 0;
  // `source` is about to leave the cache: drop every pointer to it.
  virtual void processSourceRemoved(const VELSrcInfo* source) { (void)source; }

 protected:
  ~VELSrcStatusClient() = default;
};

class VELSrcStatusProvider {
 public:
  // 1 by service name, 2 by service id (0 selects every service).
  struct SRC_IDENTIFIER_PAIR {
    int kind = 1;
    std::string serviceName;
    uint32_t serviceId = 0;
  };
  struct CLIENT_INFO {
    SRC_IDENTIFIER_PAIR identifier;
    VELSrcStatusClient* pStatusClient = nullptr;
  };

  VELSrcStatusProvider() = default;
  virtual ~VELSrcStatusProvider() = default;
  VELSrcStatusProvider(const VELSrcStatusProvider&) = delete;
  VELSrcStatusProvider& operator=(const VELSrcStatusProvider&) = delete;

  virtual const VELSrcInfoList& getSrcInfoList() const = 0;

  void addClient(const SRC_IDENTIFIER_PAIR& identifier, VELSrcStatusClient& client) {
    _clientList.push_back(CLIENT_INFO{identifier, &client});
  }
  // The first record of `client`; none, no effect.
  void dropClient(VELSrcStatusClient& client) {
    for (auto it = _clientList.begin(); it != _clientList.end(); ++it) {
      if (it->pStatusClient == &client) {
        _clientList.erase(it);
        return;
      }
    }
  }
  size_t clientCount() const { return _clientList.size(); }

  // Each source whose info or state changed, to the clients that select it.
  void notifyStatusClients(const VELSrcInfoList& sources) {
    for (const VELSrcInfo* src : sources) {
      if (!(src->_changedFilters & 0x03)) continue;
      for (size_t i = 0; i < _clientList.size(); ++i) {
        const SRC_IDENTIFIER_PAIR& id = _clientList[i].identifier;
        bool selected = (id.kind == 1 && id.serviceName == src->_mappedServiceName) ||
                        (id.kind == 2 && (id.serviceId == 0 || id.serviceId == src->_serviceId));
        if (selected) _clientList[i].pStatusClient->processSourceUpdate(src);
      }
    }
  }
  // Every client is told of each source about to be deleted, whatever it
  // selects: services of `connection`, or with null every entry.
  void notifySourcesRemoved(const VELSrcInfoList& sources, const Connection* connection) {
    for (const VELSrcInfo* src : sources) {
      if (connection != nullptr && (src->_isAGroup || src->_srcConnectionPtr != connection))
        continue;
      for (size_t i = 0; i < _clientList.size(); ++i)
        _clientList[i].pStatusClient->processSourceRemoved(src);
    }
  }
  // Every client, whatever it selects.
  void notifyStatusClientsOfGroupStatus(const VELItemEventImplMsg& msg, const XnlBuffer& groupId,
                                        const XnlBuffer* mergedToGroupId, const XnlState* state) {
    for (size_t i = 0; i < _clientList.size(); ++i)
      _clientList[i].pStatusClient->processGroupStatus(msg, groupId, mergedToGroupId, state);
  }

 protected:
  std::vector<CLIENT_INFO> _clientList;
};

}  // namespace sessionLayer
}  // namespace qmx
