/* lwIP's options for the user-space TUN stacks: one thread owns all of
 * lwIP (NO_SYS), memory comes from the C library, and TCP is sized for
 * local links with a 9000-byte MTU and multi-MiB windows. */
#ifndef VELTRANE_LWIPOPTS_H
#define VELTRANE_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0
#define LWIP_CALLBACK_API 1
#define LWIP_SINGLE_NETIF 0
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_STATS 0
#define LWIP_ALTCP 0

/* Memory: everything from malloc, so no pool caps the number of flows. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_TCP_PCB 10000
#define MEMP_NUM_TCP_PCB_LISTEN 64
#define MEMP_NUM_RAW_PCB 64
#define MEMP_NUM_UDP_PCB 8
#define MEMP_NUM_REASSDATA 256
#define MEMP_NUM_FRAG_PBUF 256
#define IP_FRAG_USES_STATIC_BUF 0

/* Network layers: no link layer (a TUN carries bare IP packets). */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_ICMP 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 256
#define IP_DEFAULT_TTL 64
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
#define IPV6_FRAG_COPYHEADER 1 /* a 64-bit host: the reassembly helper needs the copy */
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_ICMP6 1

/* TCP: the MSS follows the device's MTU up to 9000, windows scale to 8 MiB. */
#define LWIP_TCP 1
#define TCP_MSS (9000 - 40)
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
/* No window update of its own until a quarter of the window opened: the ACKs
 * of the data carry the window, and an update for each 64 KiB read (lwIP's
 * default threshold is 4 MSS) doubled the ACKs lwIP's thread writes. */
#define TCP_WND_UPDATE_THRESHOLD (TCP_WND / 4)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN 16000
#define TCP_SNDLOWAT (0xFFFF - 4 * TCP_MSS - 1)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 4)
#define TCP_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES (8 * 1024 * 1024)
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 0
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_OVERSIZE TCP_MSS
#define LWIP_CHECKSUM_ON_COPY 1
/* lwIP's heap blocks, with a few large ones kept for reuse (lwip_stack.cpp). */
#include <stddef.h>
#define mem_clib_malloc veltrane_lwip_malloc
#define mem_clib_free veltrane_lwip_free
void *veltrane_lwip_malloc(size_t size);
void veltrane_lwip_free(void *p);
/* Segments the kernel hands over unsummed skip lwIP's checks (lwip_stack.cpp). */
#define LWIP_CHECKSUM_CTRL_PER_NETIF 1
/* Our sum of 8 bytes a turn (packet.cpp): lwIP's 2-byte one took a tenth of its thread. */
#define LWIP_CHKSUM veltrane_lwip_chksum
unsigned short veltrane_lwip_chksum(const void *data, int len);
/* lwIP counts retransmission time-outs in ticks of twice this interval and
 * keeps at least three of them: at its default 250 ms a lost burst stalled a
 * flow for 1.5 s on a link whose round trip is a millisecond. At 10 ms the
 * floor is 60 ms (every other time scales with the interval). The extra
 * retries keep a dead path's give-up time near a minute. */
#define TCP_TMR_INTERVAL 10
/* tcp_poll's interval for our callbacks (in those ticks): once a second. */
#define VELTRANE_TCP_POLL_TICKS (1000 / (2 * TCP_TMR_INTERVAL))
#define TCP_MAXRTX 12
#define TCP_SYNMAXRTX 4

#define LWIP_DEBUG 0

/* Replies leave through the device their flow came in on. */
#define LWIP_HOOK_FILENAME "veltrane_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) veltrane_lwip_route(dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest) veltrane_lwip_route(dest)

#endif
