// A reader/writer lock that prefers writers, so a stream of chunk walks
// cannot starve an edit (glibc's default rwlock prefers readers).
#pragma once

#include <pthread.h>

namespace quillmora::document {

class RWLock {
 public:
  RWLock();
  ~RWLock();
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();
  // Non-blocking forms: false when the lock cannot be had at once (for a
  // shared lock also while a writer is waiting).
  bool try_lock();
  bool try_lock_shared();

 private:
  pthread_rwlock_t lock_;
};

}  // namespace quillmora::document
