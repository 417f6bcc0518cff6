// Test support: a process that tries to bind a UDP port another socket holds,
// as the test's own user or as another one.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ztest {

// The other user a PortTaker may bind as: nobody (65534).
inline constexpr uid_t kOtherUser = 65534;

// A child process that binds UDP sockets on request and holds every one it
// bound until it ends, reading nothing: a datagram the system hands it is lost
// to the socket it was meant for. It forks, so it is made before the test
// starts threads.
class PortTaker {
 public:
  // uid is the user it binds as; another user than the test's needs the test
  // to run as root (running() is false otherwise).
  explicit PortTaker(uid_t uid) {
    int req[2], ans[2];
    if (pipe2(req, O_CLOEXEC) != 0) return;
    if (pipe2(ans, O_CLOEXEC) != 0) {
      close(req[0]);
      close(req[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(req[1]);
      close(ans[0]);
      Serve(uid, req[0], ans[1]);
    }
    close(req[0]);
    close(ans[1]);
    to_ = req[1];
    from_ = ans[0];
    int changed = -1;
    running_ = pid_ > 0 && Answer(&changed) && changed == 0;
  }
  ~PortTaker() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  PortTaker(const PortTaker &) = delete;
  PortTaker &operator=(const PortTaker &) = delete;

  // Whether the process runs, as the user asked for.
  bool running() const { return running_; }

  // Binds a UDP socket of a's family, with option (SO_REUSEADDR, SO_REUSEPORT,
  // or 0 for none) on, to a. 0 when bound, the errno of the refusal, or -1
  // when the process does not run or gave no answer within 5 s.
  int Bind(const sockaddr_storage &a, int option) {
    const Request r{a, option};
    int rc = -1;
    if (!running_ || write(to_, &r, sizeof r) != sizeof r || !Answer(&rc)) return -1;
    return rc;
  }

 private:
  struct Request {
    sockaddr_storage addr;
    int option;
  };

  // The child's life: takes on uid, tells whether it could (0 or the
  // errno), then binds as asked until the test's end of the pipe closes.
  [[noreturn]] static void Serve(uid_t uid, int in, int out) {
    int changed = 0;
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
      changed = errno;
    if (write(out, &changed, sizeof changed) != sizeof changed || changed != 0) _exit(1);
    Request r{};
    while (read(in, &r, sizeof r) == sizeof r) {
      const int fd = socket(r.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      const socklen_t len =
          r.addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      int rc = 0;
      if (fd < 0 || (r.option != 0 && setsockopt(fd, SOL_SOCKET, r.option, &on, sizeof on) != 0) ||
          bind(fd, reinterpret_cast<const sockaddr *>(&r.addr), len) != 0)
        rc = errno;
      if (rc != 0 && fd >= 0) close(fd);
      if (write(out, &rc, sizeof rc) != sizeof rc) break;
    }
    _exit(0);
  }

  // Reads one answer of the child into *v; false when none came within 5 s.
  bool Answer(int *v) {
    pollfd p{from_, POLLIN, 0};
    return poll(&p, 1, 5000) == 1 && read(from_, v, sizeof *v) == sizeof *v;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool running_ = false;
};

}  // namespace ztest
