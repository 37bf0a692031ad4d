// What Connection handles and stream halves share: while any of them lives, the program still
// wants the connection; when the last goes, the connection is told so.
#pragma once

#include <memory>

namespace wendrel::p2p::detail {

class ConnectionState;

class ConnectionKeep {
 public:
  explicit ConnectionKeep(std::shared_ptr<ConnectionState> state) : state_(std::move(state)) {}
  ~ConnectionKeep();
  ConnectionKeep(const ConnectionKeep&) = delete;
  ConnectionKeep& operator=(const ConnectionKeep&) = delete;

  const std::shared_ptr<ConnectionState>& state() const { return state_; }

 private:
  std::shared_ptr<ConnectionState> state_;
};

}  // namespace wendrel::p2p::detail
