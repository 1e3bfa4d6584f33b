#!/usr/bin/env python3
"""The install: `cmake --install` of the build into a temporary prefix lays the launcher out as a
desktop application (cmake/Install.cmake): the executable in its application folder with its
command in bin/, a desktop entry that desktop-file-validate accepts, the icons in the hicolor
theme decoding at their sizes; and the installed launcher, started by its command in test mode in
a virtual X display, imports the seed content placed in the folder "content" beside its
executable, as the README says.

Usage: install_test.py <build folder> <cmake> <desktop-file-validate> <vo_release> <vo_image_info>
                       <demo game folder> <bundle identifier>
Every folder is a fresh temporary one; every process group started here is ended on every path."""

import os
import subprocess
import sys
import tempfile
import unittest

import x_display  # noqa: E402
from launcher_window_test import launcher_env, wait_for  # noqa: E402

BUILD = CMAKE = VALIDATE = RELEASE = IMAGE_INFO = DEMO_GAME = BUNDLE_ID = None


def desktop_entry(path):
    """The keys of the [Desktop Entry] group."""
    keys = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert lines[0] == "[Desktop Entry]", lines
    for line in lines[1:]:
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            keys[key] = value
    return keys


class InstallTest(unittest.TestCase):
    def test_the_install_is_a_desktop_application_that_finds_its_seed_content(self):
        with tempfile.TemporaryDirectory() as tmp:
            prefix = os.path.join(tmp, "prefix")
            subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL, timeout=120)
            app_dir = os.path.join(prefix, "lib", "velmo-launcher")
            exe = os.path.join(app_dir, "velmo-launcher")
            command = os.path.join(prefix, "bin", "velmo-launcher")
            self.assertTrue(os.access(exe, os.X_OK))
            self.assertEqual(os.readlink(command), "../lib/velmo-launcher/velmo-launcher")

            entry = os.path.join(prefix, "share", "applications", BUNDLE_ID + ".desktop")
            checked = subprocess.run([VALIDATE, entry], capture_output=True, text=True,
                                     timeout=60)
            self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
            keys = desktop_entry(entry)
            self.assertEqual(keys["Type"], "Application")
            self.assertEqual(keys["Name"], "Velmo Online")
            self.assertEqual(keys["Exec"], '"%s"' % command)
            self.assertEqual(keys["Icon"], BUNDLE_ID)
            self.assertIn("Game", keys["Categories"].split(";"))
            self.assertEqual(keys["X-GNOME-SingleWindow"], "true")

            icons = {size: os.path.join(prefix, "share", "icons", "hicolor",
                                        "%dx%d" % (size, size), "apps", BUNDLE_ID + ".png")
                     for size in (32, 128, 256)}
            decoded = subprocess.run([IMAGE_INFO, *icons.values()], capture_output=True,
                                     text=True, timeout=60)
            self.assertEqual(decoded.returncode, 0, decoded.stdout)
            self.assertEqual(decoded.stdout.splitlines(),
                             ["%s: png %dx%d alpha" % (icons[s], s, s) for s in (32, 128, 256)])

            # The seed content where the README says: "content" beside the executable.
            seed = os.path.join(app_dir, "content")
            subprocess.run([RELEASE, DEMO_GAME, seed, "--build", "seed7", "--seq", "3"],
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            log = os.path.join(home, "test.log")
            install = os.path.join(home, "games")
            env = launcher_env(home, VO_TEST="", VO_TEST_LOG=log, VO_INSTALL_DIR=install)
            del env["VO_CONTENT_DIR"]  # the launcher looks in its own places
            with x_display.group([command], env, cwd=home, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL):
                text, started = wait_for(log, r"^launcher 0\.2\.0 start \(pid (\d+)\)$", 60)
                self.assertIsNotNone(started, text)
                # The executable that runs (and that the self-updater replaces) is the
                # installed file in its folder, reached through the command's link.
                self.assertEqual(os.readlink("/proc/%s/exe" % started.group(1)), exe)
                # Offline (the patch base is a closed port): the seed content alone.
                text, ready = wait_for(log, r"^patch: ready build seed7 seq 3 .*\"offline\":true",
                                       60)
            self.assertIsNotNone(ready, text)
            with open(os.path.join(seed, "packs", "base.vop"), "rb") as f:
                seed_pack = f.read()
            with open(os.path.join(install, "packs", "base.vop"), "rb") as f:
                self.assertEqual(f.read(), seed_pack)


if __name__ == "__main__":
    BUILD, CMAKE, VALIDATE, RELEASE, IMAGE_INFO, DEMO_GAME, BUNDLE_ID = sys.argv[1:8]
    del sys.argv[1:8]
    unittest.main()
