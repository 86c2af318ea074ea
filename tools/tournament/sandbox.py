"""The confinement of one match: a bubblewrap command line and resource limits.

Bots are untrusted Python, and sub-interpreters share one process with the
engine, so the whole match process is confined. Inside the sandbox it sees:
the system's /usr (and the /lib, /bin links into it) and Python's own
installation, read-only; the engine root, the two bots' folders, the map and
the match script, read-only at their real paths; its own match folder,
writable, for the replay. Nothing else: no /home, no /tmp, no other bot, no
results database. It has no network (its own empty network namespace), its
own PID, IPC and UTS namespaces, no capabilities, and may not make further
user namespaces. Address space, CPU time, file size and core dumps are
limited per match by setrlimit, which the sandbox inherits. A seccomp filter
lets it start threads but no further processes: every process would get an
address-space limit of its own, so a bot that could fork (through ctypes or
posix_spawn, which the sub-interpreter's fork ban does not cover) could
multiply its memory past any limit. The same filter refuses what changes
the whole process from inside it: signal timers, sending signals, limits,
scheduling and sessions.
"""

import ctypes
import json
import os
import platform
import resource
import shutil
import signal
import subprocess
import tempfile
import time

BWRAP = "bwrap"
# What a match may write in all inside its sandbox, in MiB, when the plan
# does not say.
DEFAULT_WRITE_MB = 256
# What bwrap itself is started with.
CLEAN_ENV = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}


def python_roots(python_executable, prefixes):
    """Folders the interpreter needs beyond /usr: its installation prefixes."""
    roots = []
    for p in [os.path.dirname(os.path.dirname(os.path.realpath(python_executable))), *prefixes]:
        p = os.path.realpath(p)
        if not (p == "/usr" or p.startswith("/usr/")) and p not in roots:
            roots.append(p)
    return roots


def _system_binds():
    args = ["--ro-bind", "/usr", "/usr"]
    for top in ("/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"):
        if os.path.islink(top):
            args += ["--symlink", os.readlink(top), top]
        elif os.path.isdir(top):
            args += ["--ro-bind", top, top]
    # The loader cache and the zone file: small, public, and what libc reads.
    for f in ("/etc/ld.so.cache", "/etc/localtime"):
        if os.path.exists(f):
            args += ["--ro-bind", f, f]
    return args


# Classic BPF over struct seccomp_data {u32 nr; u32 arch; u64 ip; u64 args[6];}.
_LD_W_ABS, _JEQ, _JGE, _JSET, _RET = 0x20, 0x15, 0x35, 0x45, 0x06
_ALLOW = 0x7FFF0000
_ERRNO = 0x00050000
_EPERM, _ENOSYS = 1, 38
_CLONE_THREAD = 0x00010000
_X32_BIT = 0x40000000
_NR, _ARCH, _ARG0, _ARG2 = 0, 4, 16, 32


class _Arch:
    def __init__(self, audit, clone, clone3, prlimit64, refused):
        self.audit, self.clone, self.clone3, self.prlimit64, self.refused = audit, clone, clone3, prlimit64, refused


# The system calls the sandbox refuses (EPERM), by what they would do:
#  - make a process: fork, vfork (clone without CLONE_THREAD is checked apart);
#  - stop, trace or write another process, or this one from outside: ptrace,
#    process_vm_readv, process_vm_writev;
#  - timers that deliver a signal later, to land in another team's time:
#    alarm, setitimer, timer_create, timer_settime (timerfd only makes a
#    descriptor readable, and stays);
#  - send a signal, to this process or any other: kill, tkill, tgkill,
#    rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal (the engine, CPython
#    and the C library send none while a match plays; abort() falls back to a
#    faulting instruction). A death by SIGKILL is then never a bot's doing;
#  - change the process's limits, priority, scheduling or session: setrlimit
#    (prlimit64 only when it sets one; the C library reads limits through it),
#    setpriority, sched_setparam, sched_setscheduler, sched_setaffinity,
#    sched_setattr, ioprio_set, setpgid, setsid.
_ARCHES = {
    "x86_64": _Arch(0xC000003E, 56, 435, 302, {
        "fork": 57, "vfork": 58, "ptrace": 101, "process_vm_readv": 310, "process_vm_writev": 311,
        "alarm": 37, "setitimer": 38, "timer_create": 222, "timer_settime": 223,
        "kill": 62, "tkill": 200, "tgkill": 234, "rt_sigqueueinfo": 129, "rt_tgsigqueueinfo": 297,
        "pidfd_send_signal": 424,
        "setrlimit": 160, "setpriority": 141, "sched_setparam": 142, "sched_setscheduler": 144,
        "sched_setaffinity": 203, "sched_setattr": 314, "ioprio_set": 251, "setpgid": 109, "setsid": 112}),
    "aarch64": _Arch(0xC00000B7, 220, 435, 261, {
        "ptrace": 117, "process_vm_readv": 270, "process_vm_writev": 271,
        "setitimer": 103, "timer_create": 107, "timer_settime": 110,
        "kill": 129, "tkill": 130, "tgkill": 131, "rt_sigqueueinfo": 138, "rt_tgsigqueueinfo": 240,
        "pidfd_send_signal": 424,
        "setrlimit": 164, "setpriority": 140, "sched_setparam": 118, "sched_setscheduler": 119,
        "sched_setaffinity": 122, "sched_setattr": 274, "ioprio_set": 30, "setpgid": 154, "setsid": 157}),
}


def refused_calls(machine=None):
    """The refused system calls' names and numbers here, or {} on an architecture the filter does not know."""
    entry = _ARCHES.get(machine or platform.machine())
    return dict(entry.refused) if entry else {}


def _assemble(program):
    """Classic BPF from (code, k, true label, false label) and label strings: jumps count what they skip."""
    at, n = {}, 0
    for item in program:
        if isinstance(item, str):
            at[item] = n
        else:
            n += 1
    out, n = [], 0
    for item in program:
        if isinstance(item, str):
            continue
        code, k, jt, jf = item
        jt = at[jt] - n - 1 if isinstance(jt, str) else jt
        jf = at[jf] - n - 1 if isinstance(jf, str) else jf
        out.append(code.to_bytes(2, "little") + bytes((jt, jf)) + (k & 0xFFFFFFFF).to_bytes(4, "little"))
        n += 1
    return b"".join(out)


def no_new_processes_filter(machine=None):
    """The seccomp program, or None on an architecture it does not know.

    Threads are clone() with CLONE_THREAD; clone3() answers ENOSYS, which
    makes the C library start threads through clone() instead; everything
    else that makes a process (fork, vfork, clone without CLONE_THREAD, as
    posix_spawn uses) answers EPERM, and so does any other system call ABI.
    So do the calls of _ARCHES' list: no bot stops or traces the sandbox's
    first process (which would hang the match), reaches into a process's
    memory from outside it, arms a timer that signals the process later,
    sends any signal, or changes the process's limits or scheduling. The
    engine's in-process policy refuses the Python functions behind them; this
    is what holds where that list missed one.
    """
    entry = _ARCHES.get(machine or platform.machine())
    if entry is None:
        return None
    program = [(_LD_W_ABS, _ARCH, 0, 0), (_JEQ, entry.audit, 0, "eperm"),
               (_LD_W_ABS, _NR, 0, 0), (_JGE, _X32_BIT, "eperm", 0)]
    program += [(_JEQ, nr, "eperm", 0) for nr in entry.refused.values()]
    program += [(_JEQ, entry.clone3, "enosys", 0),
                (_JEQ, entry.prlimit64, 0, "not_prlimit"),
                # prlimit64(pid, resource, new, old): refused when new is set.
                (_LD_W_ABS, _ARG2, 0, 0), (_JEQ, 0, 0, "eperm"),
                (_LD_W_ABS, _ARG2 + 4, 0, 0), (_JEQ, 0, "allow", "eperm"),
                "not_prlimit",
                (_JEQ, entry.clone, 0, "allow"),
                (_LD_W_ABS, _ARG0, 0, 0),             # clone flags, low word of args[0]
                (_JSET, _CLONE_THREAD, "allow", "eperm"),
                "allow", (_RET, _ALLOW, 0, 0),
                "eperm", (_RET, _ERRNO | _EPERM, 0, 0),
                "enosys", (_RET, _ERRNO | _ENOSYS, 0, 0)]
    return _assemble(program)


def filter_file():
    """An open file holding the seccomp program for bwrap --seccomp, or None."""
    program = no_new_processes_filter()
    if program is None:
        return None
    f = tempfile.TemporaryFile()
    f.write(program)
    f.flush()
    f.seek(0)
    return f


def confined(settings, read_only, writable, command, seccomp_fd=None, variables=None, watch_fds=None):
    """`command` confined to the system, Python, the read-only paths and one writable folder.

    The writable folder is a file system of the sandbox's own (in memory),
    of at most settings["write_mb"] MiB: what a match writes there in all,
    in any number of files; it is gone with the sandbox. The environment holds PATH,
    HOME, LANG and `variables`; bwrap itself must be started with a clean
    environment too (it shows as the sandbox's /proc/1/environ). With
    watch_fds (info, block), bwrap reports its first process on `info` and
    waits to start `command` until `block` is written to (see Folder)."""
    args = [BWRAP,
            "--unshare-all", "--unshare-user", "--disable-userns",
            "--hostname", "velim-match",
            "--die-with-parent", "--new-session",
            "--cap-drop", "ALL",
            "--clearenv",
            "--setenv", "PATH", "/usr/bin:/bin",
            "--setenv", "HOME", writable,
            "--setenv", "LANG", "C.UTF-8"]
    for name, value in (variables or {}).items():
        args += ["--setenv", name, value]
    args += _system_binds()
    for root in settings["python_roots"]:
        args += ["--ro-bind", root, root]
    for path in read_only:
        args += ["--ro-bind", path, path]
    size = settings.get("write_mb", DEFAULT_WRITE_MB) * 1024 * 1024
    args += ["--size", str(size), "--tmpfs", writable,
             "--proc", "/proc", "--dev", "/dev",
             # /dev and the sandbox's own root are memory-backed: read-only,
             # so they cannot be filled to exhaust the machine's memory.
             "--remount-ro", "/dev", "--remount-ro", "/",
             "--chdir", writable]
    if seccomp_fd is not None:
        args += ["--seccomp", str(seccomp_fd)]
    if watch_fds is not None:
        args += ["--info-fd", str(watch_fds[0]), "--block-fd", str(watch_fds[1])]
    return args + ["--"] + list(command)


class Folder:
    """The runner's hold on a sandbox's own writable file system, from outside it.

    The match writes its replay there, in memory, and no descriptor of the
    runner's is open inside the sandbox: the runner opens the folder through
    the sandbox's first process (/proc/PID/root) before the command starts,
    and the open folder keeps the file system after the sandbox is gone, so
    the replay is read once the match process has ended, bot code and all."""

    SETUP_TIMEOUT_S = 30.0

    def __init__(self):
        self.info_r, self.info_w = os.pipe()
        self.block_r, self.block_w = os.pipe()
        self.fd = None

    def child_fds(self):
        return self.info_w, self.block_r

    def attach(self, writable):
        """After bwrap started: opens its writable folder, then lets the command start. None when it cannot."""
        os.close(self.info_w)
        os.close(self.block_r)
        try:
            data, pid = b"", None
            deadline = time.monotonic() + self.SETUP_TIMEOUT_S
            while time.monotonic() < deadline:
                chunk = os.read(self.info_r, 4096)
                if not chunk:
                    break
                data += chunk
                try:
                    pid = int(json.loads(data)["child-pid"])
                    break
                except (ValueError, KeyError, TypeError):
                    continue
            if pid is None:
                return None
            path = f"/proc/{pid}/root{writable}"
            outside = os.stat(writable).st_dev
            while time.monotonic() < deadline:
                try:
                    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                except OSError:
                    fd = None
                if fd is not None:
                    if os.fstat(fd).st_dev != outside:  # the sandbox's own file system is mounted there
                        self.fd = fd
                        return fd
                    os.close(fd)
                time.sleep(0.002)
            return None
        except OSError:
            return None
        finally:
            os.close(self.info_r)
            try:
                os.write(self.block_w, b"go")
            except OSError:
                pass
            os.close(self.block_w)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def check(settings):
    """None when a confined Python starts here, else what went wrong."""
    with tempfile.TemporaryDirectory(prefix="velim-sandbox-check-") as folder:
        seccomp = filter_file()
        fds = (seccomp.fileno(),) if seccomp else ()
        # A thread must start under the filter: the engine needs them.
        command = confined(settings, [], folder, [settings["python"], "-I", "-c",
                                                  "import threading; t = threading.Thread(target=int); t.start(); t.join()"],
                           fds[0] if fds else None)
        try:
            r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                               pass_fds=fds, env=CLEAN_ENV)
        except (OSError, subprocess.TimeoutExpired) as e:
            return str(e)
        finally:
            if seccomp:
                seccomp.close()
    return None if r.returncode == 0 else (r.stderr.strip() or f"exit code {r.returncode}")


def available():
    return shutil.which(BWRAP) is not None


_PR_SET_PDEATHSIG = 1


def limiter(memory_mb, cpu_seconds, file_mb):
    """A preexec function for the match process: limits, and death with the runner.

    The limits are inherited through bwrap by everything in the sandbox.
    """
    libc = ctypes.CDLL(None, use_errno=True)
    runner = os.getpid()

    def apply():
        # A runner that dies (even by SIGKILL) takes its matches with it; one
        # that died before the request was made (between the fork and here)
        # left a child the kernel will never signal, which ends itself.
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != runner:
            os._exit(1)
        mem = memory_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (mem, mem))
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 5))
        size = file_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    return apply
