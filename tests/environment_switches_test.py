#!/usr/bin/env python3
"""The README's "Environment switches" names every environment variable the launcher reads: the
names the launcher's sources read (env_text, test_env, xdg_env, getenv and the options record's
lookup env, each given the name as a literal) are gathered from its folders and each must be a
row of that table; and each row names a variable that the sources do read, so that the table
stays the launcher's own. The environment is read in one place, the options record's reader:
no other source of the launcher calls getenv.

Usage: environment_switches_test.py <source folder>"""

import glob
import os
import re
import sys
import unittest

SOURCE = None
# The launcher's own folders; tests, tools and benchmarks read variables of their own.
FOLDERS = ["app", "base", "shell", "config", "deploy"]
# A read names its variable as a literal, after the lookup (and the test flag) it is given, if any.
READS = re.compile(
    r'\b(?:env_text|test_env|xdg_env|getenv|env)\((?:[\w\s]*,)*\s*"([A-Z][A-Z0-9_]*)"')
# The one reader of the process's environment (base/options.h).
READER = os.path.join("base", "options.cpp")
ANY_READ = re.compile(r"\b(?:secure_getenv|g_getenv|getenv|environ)\b")
# Read by the C++ library for us (std::filesystem::temp_directory_path), by no call of ours.
READ_BY_THE_LIBRARY = {"TMPDIR"}
SECTION = re.compile(r"(?ms)^## Environment switches\n(.*?)(?=^## )")


def sources():
    for folder in FOLDERS:
        for path in glob.glob(os.path.join(SOURCE, folder, "**", "*"), recursive=True):
            name = os.path.basename(path)
            if not name.endswith((".cpp", ".h")) or name.endswith("_test.cpp"):
                continue
            if "/fuzz/" in path or name.endswith("_testing.h"):
                continue
            yield path


def names_read():
    found = {}
    for path in sources():
        with open(path, encoding="utf-8") as f:
            for name in READS.findall(f.read()):
                found.setdefault(name, os.path.relpath(path, SOURCE))
    return found


def names_listed():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        section = SECTION.search(f.read())
    assert section, "the README has no section \"Environment switches\""
    listed = set()
    for row in section.group(1).splitlines():
        if row.startswith("| `"):
            listed.update(re.findall(r"`([A-Z][A-Z0-9_]*)`", row.split("|")[1]))
    return listed


def readers_of_the_environment():
    found = set()
    for path in sources():
        with open(path, encoding="utf-8") as f:
            if ANY_READ.search(f.read()):
                found.add(os.path.relpath(path, SOURCE))
    return found


class EnvironmentSwitchesTest(unittest.TestCase):
    def test_every_variable_read_is_listed_and_every_listed_one_is_read(self):
        read, listed = names_read(), names_listed()
        self.assertIn("VO_TEST", read)  # the sources were found
        self.assertEqual({n: p for n, p in read.items() if n not in listed}, {},
                         "read by the launcher, missing from the README's table")
        self.assertEqual(listed - set(read) - READ_BY_THE_LIBRARY, set(),
                         "in the README's table, read nowhere")

    def test_the_environment_is_read_in_one_place(self):
        self.assertEqual(readers_of_the_environment(), {READER},
                         "the environment read outside the options record's reader")


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
