// The common root of the toolkit's tokens (request tokens, item tokens and
// their market-data and open-message-model kinds). It holds nothing; it lets
// tokens be stored, passed and deleted through a Token pointer and told
// apart by dynamic type.
#pragma once

namespace qmx {
namespace common {

class Token {
 public:
  Token() = default;
  Token(const Token&) = default;
  Token& operator=(const Token&) = default;
  virtual ~Token() = default;
};

}  // namespace common
}  // namespace qmx
