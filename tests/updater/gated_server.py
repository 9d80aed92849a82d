#!/usr/bin/env python3
"""Serves the files of a directory on a loopback port; a request for a
package (a name ending in ".gz") is answered only once the file "open"
exists in that directory, so a test can hold an update at its download.

  gated_server.py DIR

Prints the port on one line, then serves until it is killed.
"""
import functools
import http.server
import os
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith(".gz"):
            while not os.path.exists(os.path.join(self.directory, "open")):
                time.sleep(0.02)
        super().do_GET()

    def log_message(self, *args):
        pass


def main():
    root = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
