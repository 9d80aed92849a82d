// Pins the calling thread to one CPU of those the process may run on (the
// index-th, wrapping), so a bench's two io threads never share a CPU: the
// kernel now and then put both on one, and that round ran at a quarter of
// the rate (both rows alike, for every binary). Without a mask to read it
// does nothing.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace veltrane::bench {

inline void PinThreadToAllowedCpu(int index) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count < 2) return;
  int want = index % count;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || want-- > 0) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    return;
  }
}

}  // namespace veltrane::bench
