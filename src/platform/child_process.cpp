#include "platform/child_process.h"

#include "base/annotated_mutex.h"
#include "platform/fd_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace qor::platform {

Result<std::shared_ptr<const PipeEnd>> PipeEnd::make() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return errno_error(errno, "eventfd");
  return std::shared_ptr<const PipeEnd>(new PipeEnd(std::move(fd)));
}

void PipeEnd::signal() const {
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // Fails only on a full counter, which one signal never makes; the flag above holds anyway.
  if (::write(fd_.get(), &one, sizeof one) < 0) return;
}

Result<size_t> FdReader::read(std::span<uint8_t> buf) {
  if (end_) {
    // Waits in poll, so that the owner's end reaches a reader whose pipe never ends by itself.
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {end_->fd(), POLLIN, 0}};
    for (;;) {
      if (end_->signalled()) return size_t{0};
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno_error(errno, "waiting on a pipe");
      if (p[1].revents != 0) return size_t{0};
      if (p[0].revents != 0) break;  // input, its end or an error: the read says which
    }
  }
  ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
  if (n >= 0) return static_cast<size_t>(n);
  int err = errno;
  if (err == EIO && eio_is_eof_) return size_t{0};
  return errno_error(err);
}

Result<size_t> FdWriter::write(std::span<const uint8_t> buf) {
  ssize_t n = ::write(fd_.get(), buf.data(), buf.size());
  if (n >= 0) return static_cast<size_t>(n);
  return errno_error(errno);
}

Result<size_t> FdWriter::write_before(std::span<const uint8_t> buf,
                                      std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const int fd = fd_.get();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno_error(errno);
  // Pipes have no per-call "don't wait" flag: the descriptor's own mode is switched, and put
  // back before returning, so that `write` stays blocking.
  const bool was_blocking = (flags & O_NONBLOCK) == 0;
  if (was_blocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno_error(errno);
  struct Restore {
    int fd, flags;
    bool on;
    ~Restore() {
      if (on) (void)::fcntl(fd, F_SETFL, flags);
    }
  } restore{fd, flags, was_blocking};
  for (;;) {
    ssize_t n = ::write(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno_error(errno);
    if (auto st = detail::wait_writable(fd, deadline, "write timed out"); !st) {
      return std::unexpected(std::move(st.error()));
    }
  }
}

namespace detail {

struct Pidfd {
  UniqueFd fd;
};

// The keeper of a child's process group: its leader, a child of ours that is reaped only once the
// group has been killed, so that the group's id (the keeper's pid) is never anyone else's while
// it is held here.
struct Group {
  pid_t keeper = -1;
  bool ended = false;
};

}  // namespace detail

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// The waitid id type of a pidfd; older headers do not name it.
constexpr idtype_t kIdPidfd = static_cast<idtype_t>(3);

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Moves a descriptor above the three standard ones, so that duplicating it onto 0, 1 or 2 in
// the child always produces a new descriptor (duplicating a descriptor onto itself would keep
// its close-on-exec flag and leave the child without it).
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno_error(errno, "duplicating a descriptor");
  return UniqueFd(moved);  // the low one closes with `fd`
}

Result<std::pair<UniqueFd, UniqueFd>> pipe_fds() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno, "creating a pipe");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto r = above_stdio(std::move(read_end));
  if (!r) return std::unexpected(r.error());
  auto w = above_stdio(std::move(write_end));
  if (!w) return std::unexpected(w.error());
  return std::pair<UniqueFd, UniqueFd>(std::move(*r), std::move(*w));
}

}  // namespace

Status KillHandle::kill() const {
  if (sys_pidfd_send_signal(fd_->fd.get(), SIGKILL) == 0) return {};
  int err = errno;
  if (err == ESRCH) return io_error(ErrorKind::NotFound, "no such process");
  return errno_error(err, "kill");
}

namespace {

void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status Process::end_group() {
  if (!group_ || group_->ended) return {};
  group_->ended = true;
  const pid_t keeper = group_->keeper;
  Status st;
  if (::kill(-keeper, SIGKILL) != 0 && errno != ESRCH) {
    st = errno_error(errno, "killing the process group");
  }
  // The keeper itself, should the group's signal have failed: it is ours and unreaped, so its
  // pid is still its own.
  ::kill(keeper, SIGKILL);
  reap(keeper);
  return st;
}

Result<Process> Process::adopt(int pid) {
  int fd = sys_pidfd_open(pid);
  if (fd < 0) {
    int err = errno;
    // Still our unreaped child, so the pid cannot have been reused: end it rather than leave a
    // process nobody can wait for.
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return errno_error(err, "pidfd_open");
  }
  // pidfd_open gives a close-on-exec descriptor.
  auto shared = std::make_shared<detail::Pidfd>();
  shared->fd = UniqueFd(fd);
  return Process(static_cast<uint32_t>(pid), std::move(shared));
}

Result<std::optional<ExitStatus>> Process::wait_impl(bool block) {
  if (status_) return status_;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    int rc = ::waitid(kIdPidfd, static_cast<id_t>(fd_->fd.get()), &info,
                      WEXITED | (block ? 0 : WNOHANG));
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return errno_error(errno, "waitid");
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // still running
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = static_cast<uint32_t>(info.si_status);
  } else {
    st.signal = info.si_status;
    st.code = 128u + static_cast<uint32_t>(info.si_status);
  }
  status_ = st;
  return status_;
}

Result<ExitStatus> Process::wait() {
  auto r = wait_impl(true);
  if (!r) return std::unexpected(r.error());
  if (!*r) return io_error(ErrorKind::Other, "waitid returned while the child runs");
  return **r;
}

Result<std::optional<ExitStatus>> Process::try_wait() { return wait_impl(false); }

namespace detail {

Result<SpawnPlan> SpawnPlan::prepare(const Command& command) {
  if (has_nul(command.program)) {
    return io_error(ErrorKind::InvalidInput, "the program name contains a NUL byte");
  }
  for (size_t i = 0; i < command.args.size(); ++i) {
    if (has_nul(command.args[i])) {
      return io_error(ErrorKind::InvalidInput,
                      "argument " + std::to_string(i + 1) + " contains a NUL byte");
    }
  }
  if (command.cwd && has_nul(*command.cwd)) {
    return io_error(ErrorKind::InvalidInput, "the working directory contains a NUL byte");
  }
  // Later pairs for one name replace earlier ones, in the place of the first.
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [name, value] : command.env) {
    if (has_nul(name) || has_nul(value)) {
      return io_error(ErrorKind::InvalidInput, "an environment variable contains a NUL byte");
    }
    // A name with '=' would set another variable than the one asked for.
    if (name.empty() || name.find('=') != std::string::npos) {
      return io_error(ErrorKind::InvalidInput,
                      "invalid environment variable name \"" + name + "\"");
    }
    bool replaced = false;
    for (auto& o : overrides) {
      if (o.first == name) {
        o.second = value;
        replaced = true;
      }
    }
    if (!replaced) overrides.emplace_back(name, value);
  }

  SpawnPlan plan;
  plan.argv_store.push_back(command.program);
  plan.argv_store.insert(plan.argv_store.end(), command.args.begin(), command.args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || o.first == name;
    if (!overridden) plan.envp_store.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) plan.envp_store.push_back(name + "=" + value);
  return plan;
}

namespace {

// Where a child's start failed, as the child reports it to the daemon.
enum class ChildStep : int { Setsid = 1, Descriptors, Chdir, Exec, Group, Keeper };

struct ChildReport {
  int step;
  int err;
};

// Everything the child reads between fork and exec, laid out before the fork: a child of a
// process with other threads may make only async-signal-safe calls there, so it allocates
// nothing and takes no lock.
struct ForkPlan {
  struct Fd {
    int target;
    int source;        // -1 when `path` is opened instead
    const char* path;  // null when `source` is duplicated
  };
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // the paths to try, in order (the `PATH` search)
  std::vector<const char*> candidate_ptrs;
  const char* cwd = nullptr;
  std::vector<Fd> fds;
  bool new_session = false;
  bool own_group = false;
};

// The paths `execvp` would try for `program`: itself when it holds a '/', else each directory of
// the daemon's `PATH` (an empty one is the working directory).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    out.push_back(candidate + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

[[noreturn]] void child_fail(int report_fd, ChildStep step, int err) {
  const ChildReport report{static_cast<int>(step), err};
  // Nothing can be done here when the write fails: the daemon then sees the child end.
  ssize_t n = ::write(report_fd, &report, sizeof report);
  (void)n;
  ::_exit(127);
}

// Dispositions the daemon set to "ignore" would otherwise survive an exec; handlers do not.
void default_signals() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

// The signal that tells a keeper of the daemon's end.
constexpr int kKeeperSignal = SIGUSR1;

// The keeper's program: once its traps are set it says so on descriptor 3 and closes it; then it
// waits in `read` on a pipe that it holds both ends of, so that no line and no end ever comes. A
// trapped signal interrupts the read and runs its trap, which kills the group. It ignores what a
// member of its group may send the whole group. It starts nothing of its own, so that its end
// leaves no orphan for the system to reap. A member that sends the keeper the very signal ends
// its own group early, which is its own doing.
constexpr const char* kKeeperScript =
    "trap '' HUP INT QUIT TERM PIPE ALRM USR2\n"
    "trap 'kill -s KILL 0' USR1\n"
    "echo >&3; exec 3>&-\n"
    "while read -r line; do :; done\n";

// The keeper's side of a start, from fork to exec: it leads a new group, asks for the daemon's
// end as every child does (with a signal its shell traps instead of SIGKILL), keeps no
// descriptor of the daemon's (a pipe it held would not see its end with the daemon's) but the
// writing end of `ready`, on which the shell above says that its trap is set. Async-signal-safe
// calls only. The group's child waits for that word before it starts its program, so that
// nothing of the group can outlive a daemon that dies while the keeper starts.
[[noreturn]] void run_keeper(pid_t daemon, int ready) {
  if (::setpgid(0, 0) != 0) ::_exit(127);
  ::prctl(PR_SET_PDEATHSIG, kKeeperSignal);
  // Already gone: nothing would tell the keeper, and its group is to end.
  if (::getppid() != daemon) {
    ::kill(0, SIGKILL);
    ::_exit(127);
  }
  // Onto 3 first (it is above the standard three), then the standard three from new ones.
  if (ready != 3 && ::dup2(ready, 3) < 0) ::_exit(127);
  if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(127);
  int never[2];
  if (::pipe(never) != 0 || ::dup2(never[0], 0) < 0 || ::dup2(never[1], 1) < 0) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 2) < 0) ::_exit(127);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  default_signals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  static const char* const argv[] = {"sh", "-c", kKeeperScript, nullptr};
  static const char* const envp[] = {nullptr};
  ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  ::_exit(127);
}

// The child's side of a start, from fork to exec. Async-signal-safe calls only. `group` is the
// keeper's group to join, or -1; `keeper_ready` then gives the keeper's word that it is ready
// (a byte; its end without one means the keeper failed).
[[noreturn]] void run_child(const ForkPlan& plan, int report_fd, pid_t daemon, pid_t group,
                            int keeper_ready) {
  // Killed with the starting thread, which lives as long as the daemon. A daemon that died before
  // this call left the child to another parent already: the setting would never fire.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != daemon) ::_exit(127);
  if (plan.new_session && ::setsid() < 0) child_fail(report_fd, ChildStep::Setsid, errno);
  // Before the exec, so that whatever the program starts is in the group from the first.
  if (group > 0) {
    if (::setpgid(0, group) != 0) child_fail(report_fd, ChildStep::Group, errno);
    char word = 0;
    ssize_t n;
    while ((n = ::read(keeper_ready, &word, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) child_fail(report_fd, ChildStep::Keeper, n < 0 ? errno : 0);
  }
  default_signals();
  for (const ForkPlan::Fd& fd : plan.fds) {
    if (fd.path != nullptr) {
      // Opened after setsid and without O_NOCTTY: a terminal becomes the controlling one.
      const int opened = ::open(fd.path, O_RDWR);
      if (opened < 0) child_fail(report_fd, ChildStep::Descriptors, errno);
      if (opened != fd.target) {
        if (::dup2(opened, fd.target) < 0) child_fail(report_fd, ChildStep::Descriptors, errno);
        ::close(opened);
      }
    } else if (::dup2(fd.source, fd.target) < 0) {
      child_fail(report_fd, ChildStep::Descriptors, errno);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    child_fail(report_fd, ChildStep::Chdir, errno);
  }
  // The starting thread blocks every signal; the program starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp searches: a directory without the program, or one that cannot be searched, is
  // passed over; any other failure is the answer. Permission denied anywhere wins over "not
  // found" at the end.
  bool denied = false;
  int last = ENOENT;
  for (const char* candidate : plan.candidate_ptrs) {
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    const int err = errno;
    switch (err) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
      case ELOOP:
      case ENAMETOOLONG:
        last = err;
        break;
      default:
        child_fail(report_fd, ChildStep::Exec, err);
    }
  }
  child_fail(report_fd, ChildStep::Exec, denied ? EACCES : last);
}

// One fork asked of the spawner thread.
struct ForkJob {
  const ForkPlan* plan = nullptr;
  bool done = false;
  // The outcome: the child and the reading end of its report pipe, or why neither exists.
  pid_t pid = -1;
  pid_t keeper = -1;  // the group's keeper, when the plan asks for a group
  UniqueFd report;
  int err = 0;
  const char* failed = nullptr;  // what failed, with `err`
};

// The thread every child is forked from. It is started on the first start and never ends, so
// that the death signal of every child fires with the end of the process and only then. It
// blocks every signal, so that no handler of the daemon's runs in a child before its exec.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread runs past the end of `main`.
    static Spawner* const spawner = new Spawner;
    return *spawner;
  }

  // Hands the job to the thread and waits for the fork. An error when the thread cannot be
  // started (it is tried again on the next start).
  Status run(ForkJob& job) QOR_EXCLUDES(m_) {
    MutexLock lock(m_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error& e) {
        return io_error(ErrorKind::Other,
                        std::string("cannot start the thread that starts programs: ") + e.what());
      }
      started_ = true;
    }
    queue_.push_back(&job);
    wake_.notify_one();
    // `done` is written under the lock by the spawner thread.
    while (!job.done) done_.wait(lock);
    return {};
  }

 private:
  void loop() QOR_EXCLUDES(m_) {
    ::pthread_setname_np(::pthread_self(), "qor-spawner");
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      ForkJob* job;
      {
        MutexLock lock(m_);
        while (queue_.empty()) wake_.wait(lock);
        job = queue_.front();
        queue_.pop_front();
      }
      fork_one(*job);
      {
        std::lock_guard lock(m_);
        job->done = true;
      }
      done_.notify_all();
    }
  }

  // The report pipe is made here and its writing end closed right after the fork, so that no
  // other child ever holds it: its end then means this child's exec (or end), nothing else.
  static void fork_one(ForkJob& job) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      job.err = errno;
      job.failed = "creating a pipe";
      return;
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    // Above the standard descriptors, so that the child's steps onto 0, 1 and 2 never close it.
    if (write_end.get() <= 2) {
      const int moved = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) {
        job.err = errno;
        job.failed = "duplicating a descriptor";
        return;
      }
      write_end.reset(moved);
    }
    const pid_t daemon = ::getpid();
    // The keeper first, so that the group exists before the child joins it; it is made the
    // group's leader from both sides, so that it is, whichever runs first. Its word that it is
    // ready goes to the child alone: this thread's writing end is closed before the child is
    // forked.
    pid_t keeper = -1;
    UniqueFd keeper_ready;
    if (job.plan->own_group) {
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) {
        job.err = errno;
        job.failed = "creating a pipe";
        return;
      }
      keeper_ready.reset(ready[0]);
      UniqueFd ready_write(ready[1]);
      keeper = ::fork();
      if (keeper == 0) run_keeper(daemon, ready_write.get());
      if (keeper < 0) {
        job.err = errno;
        job.failed = "fork";
        return;
      }
      (void)::setpgid(keeper, keeper);
    }
    const pid_t pid = ::fork();
    if (pid == 0) run_child(*job.plan, write_end.get(), daemon, keeper, keeper_ready.get());
    if (pid < 0) {
      job.err = errno;
      job.failed = "fork";
      if (keeper > 0) {
        ::kill(keeper, SIGKILL);
        reap(keeper);
      }
      return;
    }
    // Likewise from both sides; once the child has started its program only its own call counts,
    // and that one came before.
    if (keeper > 0) (void)::setpgid(pid, keeper);
    job.pid = pid;
    job.keeper = keeper;
    job.report = std::move(read_end);
  }

  AnnotatedMutex m_;
  CondVar wake_;
  CondVar done_;
  std::deque<ForkJob*> queue_ QOR_GUARDED_BY(m_);
  bool started_ QOR_GUARDED_BY(m_) = false;
};

// Ends a keeper whose group never got its child.
void end_keeper(pid_t keeper) {
  if (keeper <= 0) return;
  ::kill(-keeper, SIGKILL);
  ::kill(keeper, SIGKILL);
  reap(keeper);
}

}  // namespace

Result<Process> spawn(const Command& command, const SpawnExtras& extras) {
  auto plan = SpawnPlan::prepare(command);
  if (!plan) return std::unexpected(plan.error());
  const std::string cannot_start = "cannot start \"" + command.program + "\"";
  if (command.program.empty()) return errno_error(ENOENT, cannot_start);
  // The C arrays point into the plan's strings, which stay put from here on.
  ForkPlan fork_plan;
  for (auto& a : plan->argv_store) fork_plan.argv.push_back(a.data());
  fork_plan.argv.push_back(nullptr);
  for (auto& e : plan->envp_store) fork_plan.envp.push_back(e.data());
  fork_plan.envp.push_back(nullptr);
  fork_plan.candidates = exec_candidates(command.program);
  for (const std::string& c : fork_plan.candidates) fork_plan.candidate_ptrs.push_back(c.c_str());
  if (command.cwd) fork_plan.cwd = command.cwd->c_str();
  for (const ChildFd& fd : extras.fds) {
    fork_plan.fds.push_back(
        {fd.target, fd.source, fd.open_path.empty() ? nullptr : fd.open_path.c_str()});
  }
  fork_plan.new_session = extras.new_session;
  fork_plan.own_group = extras.own_group && !extras.new_session;

  ForkJob job;
  job.plan = &fork_plan;
  if (auto st = Spawner::instance().run(job); !st) return std::unexpected(st.error());
  if (job.failed != nullptr) return errno_error(job.err, job.failed);

  // The report pipe ends at the exec (close-on-exec) with nothing in it, or carries why the
  // child could not get there.
  ChildReport report{};
  size_t got = 0;
  auto* into = reinterpret_cast<uint8_t*>(&report);
  while (got < sizeof report) {
    const ssize_t n = ::read(job.report.get(), into + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    auto process = Process::adopt(job.pid);
    if (!process) {
      end_keeper(job.keeper);
      return process;
    }
    if (job.keeper > 0) process->group_ = std::make_shared<Group>(Group{job.keeper, false});
    return process;
  }
  reap(job.pid);
  end_keeper(job.keeper);
  if (got != sizeof report) {
    return io_error(ErrorKind::Other, cannot_start + ": the child ended before it reported");
  }
  switch (static_cast<ChildStep>(report.step)) {
    case ChildStep::Setsid:
      return errno_error(report.err, "setsid");
    case ChildStep::Group:
      return errno_error(report.err, "joining the child's process group");
    case ChildStep::Keeper:
      return io_error(ErrorKind::Other,
                      cannot_start + ": the keeper of its process group did not start");
    case ChildStep::Descriptors:
      return errno_error(report.err, "preparing the child's descriptors");
    case ChildStep::Chdir:
      return errno_error(report.err, "cannot use the working directory \"" + *command.cwd + "\"");
    case ChildStep::Exec:
      break;
  }
  return errno_error(report.err, cannot_start);
}

}  // namespace detail

Result<Pipe> make_pipe() {
  auto fds = pipe_fds();
  if (!fds) return std::unexpected(fds.error());
  return Pipe{FdReader(std::move(fds->first)), FdWriter(std::move(fds->second))};
}

Result<ChildProcess> ChildProcess::spawn_piped(const Command& command, ProcessGroup group) {
  auto in = pipe_fds();
  if (!in) return std::unexpected(in.error());
  auto out = pipe_fds();
  if (!out) return std::unexpected(out.error());
  const int child_in = in->first.get();
  const int child_out = out->second.get();

  detail::SpawnExtras extras;
  extras.fds = {{0, child_in, {}}, {1, child_out, {}}};
  extras.own_group = group == ProcessGroup::Own;
  auto process = detail::spawn(command, extras);
  if (!process) return std::unexpected(process.error());
  // The child's ends live on in the child only.
  in->first.reset();
  out->second.reset();
  return ChildProcess{std::move(*process), FdWriter(std::move(in->second)),
                      FdReader(std::move(out->first))};
}

}  // namespace qor::platform
