#include "platform/child_process.h"

#include "platform/fd_wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qor::platform {

Result<size_t> FdReader::read(std::span<uint8_t> buf) {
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

Result<Process> spawn(const Command& command, const SpawnExtras& extras) {
  auto plan = SpawnPlan::prepare(command);
  if (!plan) return std::unexpected(plan.error());
  // The C arrays point into the plan's strings, which stay put from here on.
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (auto& a : plan->argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : plan->envp_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attr); e != 0) return errno_error(e, "posix_spawnattr_init");
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
    posix_spawnattr_destroy(&attr);
    return errno_error(e, "posix_spawn_file_actions_init");
  }

  // Runs the set-up steps in order until one fails; remembers which.
  int err = 0;
  std::string step;
  auto run = [&](const char* what, auto&& call) {
    if (err != 0) return;
    err = call();
    if (err != 0) step = what;
  };

  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Dispositions the daemon set to "ignore" would otherwise survive the exec.
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (extras.new_session) flags |= POSIX_SPAWN_SETSID;
  run("posix_spawnattr_setflags", [&] { return posix_spawnattr_setflags(&attr, flags); });
  run("posix_spawnattr_setsigmask", [&] { return posix_spawnattr_setsigmask(&attr, &empty); });
  run("posix_spawnattr_setsigdefault",
      [&] { return posix_spawnattr_setsigdefault(&attr, &defaults); });
  if (command.cwd) {
    run("posix_spawn_file_actions_addchdir_np",
        [&] { return posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str()); });
  }
  if (extras.file_actions) {
    run("preparing the child's descriptors", [&] { return extras.file_actions(&actions); });
  }

  pid_t pid = -1;
  if (err == 0) {
    err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    if (err != 0) {
      // The child reports one errno for every step; name the directory when it is the cause.
      step = "cannot start \"" + command.program + "\"";
      if (command.cwd) {
        struct stat st;
        int cwd_err = 0;
        if (::stat(command.cwd->c_str(), &st) != 0) {
          cwd_err = errno;
        } else if (!S_ISDIR(st.st_mode)) {
          cwd_err = ENOTDIR;
        }
        if (cwd_err != 0) {
          err = cwd_err;
          step = "cannot use the working directory \"" + *command.cwd + "\"";
        }
      }
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return errno_error(err, step);
  return Process::adopt(pid);
}

}  // namespace detail

Result<Pipe> make_pipe() {
  auto fds = pipe_fds();
  if (!fds) return std::unexpected(fds.error());
  return Pipe{FdReader(std::move(fds->first)), FdWriter(std::move(fds->second))};
}

Result<ChildProcess> ChildProcess::spawn_piped(const Command& command) {
  auto in = pipe_fds();
  if (!in) return std::unexpected(in.error());
  auto out = pipe_fds();
  if (!out) return std::unexpected(out.error());
  const int child_in = in->first.get();
  const int child_out = out->second.get();

  detail::SpawnExtras extras;
  extras.file_actions = [child_in, child_out](void* a) {
    auto* actions = static_cast<posix_spawn_file_actions_t*>(a);
    int e = posix_spawn_file_actions_adddup2(actions, child_in, 0);
    if (e == 0) e = posix_spawn_file_actions_adddup2(actions, child_out, 1);
    return e;
  };
  auto process = detail::spawn(command, extras);
  if (!process) return std::unexpected(process.error());
  // The child's ends live on in the child only.
  in->first.reset();
  out->second.reset();
  return ChildProcess{std::move(*process), FdWriter(std::move(in->second)),
                      FdReader(std::move(out->first))};
}

}  // namespace qor::platform
