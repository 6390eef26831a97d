// EncodedMsg: one wire message on its way between the open-message-model
// event sources, the wire adapters and the message translators. The only
// implementation is LynxEncodedMsg.
#pragma once

namespace qmx {
namespace message {

class EncodedMsg {
 public:
  // Message type of the data-model message the wrapped wire message decodes
  // into: 1 response, 2 request, 3 generic; 0 when the wrapper holds none.
  virtual unsigned char getMsgType() const = 0;
  // Domain type byte of the wrapped message; 0 when the wrapper holds none.
  virtual unsigned char getMsgModelType() const = 0;
  // A new wrapper owning a deep copy; free it with destroy().
  virtual EncodedMsg* clone() const = 0;
  // Deletes the wrapper.
  virtual void destroy() = 0;
  virtual ~EncodedMsg() = default;
};

}  // namespace message
}  // namespace qmx
