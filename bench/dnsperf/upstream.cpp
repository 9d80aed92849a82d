// A loopback upstream for dnsperf.sh fast enough to stay out of the way:
// threads on SO_REUSEPORT sockets answer every A question with one address
// from the first label's digits, with TTL 0 for names that start with "m"
// (never cached, so each is a miss) and 3600 for the others.
// Usage: bench_dns_upstream PORT [THREADS]. It also listens on TCP PORT
// (accepting nothing) so that a caller can wait for the port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int Bound(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// The reply in place: the question kept, one A record after it; 0 for a
// datagram that is no plain one-question query.
size_t Answer(uint8_t* b, size_t n, size_t room) {
  if (n < 12 || (b[2] & 0x80) != 0 || b[4] != 0 || b[5] != 1) return 0;
  size_t off = 12;
  uint32_t digits = 0;
  const bool miss = off + 1 < n && b[off] > 0 && b[off + 1] == 'm';
  if (off < n && b[off] > 0) {
    for (size_t i = 1; i <= b[off] && off + i < n; ++i) {
      if (b[off + i] >= '0' && b[off + i] <= '9') digits = digits * 10 + (b[off + i] - '0');
    }
  }
  while (off < n && b[off] != 0) off += 1 + b[off];
  off += 5;  // the root label, type and class
  if (off > n || off + 16 > room) return 0;
  b[2] = 0x84 | (b[2] & 0x01);  // QR, AA, RD kept
  b[3] = 0x80;                  // RA, NOERROR
  b[6] = 0, b[7] = 1;           // one answer
  b[8] = b[9] = b[10] = b[11] = 0;
  const uint32_t ttl = miss ? 0 : 3600;
  const uint8_t rr[16] = {0xC0, 0x0C, 0, 1, 0, 1, uint8_t(ttl >> 24), uint8_t(ttl >> 16), uint8_t(ttl >> 8),
                          uint8_t(ttl), 0, 4, 198, uint8_t(miss ? 19 : 18), uint8_t(digits >> 8), uint8_t(digits)};
  std::memcpy(b + off, rr, sizeof rr);
  return off + sizeof rr;
}

void Serve(int fd) {
  uint8_t b[1500];
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    size_t m = Answer(b, static_cast<size_t>(n), sizeof b);
    if (m > 0) ::sendto(fd, b, m, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  int tcp = Bound(SOCK_STREAM, port);
  ::listen(tcp, 16);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(Serve, Bound(SOCK_DGRAM, port));
  for (auto& t : ts) t.join();
}
