/*
 * Cuts names to 15 bytes, since pthread_setname_np rejects longer ones instead of truncating.
 */
#include "base/thread_name.h"

#include <pthread.h>

#include <string>

namespace base {

void NameThisThread(std::string_view name) {
  std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace base
