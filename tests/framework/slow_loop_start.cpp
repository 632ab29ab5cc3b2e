// Loaded into the window program by the exit tests (LD_PRELOAD): holds the window's thread for a
// second just before its main loop starts, as a busy machine may hold it there, and says so on
// standard error first. Whatever asks the program to end meanwhile (a signal, a failed setup)
// must still end it.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// The programs the window starts (its web processes, its children) are left as they are.
__attribute__((constructor)) void leave_children_alone() { ::unsetenv("LD_PRELOAD"); }
}  // namespace

extern "C" void gtk_main(void) {
  using Fn = void (*)();
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "gtk_main"));
  std::fprintf(stderr, "the window's loop starts in a second\n");
  std::fflush(stderr);
  // The whole second, also when a signal comes meanwhile (it cuts a sleep short).
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += 1;
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
  real();
}
