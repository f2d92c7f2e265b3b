// The engine calls glibc's __pthread_mutex_lock and __pthread_mutex_unlock directly. gcc 12's
// AddressSanitizer runtime exports both and forwards them through dlsym to a default version of
// each, which glibc 2.34 and later no longer have: the forward is null, and the engine's first
// lock, in its constructors, jumps to address 0. A definition in the program is found before the
// runtime's.
#include <pthread.h>

extern "C" int __pthread_mutex_lock(pthread_mutex_t* mutex) {
  return pthread_mutex_lock(mutex);
}
extern "C" int __pthread_mutex_unlock(pthread_mutex_t* mutex) {
  return pthread_mutex_unlock(mutex);
}
