/* The hooks of lwipopts.h, implemented by the TUN stack. */
#ifndef VELTRANE_LWIP_HOOKS_H
#define VELTRANE_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif
struct netif;
/* The device of the packet being read, else the default one. */
struct netif* veltrane_lwip_route(const void* dest);
#ifdef __cplusplus
}
#endif

#endif
