"""Package installs: they take turns, wait for apt, install once, and every test declares what it needs.

The installs run against a fake apt-get on PATH that records its calls and,
like the real one, refuses at once while another apt run holds its lock.
The fake packages start out missing, so each case starts from an empty
package state.
"""

import fcntl
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
INSTALL = os.path.join(SOURCE, "tools", "packages", "install")
GROUPS = os.path.join(SOURCE, "tools", "packages")

FAKE_APT = r"""#!/usr/bin/env bash
# Records "<pid> start|end|refused <args>"; installs a package by putting a
# command of its name into the fake bin folder.
calls="$FAKE_APT_DIR/calls"
exec 8>>"$FAKE_APT_DIR/apt.lock"
if ! flock -n 8; then
  echo "$$ refused $*" >> "$calls"
  echo "E: Could not get lock $FAKE_APT_DIR/apt.lock. It is held by process 1 (apt-get)" >&2
  exit 100
fi
echo "$$ start $*" >> "$calls"
sleep 0.3
if [[ -n "${FAKE_APT_FAIL:-}" ]]; then
  echo "E: Unable to locate package $FAKE_APT_FAIL" >&2
  echo "$$ end" >> "$calls"
  exit 100
fi
installing=""
for arg in "$@"; do
  if [[ "$arg" == install ]]; then installing=1; continue; fi
  if [[ -n "$installing" && "$arg" != -* ]]; then
    printf '#!/bin/sh\n' > "$FAKE_APT_DIR/bin/$arg"
    chmod +x "$FAKE_APT_DIR/bin/$arg"
  fi
done
[[ -n "$installing" ]] && echo "Setting up fake packages ..."
echo "$$ end" >> "$calls"
"""

# The same install through the Python side of the front door.
ENSURE = "import sys; sys.path.insert(0, sys.argv[1]); from velim_cli import packages; " \
         "sys.exit(0 if packages.ensure('fake') else 1)"


class Install(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.mkdir(os.path.join(self.dir, "bin"))
        os.mkdir(os.path.join(self.dir, "groups"))
        self.write("bin/apt-get", FAKE_APT, executable=True)
        self.write("groups/fake.txt", "# two packages that are not there yet\n"
                                      "velim-fake-one velim-fake-one\nvelim-fake-two velim-fake-two\n")
        self.write("groups/present.txt", "sh sh-is-there\n")
        self.env = dict(os.environ, PATH=os.path.join(self.dir, "bin") + os.pathsep + os.environ["PATH"],
                        FAKE_APT_DIR=self.dir, VELIM_PACKAGES_DIR=os.path.join(self.dir, "groups"),
                        VELIM_PACKAGES_LOCK=os.path.join(self.dir, "velim.lock"), VELIM_APT_LOCK_WAIT="20")
        self.env.pop("VELIM_VERBOSE", None)

    def write(self, rel, text, executable=False):
        path = os.path.join(self.dir, rel)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        if executable:
            os.chmod(path, 0o755)

    def start(self, group="fake", python=False, **env):
        command = [PYTHON, "-c", ENSURE, os.path.join(SOURCE, "tools")] if python else [INSTALL, group]
        return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(self.env, **env))

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls"), encoding="utf-8") as f:
                return [line.split(None, 2) + [""] * (3 - len(line.split(None, 2))) for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def assert_apt_runs_one_at_a_time(self, calls):
        running = None
        for pid, what, _ in calls:
            if what == "start":
                self.assertIsNone(running, f"two apt runs at once: {calls}")
                running = pid
            elif what == "end":
                self.assertEqual(running, pid)
                running = None

    def test_two_installs_at_once_take_turns_and_install_once(self):
        for python in (False, True):
            with self.subTest(second="packages.ensure" if python else "install"):
                for rel in ("bin/velim-fake-one", "bin/velim-fake-two", "calls"):
                    if os.path.exists(os.path.join(self.dir, rel)):
                        os.remove(os.path.join(self.dir, rel))
                first, second = self.start(), self.start(python=python)
                outs = [p.communicate(timeout=60) + (p.returncode,) for p in (first, second)]
                self.assertEqual([code for _, _, code in outs], [0, 0], outs)
                self.assertEqual([out for out, _, _ in outs], ["", ""])
                said = sorted(err for _, err, _ in outs)
                self.assertEqual(said, ["", "velim: installing Debian packages: velim-fake-one velim-fake-two\n"])
                calls = self.calls()
                self.assert_apt_runs_one_at_a_time(calls)
                self.assertEqual([what for _, what, _ in calls], ["start", "end", "start", "end"], calls)
                self.assertIn("update", calls[0][2])
                self.assertTrue(calls[2][2].endswith("install -y -qq --no-install-recommends "
                                                     "velim-fake-one velim-fake-two"), calls[2][2])

    def test_an_outside_apt_run_holding_its_lock_is_waited_for(self):
        with open(os.path.join(self.dir, "apt.lock"), "a") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            install = self.start()
            time.sleep(1.5)
            fcntl.flock(held, fcntl.LOCK_UN)
            _, err = install.communicate(timeout=60)
        self.assertEqual(install.returncode, 0, err)
        self.assertNotIn("Could not get lock", err)
        whats = [what for _, what, _ in self.calls()]
        self.assertIn("refused", whats)
        self.assertEqual([w for w in whats if w != "refused"], ["start", "end", "start", "end"])
        self.assertTrue(os.path.exists(os.path.join(self.dir, "bin", "velim-fake-two")))

    def test_the_python_side_holds_the_same_lock_for_installs_of_its_own(self):
        # What ./velim view does around npm ci: an apt install waits for it.
        holder = subprocess.Popen(
            [PYTHON, "-c", "import sys, time; sys.path.insert(0, sys.argv[1]); from velim_cli import packages\n"
                           "with packages.install_lock():\n    print('held', flush=True)\n    time.sleep(1.5)\n"
                           "    print(time.time(), flush=True)", os.path.join(SOURCE, "tools")],
            stdout=subprocess.PIPE, text=True, env=self.env)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), "held\n")
        install = self.start()
        _, err = install.communicate(timeout=60)
        released = float(holder.stdout.readline())
        holder.wait(timeout=60)
        self.assertEqual(install.returncode, 0, err)
        self.assertGreaterEqual(os.stat(os.path.join(self.dir, "calls")).st_ctime, released - 0.05)
        self.assertEqual([what for _, what, _ in self.calls()], ["start", "end", "start", "end"])

    def test_what_each_outcome_prints(self):
        cases = [
            # (group, environment, exit code, stderr must contain, apt runs)
            ("present", {}, 0, None, 0),
            ("fake", {"FAKE_APT_FAIL": "velim-fake-one"},
             1, ["E: Unable to locate package velim-fake-one",
                 "velim: installing velim-fake-one velim-fake-two failed"],
             1),
            ("fake", {"VELIM_VERBOSE": "1"}, 0, ["velim: installing Debian packages:", "Setting up fake packages"], 2),
            ("no-such-group", {}, 2, ["unknown package group 'no-such-group'"], 0),
        ]
        for group, env, code, said, runs in cases:
            with self.subTest(group=group, env=env):
                if os.path.exists(os.path.join(self.dir, "calls")):
                    os.remove(os.path.join(self.dir, "calls"))
                done = self.start(group, **env)
                out, err = done.communicate(timeout=60)
                self.assertEqual(done.returncode, code, err)
                self.assertEqual(out, "")
                if said is None:
                    self.assertEqual(err, "")
                for text in said or ():
                    self.assertEqual(err.count(text), 1, err)
                self.assertEqual(sum(what == "start" for _, what, _ in self.calls()), runs)

    def test_without_root_it_says_what_to_run_and_installs_nothing(self):
        self.write("bin/id", "#!/bin/sh\necho 1000\n", executable=True)
        done = self.start()
        out, err = done.communicate(timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(err, "velim: missing Debian packages: velim-fake-one velim-fake-two\n"
                              "velim: run: sudo apt-get install -y velim-fake-one velim-fake-two\n")
        self.assertEqual(self.calls(), [])


class Declared(unittest.TestCase):
    """Every test that needs a package group says so, so that ./velim test installs it before tests start."""

    @classmethod
    def setUpClass(cls):
        listed = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"], capture_output=True,
                                text=True, check=True)
        cls.tests = {}
        for test in json.loads(listed.stdout)["tests"]:
            props = {p["name"]: p["value"] for p in test.get("properties", [])}
            cls.tests[test["name"]] = (test.get("command", []), props)
        cls.groups = {}
        for name in os.listdir(GROUPS):
            if name.endswith(".txt"):
                with open(os.path.join(GROUPS, name), encoding="utf-8") as f:
                    checks = [line.split()[0] for line in f if line.split() and not line.startswith("#")]
                cls.groups[name[:-4]] = {os.path.basename(check) for check in checks}

    def needs(self, props):
        return {label[len("needs:"):] for label in props.get("LABELS", []) if label.startswith("needs:")}

    def test_each_test_declares_the_groups_of_what_it_runs_and_of_its_fixtures(self):
        setups = {}
        for name, (_, props) in self.tests.items():
            for fixture in props.get("FIXTURES_SETUP", []):
                setups[fixture] = name
        installers = 0
        for name, (command, props) in self.tests.items():
            with self.subTest(test=name):
                needs = self.needs(props)
                self.assertEqual(sorted(needs - set(self.groups)), [], "labels name groups that do not exist")
                program = os.path.basename(command[0]) if command else ""
                # A program that several groups install is there when any one of them is.
                providers = {group for group, checks in self.groups.items() if program in checks}
                if providers:
                    self.assertTrue(providers & needs, f"{name} runs {program} of the groups {sorted(providers)}")
                text = " ".join(command)
                for group in self.groups:
                    if f"ensure('{group}')" in text:
                        installers += 1
                        self.assertIn(group, needs, f"{name} installs the group {group}")
                for fixture in props.get("FIXTURES_REQUIRED", []):
                    setup = setups.get(fixture)
                    if setup:
                        self.assertLessEqual(self.needs(self.tests[setup][1]), needs,
                                             f"{name} needs what its fixture {setup} installs")
        self.assertGreater(installers, 0, "no test installs a group: the check looks for the wrong text")

    def test_the_test_command_collects_the_declared_groups_of_its_selection(self):
        sys.path.insert(0, os.path.join(SOURCE, "tools"))
        from velim_cli import test as test_command
        base = ["ctest", "--test-dir", BUILD]
        self.assertEqual(test_command.needed_groups(base + ["-R", "^viewer_browser$"]), ["browser", "viewer"])
        self.assertEqual(test_command.needed_groups(base + ["-R", "^tournament_plan$"]), ["tournament"])
        self.assertEqual(test_command.needed_groups(base + ["-R", "^bots$"]), ["typecheck"])
        self.assertEqual(test_command.needed_groups(base + ["-R", "^tools$"]), ["typecheck", "viewer"])
        everything = set(test_command.needed_groups(base))
        self.assertEqual(everything, set().union(*(self.needs(p) for _, p in self.tests.values())))


if __name__ == "__main__":
    unittest.main()
