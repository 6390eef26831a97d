#include "voskd/VoskdConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace qmx {
namespace voskd {

namespace {

constexpr size_t kMaxName = 32;
constexpr size_t kMaxText = 200;
constexpr size_t kMaxFile = 1 << 20;
// Room for one configuration item: its length is 16 bits.
constexpr size_t kMaxItem = 65000;

struct Service {
  std::string name;
  uint16_t id;
  std::vector<std::pair<uint16_t, std::string>> rules;  // product, patterns
};

struct Product {
  uint16_t code;
  std::string name;
};

bool number(const std::string& word, uint16_t* out) {
  if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long v = std::stoul(word);
  if (v < 1 || v > 65535) return false;
  *out = uint16_t(v);
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos) break;
    size_t end = line.find_first_of(" \t\r", at);
    std::string w = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (w[0] == '#') break;  // a remark runs to the end of the line
    out.push_back(w);
    if (end == std::string::npos) break;
    at = end;
  }
  return out;
}

bool printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace

bool voskdParseConfig(const std::string& text, const std::string& name, VoskdConfig* config,
                      VoskdConfigSummary* summary, std::string* error) {
  std::vector<Service> services;
  std::map<uint16_t, Product> products;
  std::map<std::string, VoskdUser> users;
  std::set<std::string> serviceNames;
  std::map<std::string, std::vector<uint16_t>> held;  // user -> product codes

  size_t lineNo = 0;
  size_t at = 0;
  std::string where;
  auto fail = [&](const std::string& what) {
    *error = where + what;
    return false;
  };
  auto findService = [&](const std::string& n) -> Service* {
    for (Service& s : services)
      if (s.name == n) return &s;
    return nullptr;
  };
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    where = name + ":" + std::to_string(lineNo) + ": ";
    if (line.find('\0') != std::string::npos) return fail("a NUL byte in the line");
    std::vector<std::string> w = words(line);
    if (w.empty()) continue;
    const std::string& kw = w[0];
    if (kw == "service") {
      if (w.size() != 3) return fail("expected: service NAME ID");
      if (w[1].size() > kMaxName || !printable(w[1]))
        return fail("service name longer than 32 characters: " + w[1]);
      if (serviceNames.count(w[1]) != 0) return fail("service " + w[1] + " listed twice");
      Service s;
      s.name = w[1];
      if (!number(w[2], &s.id)) return fail("service id must be a number from 1 to 65535: " + w[2]);
      for (const Service& o : services)
        if (o.id == s.id) return fail("service id " + w[2] + " already belongs to " + o.name);
      serviceNames.insert(s.name);
      services.push_back(s);
    } else if (kw == "product") {
      if (w.size() != 3) return fail("expected: product CODE NAME");
      Product p;
      if (!number(w[1], &p.code))
        return fail("product code must be a number from 1 to 65535: " + w[1]);
      if (products.count(p.code) != 0) return fail("product " + w[1] + " listed twice");
      if (w[2].size() > kMaxName) return fail("product name longer than 32 characters: " + w[2]);
      p.name = w[2];
      products[p.code] = p;
    } else if (kw == "items") {
      if (w.size() < 4) return fail("expected: items SERVICE CODE PATTERN...");
      Service* s = findService(w[1]);
      if (s == nullptr) return fail("unknown service " + w[1] + " (list it first with service)");
      uint16_t code;
      if (!number(w[2], &code) || products.count(code) == 0)
        return fail("unknown product " + w[2] + " (list it first with product)");
      std::string patterns;
      for (size_t i = 3; i < w.size(); ++i) patterns += (i > 3 ? " " : "") + w[i];
      s->rules.emplace_back(code, patterns);
    } else if (kw == "user" || kw == "deny") {
      if (w.size() < 2) return fail("expected: " + kw + " NAME ...");
      if (w[1].size() > kMaxName) return fail("user name longer than 32 characters: " + w[1]);
      if (users.count(w[1]) != 0) return fail("user " + w[1] + " listed twice");
      VoskdUser u;
      if (kw == "deny") {
        u.deny = true;
        std::string reason;
        for (size_t i = 2; i < w.size(); ++i) reason += (i > 2 ? " " : "") + w[i];
        if (reason.size() > kMaxText) return fail("reason longer than 200 characters");
        if (!reason.empty()) u.denyText = reason;
      } else {
        std::vector<uint16_t> codes;
        for (size_t i = 2; i < w.size(); ++i) {
          uint16_t code;
          if (!number(w[i], &code) || products.count(code) == 0)
            return fail("unknown product " + w[i] + " (list it first with product)");
          codes.push_back(code);
        }
        std::sort(codes.begin(), codes.end());
        codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
        held[w[1]] = codes;
      }
      users[w[1]] = u;
    } else {
      return fail("unknown statement " + kw +
                  " (one of: service, product, items, user, deny; # begins a remark)");
    }
  }
  where = name + ": ";
  if (services.empty()) return fail("no service listed");

  // The dictionary: products as elements, each service its own vendor with
  // no permission-entity groups, the names of the services with their ids,
  // and the subscription rules of the services that have items lines.
  std::vector<ElementSpec> elements;
  for (const auto& p : products) elements.push_back({p.first, p.second.name, 2, 'P', 's'});
  std::sort(services.begin(), services.end(),
            [](const Service& a, const Service& b) { return a.name < b.name; });
  std::vector<VendorMapSpec> vendors;
  std::vector<ServiceSpec> table;
  Bytes ids;
  std::vector<std::pair<std::string, std::vector<std::pair<uint16_t, std::string>>>> rules;
  for (const Service& s : services) {
    vendors.push_back({s.name, 1, 0, {}});
    table.push_back({s.id, s.name, 0, 0});
    if (!ids.empty()) ids.push_back(0x09);
    raw(ids, s.name);
    ids.push_back(0x89);
    raw(ids, std::to_string(s.id));
    if (!s.rules.empty()) rules.emplace_back(s.name, s.rules);
  }
  std::vector<std::pair<std::string, Bytes>> items = {{"serviceID", ids}};
  if (!rules.empty()) {
    Bytes block = ruleBlock(rules);
    for (const auto& v : rules) {
      size_t entry = 6 + v.first.size() + 1;
      for (const auto& r : v.second) entry += 6 + r.second.size();
      if (entry > 0xFFFF) return fail("the items lines of service " + v.first + " are too long");
    }
    if (block.size() > kMaxItem) return fail("the items lines add up to more than 65000 bytes");
    items.emplace_back("Subscription_Info", block);
  }
  if (ids.size() > kMaxItem) return fail("too many services");

  // Every user holds, for every service, the products listed on its line.
  std::map<std::string, VoskdUser> out;
  for (auto& u : users) {
    VoskdUser user = u.second;
    if (!user.deny) {
      ProfileSpec p;
      p.name = u.first;
      for (const Service& s : services) p.entries.emplace_back(s.name, held[u.first]);
      user.profiles = {p};
    }
    out[u.first] = user;
  }
  config->image = image({dictionaryRecord(elements), mappingRecord(vendors), serviceRecord(table),
                         configRecord(items)});
  config->fragments = voskdFragmentsFor(config->image);
  config->users = std::move(out);
  if (summary != nullptr) {
    summary->services = int(services.size());
    summary->products = int(products.size());
    summary->users = int(users.size());
  }
  return true;
}

bool voskdLoadConfig(const std::string& path, VoskdConfig* config, VoskdConfigSummary* summary,
                     std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  if (st.st_size > off_t(kMaxFile)) {
    close(fd);
    *error = path + " is larger than 1 MiB";
    return false;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxFile) {
      close(fd);
      *error = path + " is larger than 1 MiB";
      return false;
    }
  }
  close(fd);
  return voskdParseConfig(text, path, config, summary, error);
}

}  // namespace voskd
}  // namespace qmx
