// Table of the host's IPv4 interfaces, filled once from the kernel or from
// the file named by NOX_NETWORK_INTERFACES, and lookups of an interface's
// address or broadcast address by address, network number, host name,
// network name or interface name. Also host-name resolution.
//
// The interface file: lines of up to 499 characters; a line starting with a
// newline, a blank or '#' is skipped; every other line holds
//   <ifname> <ifaddr> <ifbaddr> <netmask>
// (dotted addresses, hexadecimal netmask such as ffffff00). At most 32
// interfaces are read.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qmx {
namespace nox {

struct inetif_entry {
  char name[17];       // up to 16 characters, always terminated
  uint32_t net;        // address AND netmask (network order)
  uint32_t addr;       // network order
  uint32_t broadaddr;  // network order
  uint32_t netmask;    // network order
  int netshift;        // zero bits at the low end of the netmask
};

// Returned by the lookups when nothing matches.
constexpr uint32_t INETIF_NONE = 0xFFFFFFFFu;
constexpr int INETIF_MAX_FILE_ENTRIES = 32;

// Reason of the last failure on this thread, and the system error number.
//   0 success, 1 no interface matched, 10 no memory, 20 socket failed,
//   21 reading the interface list failed, 30 host name unreadable,
//   40 host name does not resolve, 41 host has no address,
//   50 network name does not resolve, 51 network number 0,
//   60 the NOX_NETWORK_INTERFACES file is unusable (the table stays empty)
extern thread_local int inetif_error;
extern thread_local int inetif_errno;

enum {
  INETIF_OK = 0,
  INETIF_NOMATCH = 1,
  INETIF_NOMEM = 10,
  INETIF_SOCKET = 20,
  INETIF_IFCONF = 21,
  INETIF_HOSTNAME = 30,
  INETIF_NOHOST = 40,
  INETIF_NOHOSTADDR = 41,
  INETIF_NONET = 50,
  INETIF_NETZERO = 51,
  INETIF_BADFILE = 60
};

// Builds the table (from the file when NOX_NETWORK_INTERFACES is set, else
// from the kernel); with `trace`, writes what the kernel returned. 0 on
// success, -1 when the table could not be built (lookups then find nothing).
int iftab_init(FILE* trace);
// Builds the table from an interface file. A file that cannot be read or has
// a bad line is reported through NoxOutput.Err and gives -1 (the process
// goes on; the table stays empty).
int iftab_init_from_file(const char* path);
// Forgets the table so the next lookup builds it again (for tests and after
// the interfaces changed). Not safe while other threads use the table.
void iftab_reset();

uint32_t inetif_addr_byaddr(uint32_t addr);
uint32_t inetif_addr_bynet(uint32_t net);
uint32_t inetif_addr_byhostname(const char* name);
uint32_t inetif_addr_bynetname(const char* name);
uint32_t inetif_addr_byifname(const char* name);
uint32_t inetif_broadaddr_byaddr(uint32_t addr);
uint32_t inetif_broadaddr_bynet(uint32_t net);
uint32_t inetif_broadaddr_byhostname(const char* name);
uint32_t inetif_broadaddr_bynetname(const char* name);
uint32_t inetif_broadaddr_byifname(const char* name);
const inetif_entry* inetif_iface_byaddr(uint32_t addr);
int nox_debug_iftab(FILE* fp);

// First IPv4 address of the host (the local host for null), network order;
// INETIF_NONE on failure.
uint32_t wqt_gethostaddr(const char* name);
uint32_t nox_inet_network(const char* text);
uint32_t nox_inet_addr(const char* text);
int nox_subject_gethostname(char* buf, int size);
char* nox_subject_adjhostname(char* name);

}  // namespace nox
}  // namespace qmx
