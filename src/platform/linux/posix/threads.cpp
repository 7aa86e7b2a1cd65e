/*
 * Names the calling thread, and runs a function on a new thread with a chosen stack size, waiting
 * for it to return.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sys/prctl.h>

namespace zelqo_desktop_lib::platform {

void set_current_thread_name(const std::string& name) {
  // PR_SET_NAME cuts a name past 15 bytes itself, where pthread_setname_np refuses it.
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// job points into this frame, which stays alive because the thread is joined before return; false
// means the thread was never created and body did not run.
bool run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, const std::function<void()>& body) {
  struct Job {
    const std::string* name;
    const std::function<void()>* body;
  } job{&name, &body};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Its result is ignored, so a size pthread refuses leaves the default stack.
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto start = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    set_current_thread_name(*j->name);
    (*j->body)();
    return nullptr;
  };
  const bool started = pthread_create(&thread, &attr, start, &job) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(thread, nullptr);
  return started;
}

}  // namespace zelqo_desktop_lib::platform
