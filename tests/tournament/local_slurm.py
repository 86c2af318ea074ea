"""A throw-away single-node Slurm cluster on this machine, for tests.

munged, slurmctld and slurmd run from a temporary directory with their own
key, sockets, spool folders and free ports on 127.0.0.1, so the cluster
touches nothing of the machine's own Slurm or munge set-up. `start()` raises
ClusterUnavailable with the daemons' own log lines when they cannot come up
here; `stop()` ends exactly the daemons it started.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

NODE = "velimnode"
PARTITION = "velim"


class ClusterUnavailable(Exception):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalSlurm:
    def __init__(self, cpus=4, max_array_size=1001):
        self.cpus = cpus
        self.max_array_size = max_array_size
        self.dir = None
        self.daemons = []
        self.env = None

    # Environment for sbatch, squeue, scontrol and for the daemons.
    def _environment(self):
        env = dict(os.environ)
        env["SLURM_CONF"] = os.path.join(self.dir, "slurm.conf")
        return env

    def _write_config(self):
        d = self.dir
        for sub in ("state", "spool", "log", "munge"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        os.chmod(os.path.join(d, "munge"), 0o755)
        key = os.path.join(d, "munge", "munge.key")
        with open(key, "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(key, 0o400)
        self.munge_socket = os.path.join(d, "munge", "munge.socket")
        ctld_port, slurmd_port = _free_port(), _free_port()
        memory_mb = 2048
        lines = [
            "ClusterName=velimtest",
            f"SlurmctldHost={socket.gethostname().split('.')[0]}(127.0.0.1)",
            "MailProg=/bin/true",
            "SlurmdParameters=config_overrides",
            f"SlurmctldPort={ctld_port}",
            f"SlurmdPort={slurmd_port}",
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            f"AuthInfo=socket={self.munge_socket}",
            f"StateSaveLocation={d}/state",
            f"SlurmdSpoolDir={d}/spool",
            f"SlurmctldPidFile={d}/slurmctld.pid",
            f"SlurmdPidFile={d}/slurmd.pid",
            f"SlurmctldLogFile={d}/log/slurmctld.log",
            f"SlurmdLogFile={d}/log/slurmd.log",
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "SchedulerType=sched/builtin",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "ReturnToService=2",
            "SlurmctldTimeout=30",
            "SlurmdTimeout=30",
            "InactiveLimit=0",
            "KillWait=5",
            "MinJobAge=300",
            f"MaxArraySize={self.max_array_size}",
            "SlurmctldDebug=info",
            "SlurmdDebug=info",
            f"NodeName={NODE} NodeAddr=127.0.0.1 CPUs={self.cpus} RealMemory={memory_mb} State=UNKNOWN",
            f"PartitionName={PARTITION} Nodes={NODE} Default=YES MaxTime=INFINITE State=UP",
        ]
        with open(os.path.join(d, "slurm.conf"), "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return key

    def _spawn(self, name, command):
        log = open(os.path.join(self.dir, "log", name + ".out"), "wb")
        proc = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        self.daemons.append((name, proc))
        return proc

    def _logs(self):
        out = []
        for name in ("munged.log", "slurmctld.log", "slurmd.log", "munged.out", "slurmctld.out", "slurmd.out"):
            path = os.path.join(self.dir, "log", name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-8:]
                out.append(f"--- {name}\n" + "\n".join(tail))
        return "\n".join(out)

    def _fail(self, why):
        logs = self._logs()
        self.stop()
        raise ClusterUnavailable(f"{why}\n{logs}")

    def start(self, timeout=60.0):
        for tool in ("munged", "slurmctld", "slurmd", "sbatch", "scontrol"):
            if shutil.which(tool) is None:
                raise ClusterUnavailable(f"{tool} is not installed")
        self.dir = tempfile.mkdtemp(prefix="velim-slurm-")
        os.chmod(self.dir, 0o755)
        key = self._write_config()
        self.env = self._environment()
        log_dir = os.path.join(self.dir, "log")
        self._spawn("munged", ["munged", "-F", "-f", f"--key-file={key}", f"--socket={self.munge_socket}",
                               f"--pid-file={self.dir}/munge/munged.pid", f"--log-file={log_dir}/munged.log",
                               f"--seed-file={self.dir}/munge/munged.seed"])
        if not self._wait_for(lambda: os.path.exists(self.munge_socket), 10):
            self._fail("munged did not start")
        self._spawn("slurmctld", ["slurmctld", "-D", "-i"])
        self._spawn("slurmd", ["slurmd", "-D", "-N", NODE])
        if not self._wait_for(self._node_idle, timeout):
            self._fail("the Slurm node did not become idle")
        return self

    def _wait_for(self, ready, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for name, proc in self.daemons:
                if proc.poll() is not None:
                    self._fail(f"{name} exited with code {proc.returncode}")
            if ready():
                return True
            time.sleep(0.3)
        return False

    def _node_idle(self):
        r = subprocess.run(["sinfo", "-h", "-N", "-o", "%t"], env=self.env, capture_output=True, text=True,
                           timeout=10)
        return r.returncode == 0 and r.stdout.strip().rstrip("*") == "idle"

    def stop(self):
        for name, proc in reversed(self.daemons):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.daemons = []

    def remove(self):
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None
