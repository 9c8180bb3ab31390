/* lwIP's options for x4-sim --stack lwip: the X4's own build of lwIP (the
 * ESP32 Arduino core 3.3.x on ESP-IDF 5.5: the lib-builder's
 * defconfig.common, ESP-IDF's Kconfig defaults and its port's lwipopts.h),
 * as far as they show on the wire, on the Unix port's pthread layer. What
 * the device does differently and the options cannot say is in
 * scripts/patches/lwip-2.1.3-*.patch.
 *
 * Sizes that the device takes from its heap are fixed pools here, large
 * enough never to run out, but for the TCP PCBs: their pool holds as many
 * as the device's free heap does, so that it keeps as many connections in
 * TIME_WAIT as the device can and no more (see MEMP_NUM_TCP_PCB). */
#ifndef VXS_LWIPOPTS_H
#define VXS_LWIPOPTS_H

/* The system's poll() types and flags, and its fcntl() and ioctl() values,
 * for lwIP's calls of those names: the server code and the stack must agree
 * on them. */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
/* With _GNU_SOURCE (as g++ has it) fcntl.h brings the system's struct iovec,
 * which lwIP's sockets.h would define again. */
#ifdef __iovec_defined
#define iovec iovec
#endif

/* ---- The operating system: threads, the sequential and socket APIs ---- */
#define NO_SYS                          0
#define SYS_LIGHTWEIGHT_PROT            1
#define LWIP_TCPIP_CORE_LOCKING         0
#define LWIP_TCPIP_CORE_LOCKING_INPUT   0
#define LWIP_NETCONN                    1
#define LWIP_SOCKET                     1
#define LWIP_SOCKET_POLL                1
#define LWIP_SOCKET_SELECT              1
/* Debian's source leaves the length field of a socket address to macros of
 * its Hurd port's headers; lwIP's own addresses have one, set as upstream
 * sets it. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin) ((sin)->sin_len = sizeof(struct sockaddr_in))
#define IPADDR_SOCKADDR_GET_LEN(addr) ((addr)->sa.sa_len)
/* lwIP's calls keep their lwip_ names: they live beside the system's. */
#define LWIP_COMPAT_SOCKETS             0
#define LWIP_POSIX_SOCKETS_IO_NAMES     0
#define LWIP_SO_RCVTIMEO                0
#define LWIP_SO_SNDTIMEO                0
#define TCPIP_MBOX_SIZE                 64
#define DEFAULT_TCP_RECVMBOX_SIZE       6
#define DEFAULT_ACCEPTMBOX_SIZE         6
#define TCPIP_THREAD_STACKSIZE          0
#define DEFAULT_THREAD_STACKSIZE        0

/* ---- Memory ---- */
/* Packet buffers and segment data from the C library's heap. */
#define MEM_LIBC_MALLOC                 1
#define MEM_ALIGNMENT                   8
/* Every pool fixed. */
#define MEMP_MEM_MALLOC                 0
/* The device's PCBs come from its heap, of which some 50 KB are free while
 * its server runs. A PCB of this build is 192 bytes on the device's 32-bit
 * core, and the heap puts an 8-byte header before each block: 200 bytes.
 * The connection being served takes some 10 KB beside them while it sends
 * (its send buffer of 5744 bytes in segments with their headers, what it
 * has received, its socket), which leaves room for about 200 PCBs. Once all
 * are taken, tcp_alloc() ends the oldest TIME_WAIT for a new connection,
 * as on the device, where the allocation fails instead. */
#define MEMP_NUM_TCP_PCB                200
#define MEMP_NUM_TCP_PCB_LISTEN         2
#define MEMP_NUM_TCP_SEG                128
/* The device's sockets: 16. */
#define MEMP_NUM_NETCONN                16
#define MEMP_NUM_NETBUF                 16
#define MEMP_NUM_PBUF                   64
#define MEMP_NUM_TCPIP_MSG_API          64
#define MEMP_NUM_TCPIP_MSG_INPKT        256
#define PBUF_POOL_SIZE                  16

/* ---- IP: bare IPv4 on a point-to-point link, nothing else ---- */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_ICMP                       1
#define LWIP_RAW                        0
#define LWIP_UDP                        0
#define LWIP_IGMP                       0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_DNS                        0
#define IP_FORWARD                      0
#define IP_REASSEMBLY                   0
#define IP_FRAG                         0
#define LWIP_NETIF_LOOPBACK             0
#define LWIP_HAVE_LOOPIF                0
#define LWIP_NETIF_TX_SINGLE_PBUF       1

/* ---- TCP, as the X4 has it ---- */
#define LWIP_TCP                        1
#define TCP_MSS                         1436
#define TCP_WND                         5760
#define TCP_SND_BUF                     5744
/* No window scaling, no timestamps. */
#define LWIP_WND_SCALE                  0
#define LWIP_TCP_TIMESTAMPS             0
/* The fast timer every 250 ms (delayed ACKs), the slow one every 500 ms
 * (retransmissions). The initial RTO, 3000 ms, is lwIP 2.1.3's own. */
#define TCP_TMR_INTERVAL                250
#define TCP_SYNMAXRTX                   6
#define TCP_MAXRTX                      12
#define TCP_QUEUE_OOSEQ                 1
#define TCP_OOSEQ_MAX_PBUFS             4
#define LWIP_TCP_SACK_OUT               1
/* The backlog counts half-open connections and connections made but not
 * yet taken together; the server listens with 4. */
#define TCP_LISTEN_BACKLOG              1
/* TIME_WAIT lasts 2 * TCP_MSL. */
#define TCP_MSL                         60000UL
#define TCP_OVERSIZE                    TCP_MSS
#define LWIP_TCP_KEEPALIVE              0

/* ---- Nothing counted or logged ---- */
#define LWIP_STATS                      0
#define LWIP_STATS_DISPLAY              0

#endif /* VXS_LWIPOPTS_H */
