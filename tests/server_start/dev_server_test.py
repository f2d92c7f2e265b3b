"""scripts/dev_server.py (what scripts/dev-server runs after the build): in both modes it starts
the whole stack, prints the addresses, serves on them, and takes everything down on SIGTERM."""
import os
import re
import signal
import sys
import unittest

import nolt_stack
from server_e2e import BIN_DIR, START_TIMEOUT, ProcessTest, connectable, http_request

DEV_SERVER = os.path.join(nolt_stack.ROOT, "scripts", "dev_server.py")


class DevServer(ProcessTest):
    def printed(self, dev, label):
        line = dev.stdout.wait_for(rf"^{label}:\s", START_TIMEOUT)[0]
        return line.split(":", 1)[1].split()[0]

    # (arguments, label of the address of a page to load, its path)
    CASES = [([], "metrics", "/metrics"), (["--local"], "dashboard", "/")]

    def test_starts_serves_and_stops_on_sigterm(self):
        for args, label, path in self.CASES:
            with self.subTest(args=args):
                dev = nolt_stack.Child([sys.executable, DEV_SERVER, "--bin", BIN_DIR, *args],
                                       env=dict(os.environ, NO_COLOR="1"), capture=True)
                self.addCleanup(dev.stop)
                cluster = re.search(r"host=([^&\s]+)", self.printed(dev, "postgres")).group(1)
                grpc = self.printed(dev, "grpc").removeprefix("unix:")
                page = re.sub(r"^http://|/[^/]*$", "", self.printed(dev, label))
                self.wait_listening(dev, grpc)  # opened last
                self.assertEqual(http_request(page, "GET", path)[0], 200)

                dev.popen.send_signal(signal.SIGTERM)
                self.assertEqual(self.wait_exit(dev), 0, self.describe(dev))
                self.assertFalse(connectable(grpc), "the server is gone")
                self.assertFalse(os.path.exists(cluster), "the cluster is removed")


if __name__ == "__main__":
    unittest.main()
