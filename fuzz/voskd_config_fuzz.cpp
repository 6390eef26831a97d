// Fuzzes the entitlement daemon's reader of its configuration file: any
// text is parsed, and a text it accepts gives a dictionary image that
// fits the protocol's fragments and users whose logins it can answer.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "voskd/VoskdConfigFile.h"

using namespace qmx::voskd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  VoskdConfig config;
  VoskdConfigSummary summary;
  std::string error;
  if (!voskdParseConfig(text, "fuzz.cfg", &config, &summary, &error)) {
    if (error.empty() || !config.image.empty()) abort();
    return 0;
  }
  if (config.image.empty() || summary.services < 1) abort();
  for (const Bytes& f : voskdDictionaryFrames(config.image, config.fragments))
    if (f.size() > 65536) abort();
  for (const auto& u : config.users) {
    Bytes login;
    element(login, 9, Bytes{0, 0, 0, 1});
    element(login, 5, u.first);
    std::string line;
    if (voskdAnswer(config, frame(54, login), &line).size() != 1 || line.empty()) abort();
  }
  return 0;
}
