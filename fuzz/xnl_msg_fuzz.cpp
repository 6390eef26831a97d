// Fuzzes the wire message decoder and everything that reads or patches the
// bytes of a received message: the getters, the in-place setters, the
// extractors, validation, the XML trace, deep copies (full and compact), and writing the decoded record again
// (whole and re-encoded for another version). Inputs are exact copies, so the
// sanitizer sees any read or write past them.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "wire/messages/xnlMsg.h"
#include "wire/trace/xmlDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  XnlBuffer in{static_cast<uint32_t>(size), size ? copy.data() : nullptr};

  lynxGetMessageClass(&in);
  lynxGetMessageType(&in);
  lynxGetStreamId(&in);
  lynxGetGroupId(&in);

  XnlMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.msgBase.xnlMajorVer = 14;
  if (lynxDecodeMsg(&msg, &in) == 0) {
    XnlBuffer header, body;
    lynxExtractHeader(&header, &msg);
    lynxExtractDataSection(&body, &msg);
    uint32_t seq;
    lynxExtractSequenceNo(&seq, &msg);
    if (XnlKey* key = lynxExtractKey(&msg)) lynxCompareKeys(key, key);
    lynxValidateMsg(&msg);
    static FILE* sink = fopen("/dev/null", "w");
    if (sink) {
      xmlDumpSetIndents(0);
      decodeMsgToXML(sink, &msg, nullptr);
      xmlDumpSetIndents(0);
    }

    // Copies in both forms; their size is what the caller's buffer needs.
    XnlMsg* fresh = lynxCopyMsg(&msg, LYNX_COPY_ALL, 0x3, nullptr);
    if (fresh) {
      int size = lynxSizeOfMsg(fresh, LYNX_COPY_ALL);
      std::vector<uint64_t> room(static_cast<size_t>(size) / 8 + 1);
      XnlBuffer b{static_cast<uint32_t>(size), reinterpret_cast<char*>(room.data())};
      lynxCopyMsg(fresh, LYNX_COPY_ALL & ~LYNX_COPY_MSG_BUFFER, 0, &b);
      lynxReleaseCopiedMsg(fresh);
    }
    // A compact copy of the decoded record fits the size of a full one, and
    // its whole bytes are the input's.
    {
      const int full = lynxSizeOfMsg(&msg, LYNX_COPY_ALL);
      std::vector<uint64_t> room(static_cast<size_t>(full) / 8 + 1);
      XnlBuffer b{static_cast<uint32_t>(full), reinterpret_cast<char*>(room.data())};
      XnlMsg* compact = lynxCopyMsgCompact(&msg, LYNX_COPY_ALL, &b);
      if (!compact || b.length > static_cast<uint32_t>(full) ||
          compact->msgBase.msgBuffer.length != size ||
          memcmp(compact->msgBase.msgBuffer.data, copy.data(), size) != 0)
        __builtin_trap();
      lynxValidateMsg(compact);
      if (XnlKey* key = lynxExtractKey(compact)) lynxCompareKeys(key, lynxExtractKey(&msg));
    }

    // Written again, whole and converted at the same version.
    std::vector<char> out(size + 64);
    XnlBuffer ob{static_cast<uint32_t>(out.size()), out.data()};
    XnlEncIterator it{};
    it.majorVersion = 14;
    lynxEncodeMsg(&ob, &it, &msg);
    XnlEncIterator re{};
    re.majorVersion = 14;
    lynxReEncodeMsg(&ob, &re, &msg);
  }

  // The setters patch the received bytes in place.
  XnlBuffer group{2, const_cast<char*>("\x00\x01")};
  lynxSetStreamState(&in, 4);
  lynxSetDataState(&in, 2);
  lynxSetStateCode(&in, 9);
  lynxSetGroupId(&in, group);
  lynxSetStreamingFlag(&in);
  lynxUnsetNoRefreshFlag(&in);
  lynxSetPublisherDrivenFlag(&in);
  lynxUnsetSolicitedFlag(&in);
  lynxSetRefreshCompleteFlag(&in);
  lynxSetType(&in, 6);
  lynxSetStreamId(&in, 1);
  return 0;
}
