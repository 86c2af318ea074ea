"""A tournament as a Slurm job array on a single-node cluster started here,
collected into the database, ranked as the same tournament run locally."""

import glob
import json
import os
import tempfile
import unittest

import fixture
import local_slurm



class SlurmTournament(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not fixture.ensure_packages():
            raise unittest.SkipTest("slurm-wlm, munge and bubblewrap are not installed and cannot be installed here")
        cls.cluster = local_slurm.LocalSlurm(cpus=4)
        try:
            cls.cluster.start(timeout=60)
        except local_slurm.ClusterUnavailable as e:
            cls.cluster.remove()
            raise unittest.SkipTest(f"the Slurm daemons cannot start on this machine: {e}")

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        cls.cluster.remove()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velim-slurm-test-")
        self.dir = self.tmp.name
        bots_dir = os.path.join(self.dir, "bots")
        # ace and twin never resign: between them all 1000 rounds are played and
        # the seed decides the final tie-break; low resigns on its first turn.
        self.bots = [fixture.make_bot(bots_dir, n, fixture.resigning_bot(after))
                     for n, after in (("ace", None), ("twin", None), ("low", 0))]
        self.bots.append(fixture.make_bot(bots_dir, "broken", "class Player(:\n"))
        self.map = fixture.make_map(os.path.join(self.dir, "maps"), "flat")

    def tearDown(self):
        self.tmp.cleanup()

    def tournament(self, out, *extra):
        return ["--bots", *self.bots, "--maps", self.map, "--seeds", "1", "2", "--out", out, *extra]

    def test_job_array_gives_the_standings_of_a_local_run(self):
        on_cluster = os.path.join(self.dir, "cluster")
        submitted = fixture.run_cli(self.tournament(on_cluster, "--executor", "slurm", "--wait"),
                                    extra_env=self.cluster.env, timeout=300)
        self.assertEqual(submitted.returncode, 0, submitted.stderr + submitted.stdout)
        self.assertIn("submitted 24 matches as Slurm job array", submitted.stdout)
        self.assertIn("collected 24 new results", submitted.stdout)
        task_logs = glob.glob(os.path.join(on_cluster, "slurm", "*_*.out"))
        self.assertEqual(len(task_logs), 24)

        local = os.path.join(self.dir, "local")
        played = fixture.run_cli(self.tournament(local))
        self.assertEqual(played.returncode, 0, played.stderr)

        def outcome(out):
            rows = fixture.rows(os.path.join(out, "results.db"))
            with open(os.path.join(out, "standings.json")) as f:
                standings = json.load(f)
            return {k: (r["status"], r["winner"], r["turns"]) for k, r in rows.items()}, standings["bots"]

        cluster_rows, cluster_standings = outcome(on_cluster)
        local_rows, local_standings = outcome(local)
        self.assertEqual(len(cluster_rows), 24)
        self.assertEqual(cluster_rows, local_rows)
        self.assertEqual(cluster_standings, local_standings)
        self.assertEqual({e["bot"] for e in cluster_standings[:2]}, {"ace", "twin"})
        self.assertEqual([e["bot"] for e in cluster_standings[2:]], ["low", "broken"])
        self.assertEqual({turns for _, _, turns in cluster_rows.values()} - {None}, {1, 1000})

        # Resubmitting submits nothing: every match is recorded.
        again = fixture.run_cli(self.tournament(on_cluster, "--executor", "slurm"), extra_env=self.cluster.env)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("nothing to submit", again.stdout)


if __name__ == "__main__":
    unittest.main()
