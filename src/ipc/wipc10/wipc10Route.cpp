// Route file and server-name parsing of the WIPC 1.0 client.
//
// A route line maps "service.qualifier" and the local host name to the server
// hosts to try:
//   service.qualifier:client-host:host1 host2 ...
// Lines starting with '#' are comments; a '/' continues a line on the next
// one; keyword lines ("MOUNT_WAIT_TIME 20", "renegotiate_port=0") change
// settings.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "ipc/wipc10/wipc10Internal.h"

namespace wipc10 {

namespace {

bool isSep(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void applyKeyword(std::string key, const char* rest, const RouteQuery& q, RouteResult* out) {
  for (char& c : key) c = char(toupper(static_cast<unsigned char>(c)));
  // The number starts at the first digit or minus sign after the key.
  while (*rest && !isdigit(static_cast<unsigned char>(*rest)) && *rest != '-') ++rest;
  if (!*rest) return;
  char* end = nullptr;
  long v = strtol(rest, &end, 10);
  if (end == rest) return;
  if (key == "MOUNT_WAIT_TIME") {
    if (v > 0 && !q.flags.wait_given) out->wait_time = v > 1000000 ? 1000000 : int(v);
  } else if (key == "RENEGOTIATE_PORT") {
    if (v == 0 && !q.flags.renegotiate_given) out->renegotiate_off = true;
  } else if (key == "BANDWIDTH_ENHANCEMENT") {
    if (v == 0 && q.flags.bandwidth_requested) out->bandwidth_off = true;
  }
}

// Scans one prepared line; a matching line replaces the result's hosts.
void scanLine(const char* line, const RouteQuery& q, RouteResult* out) {
  std::string key, qual, client;
  std::vector<std::string> hosts;
  int field = 0;
  bool inQual = false;
  const char* p = line;
  for (; *p; ++p) {
    char c = *p;
    if (field == 0) {
      if (c == ':') {
        field = 1;
      } else if (!inQual && (isSep(c) || c == '=')) {
        applyKeyword(key, p, q, out);
        return;
      } else if (!inQual && c == '.') {
        inQual = true;
      } else if (inQual) {
        if (qual.size() < kNameMax) qual += c;
      } else if (key.size() < kNameMax) {
        key += c;
      }
    } else if (field == 1) {
      if (c == ':') {
        field = 2;
        break;
      }
      if (client.size() < kNameMax) client += c;
    }
  }
  if (field < 2) return;
  ++p;
  while (*p && hosts.size() < kMaxHosts) {
    while (*p && isSep(*p)) ++p;
    if (!*p) break;
    std::string h;
    while (*p && !isSep(*p)) {
      if (h.size() < kNameMax) h += *p;
      ++p;
    }
    hosts.push_back(h);
  }
  // A matching line without host names would leave nothing to try.
  if (key == q.service && qual == q.qualifier && client == q.client_host && !hosts.empty())
    out->hosts = hosts;
}

struct LineBuffer {
  char* text = nullptr;
  size_t capacity = 0;
  ~LineBuffer() { free(text); }
};

// Reads the next line whole, however long, with its line end: a long line
// read in pieces would turn its tail into a line of its own (a comment's
// tail into a route). As a C text, so up to a NUL byte.
bool readRouteLine(FILE* f, LineBuffer* buf, std::string* line) {
  if (getline(&buf->text, &buf->capacity, f) < 0) return false;
  line->assign(buf->text);
  return true;
}

}  // namespace

void parseRoutes(FILE* f, const RouteQuery& q, RouteResult* out) {
  LineBuffer buf;
  std::string line, next;
  while (readRouteLine(f, &buf, &line)) {
    if (line[0] == '#') continue;
    for (;;) {
      size_t slash = line.find('/');
      if (slash == std::string::npos) break;
      line.resize(slash);
      if (!readRouteLine(f, &buf, &next)) break;
      if (next[0] == '#' || next[0] == '\n' || next.empty() ||
          line.size() + next.size() > kRouteLineMax)
        break;  // the next line is dropped
      line += next;
    }
    while (!line.empty() && (isSep(line.back()) || line.back() == '\n')) line.pop_back();
    size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    if (start == line.size()) continue;
    scanLine(line.c_str() + start, q, out);
  }
}

int parseZeroAdmin(const char* name, std::vector<std::string>* hosts, int* port) {
  const char* colon = strchr(name, ':');
  hosts->clear();
  if (!colon) return 0;
  const char* p = name;
  while (p < colon && hosts->size() < kMaxHosts) {
    while (p < colon && (*p == ' ' || *p == '\t')) ++p;
    if (p == colon) break;
    std::string h;
    while (p < colon && *p != ' ' && *p != '\t') {
      if (h.size() < kNameMax) h += *p;
      ++p;
    }
    hosts->push_back(h);
  }
  p = colon + 1;
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  long v = strtol(p, &end, 10);
  if (end == p || v <= 0 || v > 65535 || hosts->empty()) return -1;
  *port = int(v);
  return 1;
}

}  // namespace wipc10
