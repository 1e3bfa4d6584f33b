#!/usr/bin/env python3
"""Runs a command on a virtual X display of its own, the way CTest runs the C++ window tests.

    on_display.py COMMAND [ARG...]

The exit status is the command's (128 + N when signal N ended it). The display is an Xvfb that
picks a free display number itself (x_display.py), not `xvfb-run -a`, which takes the first
number without a lock file in /tmp: two runs started side by side (ctest -j) could take the same
one, and one of them then failed with "cannot open the display". The command runs in a process
group of its own, ended as a whole when the command has ended, so no webview helper process
outlives the test.
"""

import os
import sys

import process_group
import x_display


def main(argv):
    if len(argv) < 2:
        print("usage: on_display.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    display = x_display.Display()
    try:
        command = process_group.start(argv[1:], env=display.env(os.environ))
        try:
            status = command.wait()
        finally:
            process_group.end(command)
    finally:
        display.end()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
