// Error values of the whole program: a message, an optional wrapped cause, an optional typed
// payload, and an identity so that shared error values ("sentinels") can be recognised inside
// wrapped errors. Every fallible operation returns core::Result<T> = std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace quilo::core {

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message);

  // The message, including the messages of wrapped causes (as formatted with %w).
  const std::string& Message() const { return node_->message; }
  std::string_view What() const { return node_->message; }

  // The wrapped causes: one for a %w error, several for a joined error, none otherwise.
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this very value (or a copy of it) is `other`: identity, not text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Builds an error that wraps causes under a message (the message already contains them).
  static Error Wrapping(std::string message, std::vector<Error> causes);

  // Builds an error that carries a typed value, found later with As<T>.
  template <class T>
  static Error Typed(std::string message, T value) {
    Error e(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<T>(std::move(value));
    node->payloadType = typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  // Typed payload of this error itself (not of its causes), or null.
  template <class T>
  const T* Payload() const {
    if (!node_->payload || node_->payloadType != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index payloadType = typeid(void);
  };
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return core::Fail("...")`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// A shared error value that callers recognise with Is. Define once, e.g.
//   inline const core::Error ErrInsecureURL = core::Sentinel("...");
inline Error Sentinel(std::string message) { return Error(std::move(message)); }

// True when err is target or wraps it anywhere in its chain of causes.
bool Is(const Error& err, const Error& target);

// The first typed payload T found in err or its causes (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& c : err.Causes())
    if (const T* p = As<T>(c)) return p;
  return nullptr;
}

// Joins errors into one whose message has theirs one per line and whose causes are they; a
// single error is returned unchanged. Callers pass at least one error.
Error Join(std::vector<Error> errs);

}  // namespace quilo::core
