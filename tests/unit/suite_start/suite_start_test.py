#!/usr/bin/env python3
"""A suite whose shared program does not start fails, and a skip without a
reason fails the run.

GoogleTest reports every test of a suite whose SetUpTestSuite recorded a
failure as skipped, which ctest counts as a pass. The end-to-end suites keep
what their start reported and fail each test with it (tests/support/
suite_start.hpp); scripts/skipped fails on a skip that gives no reason.

Usage: suite_start_test.py <scripts/skipped> <test program> <suite> [<test program> <suite> ...]
Each suite named is run with a vrk-api that never starts.
"""

import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SKIPPED_SCRIPT = Path(sys.argv[1])
SUITES = list(zip(sys.argv[2::2], sys.argv[3::2]))
del sys.argv[1:]


def run_suite(program, suite, api_program):
    env = dict(os.environ, VRK_TEST_API_PROGRAM=str(api_program))
    done = subprocess.run([program, f"--gtest_filter={suite}.*"], env=env, capture_output=True, text=True,
                          errors="replace", timeout=600)
    return done.returncode, done.stdout + done.stderr


class FailedSharedStart(unittest.TestCase):
    def test_every_test_of_the_suite_fails_with_the_programs_last_lines(self):
        self.assertTrue(SUITES, "no suite given")
        with tempfile.TemporaryDirectory() as folder:
            # A program that writes 100 numbered lines and ends.
            program = Path(folder) / "ends-at-once"
            program.write_text("#!/bin/sh\nfor i in $(seq 1 100); do echo \"start line $i\"; done\nexit 3\n")
            program.chmod(0o755)
            for test_program, suite in SUITES:
                with self.subTest(suite=suite):
                    code, out = run_suite(test_program, suite, program)
                    ran = re.findall(r"^\[ RUN      \] (\S+)$", out, re.M)
                    failed = re.findall(r"^\[  FAILED  \] (\S+) \(\d+ ms\)$", out, re.M)
                    self.assertNotEqual(code, 0, out)
                    self.assertNotIn("[  SKIPPED ]", out)
                    self.assertGreater(len(ran), 0, out)
                    self.assertEqual(failed, ran, out)
                    self.assertEqual(out.count("vrk-api did not start; its last lines:"), len(ran), out)
                    # The last lines, not the first ones.
                    self.assertEqual(out.count("start line 100\n"), len(ran), out)
                    self.assertNotIn("start line 1\n", out)

    def test_a_program_that_cannot_run_fails_the_same_way(self):
        test_program, suite = SUITES[0]
        code, out = run_suite(test_program, suite, "/bin/false")
        self.assertNotEqual(code, 0, out)
        self.assertNotIn("[  SKIPPED ]", out)
        self.assertIn("(it wrote nothing)", out)


def block(number, name, output):
    """One test's block of ctest's LastTest.log."""
    return (f"{number}/9 Testing: {name}\n{number}/9 Test: {name}\nCommand: \"prog\" \"--gtest_filter={name}\"\n"
            f"Directory: /b\n\"{name}\" start time: Dec 28 23:34 UTC\nOutput:\n" + "-" * 58 + "\n" +
            textwrap.dedent(output) + "<end of output>\nTest time =   0.01 sec\n" + "-" * 58 + "\n")


WITH_REASON = block(1, "Root.Mounts", """\
    [ RUN      ] Root.Mounts
    ../tests/e2e/a_test.cpp:12: Skipped
    needs root
      to mount

    [  SKIPPED ] Root.Mounts (0 ms)
    """)
PASSED = block(2, "Fine.Works", """\
    [ RUN      ] Fine.Works
    [       OK ] Fine.Works (1 ms)
    """)
# GoogleTest's skip of a suite whose set-up failed: no "Skipped" line at all.
SUITE_SET_UP_FAILED = block(3, "Broken.First", """\
    ../tests/support/api_with_simulator.cpp:247: Failure
    Failed
    vrk-api did not start
    [ RUN      ] Broken.First
    [  SKIPPED ] Broken.First (0 ms)
    """)
# GTEST_SKIP() with nothing after it.
SAYS_NOTHING = block(4, "Quiet.Skip", """\
    [ RUN      ] Quiet.Skip
    ../tests/e2e/b_test.cpp:3: Skipped

    [  SKIPPED ] Quiet.Skip (0 ms)
    """)


class Skipped(unittest.TestCase):
    def run_on(self, *blocks):
        with tempfile.TemporaryDirectory() as folder:
            log = Path(folder) / "LastTest.log"
            log.write_text("Start testing: Dec 28 23:34 UTC\n" + "-" * 58 + "\n" + "".join(blocks))
            done = subprocess.run([sys.executable, str(SKIPPED_SCRIPT), str(log)], capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_a_skip_with_its_reason_is_listed_and_passes(self):
        code, out = self.run_on(WITH_REASON, PASSED)
        self.assertEqual(code, 0, out)
        self.assertIn("Root.Mounts: needs root to mount", out)
        self.assertNotIn("Fine.Works", out)

    def test_a_skip_without_a_reason_fails(self):
        for unexplained, name in ((SUITE_SET_UP_FAILED, "Broken.First"), (SAYS_NOTHING, "Quiet.Skip")):
            with self.subTest(name=name):
                code, out = self.run_on(WITH_REASON, unexplained, PASSED)
                self.assertEqual(code, 1, out)
                self.assertIn("1 tests skipped without a reason", out)
                self.assertIn(f"  {name}\n", out)
                self.assertIn("Root.Mounts: needs root to mount", out)

    def test_no_skip_passes_quietly(self):
        self.assertEqual(self.run_on(PASSED), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
