"""The server binary as a process: exit status, what goes to stdout and stderr."""
import os
import subprocess
import unittest

SERVER = os.environ["NOLT_SERVER_BIN"]


def run_server(extra_env):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    env.update(extra_env)
    return subprocess.run([os.fsencode(SERVER)], env={os.fsencode(k): os.fsencode(v) if isinstance(v, str) else v
                                          for k, v in env.items()},
                          capture_output=True, timeout=30)


class LegacyGuard(unittest.TestCase):
    CASES = [
        ({"CDN_ROOT": ""}, "CDN_ROOT is no longer supported; use NOLT_CDN_ROOT"),
        ({"VADR2_SERVER_MODE": "hosted", "VADR2_PROMETHEUS_URL": "x"},
         "VADR2_SERVER_MODE is no longer supported; use NOLT_SERVER_MODE"),
        ({"VADR2_IMPORT_ENABLED": b"\xff"},
         "VADR2_IMPORT_ENABLED is no longer supported; use NOLT_IMPORT_ENABLED"),
        ({"NOLT_RUN_REAPER_INTERVAL_SECONDS": "60", "NOLT_LOG": "trace"},
         "NOLT_RUN_REAPER_INTERVAL_SECONDS is not supported; remove it "
         "(the production cadence is fixed at one hour)"),
    ]

    def test_legacy_variables_stop_before_any_log_line(self):
        for env, message in self.CASES:
            with self.subTest(env=env):
                p = run_server(env)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.stderr.decode(), f"Error: {message}\n")


if __name__ == "__main__":
    unittest.main()
