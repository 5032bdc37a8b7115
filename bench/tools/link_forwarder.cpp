// A network link between two network namespaces, for benchmarks across a
// round-trip time the kernel's netem cannot give on every machine: one tun
// device in each namespace, and every IP packet read from one is written to
// the other after a one-way delay of RTT/2, queued behind the packets before
// it at the link's bandwidth.
//   bench-link-forwarder NETNS_A DEVICE_A NETNS_B DEVICE_B RTT_MS MBIT_PER_S
// NETNS_x is a namespace file (/run/netns/NAME). Prints "ready" once both
// devices exist (the caller gives them addresses and brings them up) and runs
// until it is sent SIGTERM; the devices go with it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Creates the tun device `name` inside the namespace of `netnsPath`: a tun
// device belongs to the namespace its file was opened in.
int OpenTun(const char* netnsPath, const char* name) {
  const int netns = ::open(netnsPath, O_RDONLY | O_CLOEXEC);
  if (netns < 0) Fail(std::string("open ") + netnsPath);
  if (::setns(netns, CLONE_NEWNET) != 0) Fail(std::string("setns ") + netnsPath);
  ::close(netns);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (tun < 0) Fail("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(tun, TUNSETIFF, &request) != 0) Fail(std::string("TUNSETIFF ") + name);
  return tun;
}

// One direction of the link. Packets leave in the order they came: each is
// sent once the ones before it are (at the link's rate) and arrives the
// one-way delay later. A full queue drops, as a router does.
class Direction {
 public:
  Direction(int from, int to, std::int64_t delayNs, double nsPerByte)
      : from_(from), to_(to), delayNs_(delayNs), nsPerByte_(nsPerByte) {}

  void ReadAll(std::int64_t now) {
    static unsigned char buffer[kMaxPacket];
    for (;;) {
      const ssize_t length = ::read(from_, buffer, sizeof buffer);
      if (length < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        Fail("read from tun");
      }
      if (queuedBytes_ + length > kQueueLimit) continue;
      std::vector<unsigned char> packet(buffer, buffer + length);
      lastSentNs_ = std::max(now, lastSentNs_) + static_cast<std::int64_t>(nsPerByte_ * length);
      queuedBytes_ += length;
      queue_.push_back({lastSentNs_ + delayNs_, std::move(packet)});
    }
  }

  void WriteDue(std::int64_t now) {
    while (!queue_.empty() && queue_.front().dueNs <= now) {
      auto& packet = queue_.front().bytes;
      // A device not yet up refuses packets (EIO): lost, as on a real link.
      (void)!::write(to_, packet.data(), packet.size());
      queuedBytes_ -= static_cast<std::int64_t>(packet.size());
      queue_.pop_front();
    }
  }

  // When the next packet is due, or -1 when none waits.
  std::int64_t NextDueNs() const { return queue_.empty() ? -1 : queue_.front().dueNs; }

 private:
  static constexpr std::size_t kMaxPacket = 65536;
  static constexpr std::int64_t kQueueLimit = 4 << 20;

  struct Packet {
    std::int64_t dueNs;
    std::vector<unsigned char> bytes;
  };

  int from_;
  int to_;
  std::int64_t delayNs_;
  double nsPerByte_;
  std::int64_t lastSentNs_ = 0;
  std::int64_t queuedBytes_ = 0;
  std::deque<Packet> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s NETNS_A DEVICE_A NETNS_B DEVICE_B RTT_MS MBIT_PER_S\n", argv[0]);
    return 2;
  }
  try {
    const double rttMs = std::strtod(argv[5], nullptr);
    const double mbit = std::strtod(argv[6], nullptr);
    if (rttMs < 0 || mbit <= 0) throw std::runtime_error("RTT_MS must be >= 0 and MBIT_PER_S > 0");
    const int tunA = OpenTun(argv[1], argv[2]);
    const int tunB = OpenTun(argv[3], argv[4]);
    // The default timer slack (50 µs) would blur the delay.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    const auto delayNs = static_cast<std::int64_t>(rttMs * 1e6 / 2);
    const double nsPerByte = 8e3 / mbit;  // 8 bits at mbit·10^6 bits per second
    Direction aToB(tunA, tunB, delayNs, nsPerByte);
    Direction bToA(tunB, tunA, delayNs, nsPerByte);

    std::printf("ready\n");
    std::fflush(stdout);

    pollfd ends[2] = {{tunA, POLLIN, 0}, {tunB, POLLIN, 0}};
    for (;;) {
      std::int64_t now = NowNs();
      aToB.WriteDue(now);
      bToA.WriteDue(now);
      std::int64_t next = -1;
      for (const std::int64_t due : {aToB.NextDueNs(), bToA.NextDueNs()})
        if (due >= 0 && (next < 0 || due < next)) next = due;
      timespec wait{};
      if (next >= 0) {
        const std::int64_t left = std::max<std::int64_t>(0, next - now);
        wait = {static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      }
      if (::ppoll(ends, 2, next >= 0 ? &wait : nullptr, nullptr) < 0 && errno != EINTR) Fail("ppoll");
      now = NowNs();
      if (ends[0].revents & POLLIN) aToB.ReadAll(now);
      if (ends[1].revents & POLLIN) bToA.ReadAll(now);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-link-forwarder: %s\n", error.what());
    return 1;
  }
}
