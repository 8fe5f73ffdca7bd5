#include "quillmora/document/rwlock.h"

#include <cerrno>
#include <cstdlib>
#include <sched.h>

namespace quillmora::document {

namespace {

// A failing lock call means the lock itself is corrupt; carrying on would
// give the document's data no protection at all.
void Check(int rc) {
  if (rc != 0) std::abort();
}

}  // namespace

RWLock::RWLock() {
  pthread_rwlockattr_t attr;
  Check(pthread_rwlockattr_init(&attr));
  Check(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP));
  Check(pthread_rwlock_init(&lock_, &attr));
  pthread_rwlockattr_destroy(&attr);
}

RWLock::~RWLock() { pthread_rwlock_destroy(&lock_); }

void RWLock::lock() { Check(pthread_rwlock_wrlock(&lock_)); }

void RWLock::unlock() { Check(pthread_rwlock_unlock(&lock_)); }

void RWLock::lock_shared() {
  for (;;) {
    int rc = pthread_rwlock_rdlock(&lock_);
    if (rc == 0) return;
    // Too many readers at once: wait for one to leave.
    if (rc != EAGAIN) std::abort();
    sched_yield();
  }
}

void RWLock::unlock_shared() { Check(pthread_rwlock_unlock(&lock_)); }

bool RWLock::try_lock() {
  int rc = pthread_rwlock_trywrlock(&lock_);
  if (rc == 0) return true;
  if (rc != EBUSY) std::abort();
  return false;
}

bool RWLock::try_lock_shared() {
  int rc = pthread_rwlock_tryrdlock(&lock_);
  if (rc == 0) return true;
  if (rc != EBUSY && rc != EAGAIN) std::abort();
  return false;
}

}  // namespace quillmora::document
