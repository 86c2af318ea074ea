"""The tournament tests' throw-away single-node Slurm cluster, for the arena's
Node tests: prints one JSON line (the environment that reaches it, or why it
cannot start here), then keeps the cluster up until standard input closes."""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tournament"))

import local_slurm  # noqa: E402


def main():
    cluster = local_slurm.LocalSlurm(cpus=4)
    try:
        cluster.start(timeout=60)
    except local_slurm.ClusterUnavailable as e:
        cluster.remove()
        print(json.dumps({"skip": f"the Slurm daemons cannot start on this machine: {e}"}), flush=True)
        return 0
    try:
        print(json.dumps({"env": {"SLURM_CONF": cluster.env["SLURM_CONF"]}}), flush=True)
        sys.stdin.read()
    finally:
        cluster.stop()
        cluster.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
