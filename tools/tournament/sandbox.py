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
limited per match by setrlimit, which the sandbox inherits.
"""

import ctypes
import os
import resource
import shutil
import signal
import subprocess
import tempfile

BWRAP = "bwrap"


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


def confined(settings, read_only, writable, command):
    """`command` confined to the system, Python, the read-only paths and one writable folder."""
    args = [BWRAP,
            "--unshare-all", "--unshare-user", "--disable-userns",
            "--hostname", "velim-match",
            "--die-with-parent", "--new-session",
            "--cap-drop", "ALL",
            "--clearenv",
            "--setenv", "PATH", "/usr/bin:/bin",
            "--setenv", "HOME", writable,
            "--setenv", "LANG", "C.UTF-8"]
    args += _system_binds()
    for root in settings["python_roots"]:
        args += ["--ro-bind", root, root]
    for path in read_only:
        args += ["--ro-bind", path, path]
    args += ["--bind", writable, writable,
             "--proc", "/proc", "--dev", "/dev",
             # /dev and the sandbox's own root are memory-backed: read-only,
             # so they cannot be filled to exhaust the machine's memory.
             "--remount-ro", "/dev", "--remount-ro", "/",
             "--chdir", writable, "--"]
    return args + list(command)


def check(settings):
    """None when a confined Python starts here, else what went wrong."""
    with tempfile.TemporaryDirectory(prefix="velim-sandbox-check-") as folder:
        command = confined(settings, [], folder, [settings["python"], "-I", "-c", "pass"])
        try:
            r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            return str(e)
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
