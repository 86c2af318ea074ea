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
multiply its memory past any limit.
"""

import ctypes
import os
import platform
import resource
import shutil
import signal
import subprocess
import tempfile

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
# arch: (AUDIT_ARCH value, clone, clone3, refused system calls: those that
# make a process, and those that stop, trace or write another process or this
# one from outside: ptrace, process_vm_readv, process_vm_writev)
_ARCHES = {
    "x86_64": (0xC000003E, 56, 435, (57, 58, 101, 310, 311)),  # fork, vfork, ...
    "aarch64": (0xC00000B7, 220, 435, (117, 270, 271)),
}


def _insn(code, k, jt=0, jf=0):
    return code.to_bytes(2, "little") + bytes((jt, jf)) + (k & 0xFFFFFFFF).to_bytes(4, "little")


def no_new_processes_filter(machine=None):
    """The seccomp program, or None on an architecture it does not know.

    Threads are clone() with CLONE_THREAD; clone3() answers ENOSYS, which
    makes the C library start threads through clone() instead; everything
    else that makes a process (fork, vfork, clone without CLONE_THREAD, as
    posix_spawn uses) answers EPERM, and so does any other system call ABI.
    So do ptrace and the cross-process memory calls: no bot stops or traces
    the sandbox's first process (which would hang the match) or reaches
    into a process's memory from outside it.
    """
    entry = _ARCHES.get(machine or platform.machine())
    if entry is None:
        return None
    arch, clone, clone3, others = entry
    n = len(others)
    # Jumps count the instructions they skip; the three returns come last:
    # ALLOW at 8 + n, EPERM at 9 + n, ENOSYS at 10 + n.
    prog = [_insn(_LD_W_ABS, 4),                       # 0: arch
            _insn(_JEQ, arch, 0, 7 + n),               # 1: another ABI -> EPERM
            _insn(_LD_W_ABS, 0),                       # 2: system call number
            _insn(_JGE, _X32_BIT, 5 + n, 0)]           # 3: x32 numbers -> EPERM
    for i, nr in enumerate(others):
        prog.append(_insn(_JEQ, nr, 4 + n - i, 0))     # 4 + i: refused -> EPERM
    prog += [_insn(_JEQ, clone3, 5, 0),                # 4 + n: clone3 -> ENOSYS
             _insn(_JEQ, clone, 0, 2),                 # 5 + n: not clone -> ALLOW
             _insn(_LD_W_ABS, 16),                     # 6 + n: clone flags, low word of args[0]
             _insn(_JSET, _CLONE_THREAD, 0, 1),        # 7 + n: a thread -> ALLOW, else EPERM
             _insn(_RET, _ALLOW),
             _insn(_RET, _ERRNO | _EPERM),
             _insn(_RET, _ERRNO | _ENOSYS)]
    return b"".join(prog)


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


def confined(settings, read_only, writable, command, seccomp_fd=None, variables=None):
    """`command` confined to the system, Python, the read-only paths and one writable folder.

    The writable folder is a file system of the sandbox's own (in memory),
    of at most settings["write_mb"] MiB: what a match writes there in all,
    in any number of files; it is gone with the sandbox. The environment holds PATH,
    HOME, LANG and `variables`; bwrap itself must be started with a clean
    environment too (it shows as the sandbox's /proc/1/environ)."""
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
    return args + ["--"] + list(command)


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

    def apply():
        # A runner that dies (even by SIGKILL) takes its matches with it.
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        mem = memory_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_AS, (mem, mem))
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds + 5))
        size = file_mb * 1024 * 1024
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    return apply
