"""nolt-server in local mode as a process, started the way the local supervisor starts it."""
import os
import unittest

import nolt_stack
from server_e2e import ServerTest, address, listening_socket


class LocalStart(ServerTest):
    def test_equal_tokens_stop_before_clickhouse_is_contacted(self):
        local = nolt_stack.LocalSecrets(os.path.join(self.workdir, "secrets"), same_tokens=True)
        clickhouse = listening_socket()
        self.addCleanup(clickhouse.close)
        server, _ = self.start_local(local, address(clickhouse).rsplit(":", 1)[1])
        self.assertEqual(self.wait_exit(server), 1, self.describe(server))
        self.assertEqual(server.stderr.text(),
                         "Error: local lifecycle credential must be distinct from the client "
                         "credential\n")
        # A connection the server made would wait in the backlog.
        clickhouse.setblocking(False)
        with self.assertRaises(BlockingIOError):
            clickhouse.accept()


if __name__ == "__main__":
    unittest.main()
