#include "busmsg/runtime/NoxIfTab.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "busmsg/runtime/NoxPrint.h"
#include "foundation/Plat/RegularFile.h"
#include "foundation/Support/OS/DescriptorShortage.h"

namespace qmx {
namespace nox {

thread_local int inetif_error = 0;
thread_local int inetif_errno = 0;

namespace {

std::mutex g_tableMutex;
inetif_entry* g_table = nullptr;
int g_count = 0;
int g_state = 0;  // 0 not built, 1 built, -1 failed

int netshiftOf(uint32_t netmaskNet) {
  uint32_t m = ntohl(netmaskNet);
  if (m == 0) return 0;
  return __builtin_ctz(m);
}

void fillEntry(inetif_entry* e, const char* name, uint32_t addr, uint32_t broad, uint32_t mask) {
  memset(e, 0, sizeof *e);
  snprintf(e->name, sizeof e->name, "%s", name);
  e->addr = addr;
  e->broadaddr = broad;
  e->netmask = mask;
  e->net = addr & mask;
  e->netshift = netshiftOf(mask);
}

void setTable(inetif_entry* table, int count, int state) {
  free(g_table);
  g_table = table;
  g_count = count;
  g_state = state;
}

void reportFile(const char* error, const char* path) {
  NoxOutput.Err("\nErrors processing NOX_NETWORK_INTERFACES file:\n  Error = %s\n  File  = %s\n\n",
                error, path ? path : "<null>");
}

bool parseDotted(const char* text, uint32_t* out) {
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// Caller holds g_tableMutex.
int buildFromFile(const char* path) {
  // Only a regular file: a FIFO would block the lookup, a device never end.
  FILE* fp = path ? support::fopenRegularFile(path, "r") : nullptr;
  if (!fp) {
    reportFile("Can't open file for read", path);
    inetif_error = INETIF_BADFILE;
    inetif_errno = errno;
    setTable(nullptr, 0, -1);
    return -1;
  }
  inetif_entry* table =
      static_cast<inetif_entry*>(calloc(INETIF_MAX_FILE_ENTRIES, sizeof(inetif_entry)));
  if (!table) {
    fclose(fp);
    reportFile("Unable to allocate iftab memory", path);
    inetif_error = INETIF_NOMEM;
    setTable(nullptr, 0, -1);
    return -1;
  }
  // Lines are read whole, however long: a long comment read in pieces would
  // turn its tail into an interface line.
  char* line = nullptr;
  size_t capacity = 0;
  int count = 0;
  while (getline(&line, &capacity, fp) >= 0) {
    if (line[0] == '\n' || line[0] == ' ' || line[0] == '#') continue;
    if (count == INETIF_MAX_FILE_ENTRIES) break;
    char* save = nullptr;
    char* tok[4];
    int n = 0;
    for (char* t = strtok_r(line, " \t\r\n", &save); t && n < 4;
         t = strtok_r(nullptr, " \t\r\n", &save))
      tok[n++] = t;
    const char* bad = nullptr;
    uint32_t addr = 0, broad = 0;
    char* end = nullptr;
    unsigned long mask = 0;
    if (n < 4) {
      bad = "Missing tokens <ifname> <ifaddr> <ifbaddr> <netmask>";
    } else {
      errno = 0;
      mask = strtoul(tok[3], &end, 16);
      if (!parseDotted(tok[1], &addr) || !parseDotted(tok[2], &broad) || *end != '\0' ||
          errno == ERANGE || mask > 0xFFFFFFFFul)
        bad = "Invalid token <ifname> <ifaddr> <ifbaddr> <netmask>";
    }
    if (bad) {
      fclose(fp);
      free(line);
      free(table);
      reportFile(bad, path);
      inetif_error = INETIF_BADFILE;
      inetif_errno = 0;
      setTable(nullptr, 0, -1);
      return -1;
    }
    fillEntry(&table[count++], tok[0], addr, broad, htonl(static_cast<uint32_t>(mask)));
  }
  fclose(fp);
  free(line);
  setTable(table, count, 1);
  return 0;
}

// Caller holds g_tableMutex.
int buildFromKernel(FILE* trace) {
  if (trace) fprintf(trace, "\n\nNOX API interface initialization\n\n");
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    inetif_error = INETIF_SOCKET;
    inetif_errno = errno;
    // Out of descriptors is passing: the table stays unbuilt, and the next
    // look-up builds it again.
    setTable(nullptr, 0, support::isDescriptorShortage(inetif_errno) ? 0 : -1);
    errno = inetif_errno;
    return -1;
  }
  char buf[4096];
  memset(buf, 0, sizeof buf);
  struct ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
    inetif_error = INETIF_IFCONF;
    inetif_errno = errno;
    close(s);
    setTable(nullptr, 0, -1);
    return -1;
  }
  int returned = ifc.ifc_len / static_cast<int>(sizeof(struct ifreq));
  if (trace) {
    fprintf(trace, "ifc_len        = %d\n", ifc.ifc_len);
    fprintf(trace, "sizeof(ifreq)  = %d\n", static_cast<int>(sizeof(struct ifreq)));
    fprintf(trace, "num interfaces = %d\n", returned);
  }
  inetif_entry* table = static_cast<inetif_entry*>(
      calloc(returned > 0 ? static_cast<size_t>(returned) : 1, sizeof(inetif_entry)));
  if (!table) {
    inetif_error = INETIF_NOMEM;
    close(s);
    setTable(nullptr, 0, -1);
    return -1;
  }
  int count = 0;
  struct ifreq* reqs = reinterpret_cast<struct ifreq*>(buf);
  for (int i = 0; i < returned; ++i) {
    struct ifreq* r = &reqs[i];
    if (r->ifr_addr.sa_family != AF_INET) continue;
    uint32_t addr;
    memcpy(&addr, &reinterpret_cast<struct sockaddr_in*>(&r->ifr_addr)->sin_addr, 4);
    uint32_t broad = 0xFFFFFFFFu, mask = 0xFFFFFFFFu;
    if (addr == htonl(INADDR_LOOPBACK)) {
      broad = addr;
    } else {
      struct ifreq q;
      memcpy(&q, r, sizeof q);
      if (ioctl(s, SIOCGIFBRDADDR, &q) == 0) {
        memcpy(&broad, &reinterpret_cast<struct sockaddr_in*>(&q.ifr_broadaddr)->sin_addr, 4);
        memcpy(&q, r, sizeof q);
        if (ioctl(s, SIOCGIFNETMASK, &q) == 0)
          memcpy(&mask, &reinterpret_cast<struct sockaddr_in*>(&q.ifr_netmask)->sin_addr, 4);
      }
    }
    char name[IFNAMSIZ + 1];
    memcpy(name, r->ifr_name, IFNAMSIZ);
    name[IFNAMSIZ] = '\0';
    fillEntry(&table[count++], name, addr, broad, mask);
  }
  close(s);
  setTable(table, count, 1);
  return 0;
}

int buildLocked(FILE* trace) {
  const char* file = getenv("NOX_NETWORK_INTERFACES");
  if (file) return buildFromFile(file);
  return buildFromKernel(trace);
}

// Builds the table on first use. Returns with g_tableMutex held.
std::unique_lock<std::mutex> ensureTable(FILE* trace = nullptr) {
  std::unique_lock<std::mutex> lock(g_tableMutex);
  if (g_state == 0) {
    int savedError = inetif_error, savedErrno = inetif_errno;
    if (buildLocked(trace) == 0) {
      inetif_error = savedError;
      inetif_errno = savedErrno;
    }
  }
  return lock;
}

const inetif_entry* matchAddr(uint32_t addr) {
  for (int i = 0; i < g_count; ++i) {
    const inetif_entry* e = &g_table[i];
    uint32_t masked = addr & e->netmask;
    if (masked != 0 && masked == e->net) return e;
  }
  return nullptr;
}

const inetif_entry* lookupAddr(uint32_t addr) {
  auto lock = ensureTable();
  const inetif_entry* e = matchAddr(addr);
  inetif_error = e ? INETIF_OK : INETIF_NOMATCH;
  return e;
}

// Host-order network number to an address: 10 -> 10.0.0.0.
bool netToAddr(uint32_t net, uint32_t* addr) {
  if (net == 0) return false;
  while (net < (1u << 24)) net <<= 8;
  *addr = htonl(net);
  return true;
}

const inetif_entry* lookupNet(uint32_t net) {
  uint32_t addr;
  if (!netToAddr(net, &addr)) {
    inetif_error = INETIF_NOMATCH;
    return nullptr;
  }
  return lookupAddr(addr);
}

const inetif_entry* lookupNetName(const char* name) {
  if (!name) {
    inetif_error = INETIF_NONET;
    return nullptr;
  }
  struct netent ne;
  struct netent* result = nullptr;
  char buf[8192];
  int herr = 0;
  if (getnetbyname_r(name, &ne, buf, sizeof buf, &result, &herr) != 0 || !result) {
    inetif_error = INETIF_NONET;
    inetif_errno = herr;
    return nullptr;
  }
  if (result->n_net == 0) {
    inetif_error = INETIF_NETZERO;
    return nullptr;
  }
  return lookupNet(result->n_net);
}

const inetif_entry* lookupHostName(const char* name) {
  uint32_t addr = wqt_gethostaddr(name);
  if (addr == INETIF_NONE && inetif_error != INETIF_OK) return nullptr;
  return lookupAddr(addr);
}

const inetif_entry* lookupIfName(const char* name) {
  auto lock = ensureTable();
  for (int i = 0; name && i < g_count; ++i)
    if (strcmp(g_table[i].name, name) == 0) {
      inetif_error = INETIF_OK;
      return &g_table[i];
    }
  inetif_error = INETIF_NOMATCH;
  return nullptr;
}

uint32_t addrOf(const inetif_entry* e) { return e ? e->addr : INETIF_NONE; }
uint32_t broadOf(const inetif_entry* e) { return e ? e->broadaddr : INETIF_NONE; }

const char* dotted(uint32_t hostOrder, char* buf, size_t size) {
  snprintf(buf, size, "%3d.%3d.%3d.%3d", (hostOrder >> 24) & 0xff, (hostOrder >> 16) & 0xff,
           (hostOrder >> 8) & 0xff, hostOrder & 0xff);
  return buf;
}

}  // namespace

int iftab_init(FILE* trace) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return buildLocked(trace);
}

int iftab_init_from_file(const char* path) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  return buildFromFile(path);
}

void iftab_reset() {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  setTable(nullptr, 0, 0);
}

uint32_t inetif_addr_byaddr(uint32_t addr) { return addrOf(lookupAddr(addr)); }
uint32_t inetif_addr_bynet(uint32_t net) { return addrOf(lookupNet(net)); }
uint32_t inetif_addr_byhostname(const char* name) { return addrOf(lookupHostName(name)); }
uint32_t inetif_addr_bynetname(const char* name) { return addrOf(lookupNetName(name)); }
uint32_t inetif_addr_byifname(const char* name) { return addrOf(lookupIfName(name)); }
uint32_t inetif_broadaddr_byaddr(uint32_t addr) { return broadOf(lookupAddr(addr)); }
uint32_t inetif_broadaddr_bynet(uint32_t net) { return broadOf(lookupNet(net)); }
uint32_t inetif_broadaddr_byhostname(const char* name) { return broadOf(lookupHostName(name)); }
uint32_t inetif_broadaddr_bynetname(const char* name) { return broadOf(lookupNetName(name)); }
uint32_t inetif_broadaddr_byifname(const char* name) { return broadOf(lookupIfName(name)); }
const inetif_entry* inetif_iface_byaddr(uint32_t addr) { return lookupAddr(addr); }

int nox_debug_iftab(FILE* fp) {
  auto lock = ensureTable(fp);
  if (!fp) return g_count;
  fprintf(fp, "\n\nNOX network interface debug. Found %d interfaces:\n\n", g_count);
  for (int i = 0; i < g_count; ++i) {
    const inetif_entry* e = &g_table[i];
    char a[32], b[32], c[32];
    uint32_t net = ntohl(e->net), addr = ntohl(e->addr), broad = ntohl(e->broadaddr);
    fprintf(fp,
            " [%3d] interface name     = %s\n       network number     = %x  (%s)\n       "
            "network address    = %x  (%s)\n       broadcast address  = %x  (%s)\n       "
            "netmask            = %x\n       netshift           = %x\n\n",
            i + 1, e->name, net, dotted(net, a, sizeof a), addr, dotted(addr, b, sizeof b), broad,
            dotted(broad, c, sizeof c), e->netmask, e->netshift);
  }
  return g_count;
}

uint32_t wqt_gethostaddr(const char* name) {
  char local[64];
  if (!name) {
    if (gethostname(local, 63) != 0) {
      inetif_error = INETIF_HOSTNAME;
      inetif_errno = errno;
      return INETIF_NONE;
    }
    local[63] = '\0';
    name = local;
  }
  struct hostent he;
  struct hostent* result = nullptr;
  char buf[8192];
  int herr = 0;
  if (gethostbyname_r(name, &he, buf, sizeof buf, &result, &herr) != 0 || !result ||
      result->h_addrtype != AF_INET) {
    inetif_error = INETIF_NOHOST;
    inetif_errno = herr;
    return INETIF_NONE;
  }
  if (!result->h_addr_list || !result->h_addr_list[0]) {
    inetif_error = INETIF_NOHOSTADDR;
    return INETIF_NONE;
  }
  uint32_t addr;
  memcpy(&addr, result->h_addr_list[0], 4);
  inetif_error = INETIF_OK;
  return addr;
}

uint32_t nox_inet_network(const char* text) { return text ? inet_network(text) : INETIF_NONE; }
uint32_t nox_inet_addr(const char* text) { return text ? inet_addr(text) : INETIF_NONE; }

int nox_subject_gethostname(char* buf, int size) {
  if (!buf || size <= 0) return EINVAL;
  if (gethostname(buf, static_cast<size_t>(size)) != 0) return errno;
  buf[size - 1] = '\0';
  nox_subject_adjhostname(buf);
  return 0;
}

char* nox_subject_adjhostname(char* name) {
  if (!name) return name;
  char* dot = strchr(name, '.');
  if (dot) *dot = '\0';
  return name;
}

}  // namespace nox
}  // namespace qmx
