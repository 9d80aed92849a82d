/* The platform of lwIP's core: Linux with the C library. */
#ifndef VELTRANE_LWIP_ARCH_CC_H
#define VELTRANE_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define LWIP_NO_UNISTD_H 0
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_RAND() ((u32_t)random())
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
/* A broken invariant of lwIP's stops the process: its state can no longer be trusted. */
#define LWIP_PLATFORM_ASSERT(x)                                                  \
  do {                                                                           \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                     \
  } while (0)
#define lwip_htons(x) __builtin_bswap16(x)
#define lwip_htonl(x) __builtin_bswap32(x)

#endif
