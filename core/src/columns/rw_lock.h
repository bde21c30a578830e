// RwLock: a read-write lock that lets a waiting writer in ahead of new
// readers.
//
// Column readers hold the read lock only while they copy values, but many
// of them at once would keep a reader-preferring lock shared for ever and
// starve the refresher that needs it exclusively. This one queues new
// readers behind a waiting writer. It is not recursive: a thread never
// takes it twice. It meets the SharedMutex requirements, so std::shared_lock
// and std::unique_lock work with it.
#pragma once

#include <pthread.h>

#include <system_error>

namespace quilfen::columns {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { check(pthread_rwlock_wrlock(&lock_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { check(pthread_rwlock_rdlock(&lock_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  static void check(int rc) {
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "column cache lock");
  }
  pthread_rwlock_t lock_;
};

}  // namespace quilfen::columns
