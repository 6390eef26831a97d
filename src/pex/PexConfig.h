// Configuration sources of the source/sink library.
//
// Settings come from two optional files and from defaults the caller gives:
// a resource database in X resource manager syntax ("pexapi.cnf", read
// through libX11) and the route file "ipcroute". Where the files are is
// decided by the location family below: the file of the default name in the
// current directory, else the environment variable, else the default
// directory.
//
// A configuration handle is opened for a batch of lookups and closed after
// it, so edits to either file count from the next batch on. Only regular
// files are read: a directory, FIFO or device counts as a missing source.
#pragma once

#include <stdint.h>
#include <stdio.h>

// ---------------------------------------------------------------------------
// Location family. Every result is 0 (found and copied), a positive size
// needed (terminator included) when the buffer is too small, or -1 (not
// found or refused). A null buffer is allowed only with length 0, which asks
// for the size. Known names: "PEXAPI_CONFIG", "IPCROUTE", "MASTER_FID_FILE",
// "ENUM_FILE", "WZTQ_PROTOCOLS".
int16_t KVTPxapiGetEnv(const char* name, char* buffer, uint16_t length);
int16_t KVTPxapiGetEnvVal(int valid, const char* name, char* buffer, uint16_t length);
int16_t KVTPxapiGetInCurrentDir(const char* name, char* buffer, uint16_t length);
int16_t KVTPxapiGetEnvVar(const char* name, char* buffer, uint16_t length);
int16_t KVTPxapiGetEnvDefault(const char* name, char* buffer, uint16_t length);
// Set "name=value" in the process environment (which keeps its own copy);
// 0, or -1 when the value is absent or the environment refuses.
int16_t KVTPxapiSetEnvVar(const char* name, const char* value);
int16_t KVTPxapiSetEnv(const char* name, const char* ignored, const char* value);
int16_t KVTPxapiSetEnvVal(int flag1, int flag2, const char* name, const char* value);

// ---------------------------------------------------------------------------
// Configuration handle and lookups.

struct PEX_CONFIG_FILE {
  FILE* route_file;   // "ipcroute", or null
  void* resource_db;  // XrmDatabase of "pexapi.cnf", or null
};

// Results of a lookup.
enum {
  PEX_CFG_FROM_RESOURCES = 3,
  PEX_CFG_FROM_ROUTE_FILE = 2,
  PEX_CFG_DEFAULT = 1,
  PEX_CFG_REFUSED = -1,
  PEX_CFG_NO_MEMORY = -2,
};

PEX_CONFIG_FILE* pex_defaults_init_file();
int pex_defaults_free_file(PEX_CONFIG_FILE** handle);
// Stores a new handle in *handle; 0 when it has at least one source, -1
// otherwise. The caller closes the handle in both cases.
int pexOpenConfigFile(PEX_CONFIG_FILE** handle);
int pexCloseConfigFile(PEX_CONFIG_FILE** handle);

// Looks one key up for a host (null: the local host), an application
// instance and name (null: "_DEFAULT_") and protocol index 1. Returns one of
// the results above; on 1..3 *out is a malloc'd text the caller frees, else
// null. For "ipcRoute" the route must be non-empty and the library one of
// "sinklib", "srclib", "msglib".
int pexGetConfigFileEntry(PEX_CONFIG_FILE* handle, const char* host, const char* instance,
                          const char* application, int protocol_index, const char* route,
                          const char* library, const char* key, const char* default_text,
                          char** out);
int pex_defaults_get_value(PEX_CONFIG_FILE* handle, const char* class_prefix,
                           const char* instance_key, const char* key, char** out,
                           const char* default_text);

enum {
  PEX_ROUTE_MAX_SERVERS = 5,
  PEX_ROUTE_FIELD_SIZE = 257,  // 256 characters and a terminator
  PEX_ROUTE_LINE_MAX = 2055,
};

enum {
  PEX_ROUTE_FIND_ROUTE = 0,
  PEX_ROUTE_FIND_MOUNT_WAIT_TIME = 1,
  PEX_ROUTE_FIND_RENEGOTIATE_PORT = 2,
  PEX_ROUTE_FIND_BANDWIDTH = 3,
};

// Reads the route file from its start. Mode 0 finds the route line of
// (route, library, host); modes 1..3 the keyword values. 0 found, 1 end of
// file, -1 no file or no rewind.
int parse_ipcroute_file(FILE* file, const char* route, const char* library, const char* host,
                        int mode, int* server_count,
                        char servers[PEX_ROUTE_MAX_SERVERS][PEX_ROUTE_FIELD_SIZE],
                        long* mount_wait_time, long* renegotiate, long* bandwidth);

// libX11 resource database access.
void* PLAT_x_init_file_db(const char* path);
void PLAT_x_free_file_db(void* db);
int PLAT_x_db_value(void* db, const char* class_name, const char* name, char* buffer, int size);

// "PEX_MV_40BE" 3, "PEX_MV_AUTO" 4, "PEX_MV_40" 1, "PEX_MV_45" 2, else -1.
// The text is upper-cased in place first.
int pex_get_snk_mount_value(char* text);

// Local host name into buffer (at most size-1 characters); 0 or -1.
int pex_local_host_name(char* buffer, int size);
