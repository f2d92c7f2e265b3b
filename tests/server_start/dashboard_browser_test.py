"""The dashboard of a real nolt-server in local mode, in headless Chromium: browser_check.mjs loads
the page from the inherited dashboard listener, opens the websocket channel, and the ListProjects
call the page makes over it must be answered (with any status until ListProjects is built;
nolt-frontend/tests/dashboard_browser_test.cpp checks the list and the pushes against the
dashboard router in-process).

Environment (set by CMakeLists.txt): NOLT_NODE, NOLT_FRONTEND_NODE_MODULES (with playwright-core)
and NOLT_BROWSER_CHECK, besides what server_e2e reads."""
import os
import subprocess
import unittest

from server_e2e import ServerTest


class DashboardInBrowser(ServerTest):
    def test_page_and_websocket_channel(self):
        server, env, _ = self.serving_locally()
        check = subprocess.run(
            [os.environ["NOLT_NODE"], os.environ["NOLT_BROWSER_CHECK"],
             f"http://{env['DASHBOARD_LISTEN_ADDR']}/projects/alpha", "--projects-status", "any"],
            env=dict(os.environ, NOLT_NODE_MODULES=os.environ["NOLT_FRONTEND_NODE_MODULES"]),
            capture_output=True, text=True, timeout=300)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr + self.describe(server))


if __name__ == "__main__":
    unittest.main()
