// Reentrant host, network and service look-ups.
#include <netdb.h>
#include <string.h>
#include <unistd.h>

#include "bus/client/qzprivate.h"

int _qz_getHostName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (gethostname(buffer, size) != 0) return 0;
  buffer[size - 1] = 0;
  return 1;
}

int _qz_getHostByName(const char* name, void* address4) {
  if (name == nullptr || address4 == nullptr) return 0;
  struct hostent entry, *result = nullptr;
  char work[8192];
  int err = 0;
  if (gethostbyname_r(name, &entry, work, sizeof work, &result, &err) != 0 || result == nullptr)
    return 0;
  if (result->h_addrtype != AF_INET || result->h_length != 4 || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr)
    return 0;
  memcpy(address4, result->h_addr_list[0], 4);
  return 1;
}

int _qz_getNetByName(const char* name, uint32_t* net) {
  if (name == nullptr || net == nullptr) return 0;
  struct netent entry, *result = nullptr;
  char work[8192];
  int err = 0;
  if (getnetbyname_r(name, &entry, work, sizeof work, &result, &err) != 0 || result == nullptr)
    return 0;
  if (result->n_net == 0) return 0;
  *net = result->n_net;
  return 1;
}

int _qz_getServByName(const char* service, const char* protocol, uint16_t* port) {
  if (service == nullptr || port == nullptr) return 0;
  struct servent entry, *result = nullptr;
  char work[2048];
  if (getservbyname_r(service, protocol, &entry, work, sizeof work, &result) != 0 ||
      result == nullptr)
    return 0;
  *port = static_cast<uint16_t>(result->s_port);  // already in network order
  return 1;
}
