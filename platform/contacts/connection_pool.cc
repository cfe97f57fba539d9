/*
 * Keeps idle database connections for reuse, so that a caller need not open the file each time.
 * Take removes a connection from the shared queue and Give puts one back at the end, both under
 * mu_. A connection is reused only for the same path, the same mode and the file now at that path.
 */
#include "platform/contacts/connection_pool.h"

#include <deque>
#include <vector>

#include "platform/contacts/contact_store_parts.h"

namespace vk {

struct ConnectionPool::Idle {
  std::deque<Connection> connections;
};

ConnectionPool::ConnectionPool() : idle_(std::make_unique<Idle>()) {}
// Defined here because unique_ptr needs the complete Idle type to delete it.
ConnectionPool::~ConnectionPool() = default;

ConnectionPool& ConnectionPool::Instance() {
  static ConnectionPool* pool = new ConnectionPool;  // never destroyed: used until exit
  return *pool;
}

std::optional<ConnectionPool::Connection> ConnectionPool::Take(const std::string& path,
                                                               bool read_only) {
  const auto identity = FileIdentity(path);
  std::vector<Connection> stale;  // closed outside the lock
  std::optional<Connection> found;
  {
    std::lock_guard lock(mu_);
    std::deque<Connection>& idle = idle_->connections;
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->path != path || it->read_only != read_only) {
        ++it;
      } else if (!found && identity && it->identity.SameFile(*identity)) {
        found = std::move(*it);
        it = idle.erase(it);
      } else if (!identity || !it->identity.SameFile(*identity)) {
        stale.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }
  return found;
}

void ConnectionPool::Give(Connection connection) {
  // Autocommit is 0 while a transaction is open; such a connection must not reach the next user.
  if (connection.db == nullptr || sqlite3_get_autocommit(connection.db) == 0) return;
  // Declared before the lock, so it is destroyed after the lock is released.
  std::optional<Connection> evicted;  // closed outside the lock
  std::lock_guard lock(mu_);
  idle_->connections.push_back(std::move(connection));
  if (idle_->connections.size() > kMaxIdle) {
    evicted = std::move(idle_->connections.front());
    idle_->connections.pop_front();
  }
}

}  // namespace vk
