// Connections to address books that stores no longer use, kept for the next
// store of the same address book: on the phone a store is a cheap handle,
// while a new connection here parses the schema, prepares its statements and
// maps its pages again (a search makes a store of its own for each call). A
// kept connection is used again only while its file is still the one at its
// path (erasing a device makes a new address book) and never with a
// transaction open. At most kMaxIdle are kept, the oldest closed first.
//
// Thread-safe. Closes what it keeps when destroyed; the stores that give it
// connections must not outlive it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/contacts/contact_store.h"

namespace vk {

class ConnectionPool {
 public:
  using Connection = CNContactStore::Connection;

  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The pool of the stores made without one of their own.
  static ConnectionPool& Instance();

  // A kept connection to `path` opened the same way (read-only or not), or
  // nothing. Kept connections to `path` whose file is no longer the one
  // there are closed.
  std::optional<Connection> Take(const std::string& path, bool read_only);

  // Keeps `connection` for a later Take, unless it is closed or inside a
  // transaction (then it is closed).
  void Give(Connection connection);

 private:
  static constexpr std::size_t kMaxIdle = 8;
  struct Idle;
  std::mutex mu_;
  std::unique_ptr<Idle> idle_;
};

}  // namespace vk
