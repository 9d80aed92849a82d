// What the connection-rate and idle-memory benchmarks share: CPU sets, child
// processes pinned to them, the echo origin, a thread-per-connection splice
// relay, an epoll relay, dante and the engine started on generated
// configurations, a plain SOCKS5 client, and the per-thread CPU times and
// memory of a process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct CpuSet {
  std::vector<int> cpus;
  // "0-3,6"; empty text is no set (inherit).
  static CpuSet Parse(const std::string& text);
  std::string Text() const;
  bool Empty() const { return cpus.empty(); }
};

// Pins the calling thread (and what it later forks) to set; nothing when
// the set is empty.
void PinThisThread(const CpuSet& set);

// Raises the soft open-files limit to the hard one and returns it.
uint64_t RaiseOpenFiles();

// A child process, killed and reaped by the destructor.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { Stop(); }
  pid_t Pid() const { return pid_; }
  bool Running() const;
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Runs argv on set with its output sent to log (a path; "" discards it).
Child Exec(const std::vector<std::string>& argv, const CpuSet& set, const std::string& log);
// Runs fn in a forked child on set; call only while the process has one
// thread. The child dies with the parent.
Child Fork(const CpuSet& set, const std::function<void()>& fn);

// A listening TCP socket on 127.0.0.1:port (0 picks one); reuse lets
// several processes share the port.
int ListenTCP(uint16_t port, bool reusePort);
uint16_t LocalPort(int fd);
bool WaitForPort(uint16_t port, int millis = 10000);

// The echo origin: threads epoll loops, each with its own listener on
// every port (the kernel spreads connections), echoing what it reads.
void ServeEcho(const std::vector<int>& listeners, int threads);
// The splice relay: a minimal SOCKS5 CONNECT server (no authentication,
// IPv4 targets), one thread per client moving bytes with splice(2).
void ServeSpliceRelay(int listener);
// The epoll relay: the same server doing no more than a relay must, one
// epoll thread per CPU of cpus, non-blocking sockets registered once, bytes
// moved with recv and send: what any relay's connection costs here.
void ServeEpollRelay(int listener, const CpuSet& cpus);
// The asio relay: the same server on the engine's event library as the
// engine uses it (coroutines, one io_context a CPU), a listener each (the
// kernel spreads connections): what the library alone costs a connection.
void ServeAsioRelay(const std::vector<int>& listeners, const CpuSet& cpus);

// Connects to 127.0.0.1:port from 127.0.0.<src> (0: any), no delay; -1 on
// failure.
int Connect(uint16_t port, int src = 0);
// The SOCKS5 greeting and a CONNECT to 127.0.0.1:target.
bool Socks5Connect(int fd, uint16_t target);
// One byte there and back.
bool EchoByte(int fd);

// Temporary directory removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The engine on a mixed port with MATCH,DIRECT. Start returns once a
// connection through it to 127.0.0.1:probe carries a byte each way (the
// port opens before the engine is ready to relay).
struct Engine {
  TempDir dir;
  Child proc;
  uint16_t port = 0;
  bool Start(const std::string& binary, const CpuSet& set, uint16_t probe);
};

// dante on a SOCKS port, no authentication.
struct Dante {
  TempDir dir;
  Child proc;
  uint16_t port = 0;
  bool Start(const CpuSet& set);
};

bool HaveProgram(const std::string& name);

// "a,b,,c" split at sep, empty parts dropped.
std::vector<std::string> Split(const std::string& s, char sep);
// Calls set(key, value) for each "--key=value" argument; an unknown key
// (set returns false) ends the program with a message.
void ParseOptions(int argc, char** argv, const std::function<bool(const std::string&, const std::string&)>& set);

// CPU ticks (user + system) of each thread of pid, by thread id, with the
// thread's name and the nanoseconds it has waited, runnable, for a CPU
// (other programs on its CPUs).
struct ThreadTime {
  std::string name;
  uint64_t ticks = 0;
  uint64_t waitedNs = 0;
};
std::map<pid_t, ThreadTime> ThreadTimes(pid_t pid);
// CPU ticks (user + system) of the live processes in process group pgid
// and of the children they have reaped;
// Exec and Fork make each child the leader of its own group.
uint64_t GroupTicks(pid_t pgid);
// Busy clock ticks of the CPUs in set so far, from /proc/stat, whichever
// process they went to: all of them, and the kernel's part (system,
// interrupts and softirq).
struct Busy {
  uint64_t all = 0;
  uint64_t kernel = 0;
};
Busy BusyTicks(const CpuSet& set);
// TCP sockets in TIME_WAIT now (/proc/net/sockstat). A server that binds
// each outgoing socket before it connects (dante) searches past the ports
// these hold, until the table reaches its limit and closes skip the state.
uint64_t TimeWaitCount();
// The most sockets the table holds (net.ipv4.tcp_max_tw_buckets), 0 when unknown.
uint64_t TimeWaitLimit();
// Resident bytes of pid (its private and shared pages).
uint64_t ResidentBytes(pid_t pid);

}  // namespace bench
