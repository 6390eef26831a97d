// Fuzzes the walks over received payloads: the re-encoder for another wire
// version and the XML trace of containers. The first byte picks the data
// format (its low 4 bits, 0-15), the rest is the payload; with the top bit of
// the first byte set the walks also get the trace's field dictionary stand-in,
// which calls every field an unsigned integer, a map or a buffer by its id.
#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "wire/messages/xnlMsg.h"
#include "wire/trace/xmlDump.h"

static uint8_t fieldType(const void*, int16_t id) {
  static const uint8_t kTypes[] = {
      0, LYNX_DT_UINT32, LYNX_DF_MAP, LYNX_DT_BUFFER, LYNX_DT_ARRAY, LYNX_DF_ELEMENT_LIST};
  return kTypes[static_cast<uint16_t>(id) % sizeof kTypes];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = fopen("/dev/null", "w");
  if (size < 1 || !sink) return 0;
  uint8_t format = data[0] & 0x0F;
  XnlDataDictionary dict{nullptr, fieldType};
  const XnlDataDictionary* d = (data[0] & 0x80) ? &dict : nullptr;
  std::vector<char> payload(data + 1, data + size);
  XnlBuffer in{static_cast<uint32_t>(payload.size()), payload.empty() ? nullptr : payload.data()};

  std::vector<char> out(payload.size() * 2 + 64);
  XnlBuffer ob{static_cast<uint32_t>(out.size()), out.data()};
  XnlEncIterator it{};
  it.buffer = &ob;
  it.curPos = ob.data;
  it.endPos = ob.data + ob.length;
  it.majorVersion = 14;
  lynxReEncodeDataFormat(&it, &in, format, 14, 0, nullptr);

  xmlDumpSetIndents(0);
  decodeDataFormatToXML(sink, format, &in, 14, 0, d, nullptr);
  decodeKeyOpaque(sink, format, &in, 14, 0, d);
  xmlDumpSetIndents(0);
  return 0;
}
