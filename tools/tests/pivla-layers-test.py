#!/usr/bin/env python3
"""The layer check (tools/pivla-layers.py) on a small runner tree that breaks its layers."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "pivla-layers.py")
FIXTURE = os.path.join(HERE, "pivla-layers-fixture")
CORE_UP = "pivla/control/Pipe.cpp -> pivla/session/Session.h"
LIBRARY_UP = "pivla/window/Window.cpp -> pivla/control/Pipe.h"


def check(root, *allowed):
    args = [sys.executable, CHECK, root]
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("# known\n" + "".join(line + "\n" for line in allowed))
    try:
        if allowed:
            args[2:2] = ["--allow", f.name]
        run = subprocess.run(args, capture_output=True, text=True, check=False)
    finally:
        os.unlink(f.name)
    return run.returncode, run.stdout


class PivlaLayersTest(unittest.TestCase):
    def test_an_include_up_a_library_or_up_the_core_fails_and_is_named(self):
        code, out = check(FIXTURE)
        self.assertEqual(code, 1, out)
        self.assertIn("up: pivla_core pivla/control/ -> pivla/session/\n  " + CORE_UP + "\n", out)
        self.assertIn("up: pivla_window -> pivla_core\n  " + LIBRARY_UP + "\n", out)
        # Down the core (session to control, boot file to both) is in order.
        self.assertIn(": 2 problems", out)

    def test_known_breaks_are_shown_and_pass(self):
        code, out = check(FIXTURE, CORE_UP, LIBRARY_UP)
        self.assertEqual(code, 0, out)
        self.assertIn("  " + CORE_UP + " (allowed)", out)
        self.assertIn("(2 allowed)", out)

    def test_a_known_break_that_is_gone_fails(self):
        code, out = check(FIXTURE, CORE_UP, LIBRARY_UP, "pivla/Boot.cpp -> pivla/window/Window.h")
        self.assertEqual(code, 1, out)
        self.assertIn("no longer there (take it off the list): pivla/Boot.cpp -> pivla/window/Window.h", out)

    def test_one_known_break_does_not_cover_another(self):
        code, out = check(FIXTURE, LIBRARY_UP)
        self.assertEqual(code, 1, out)
        self.assertIn(": 1 problems", out)

    def test_a_core_folder_outside_the_layers_fails(self):
        with tempfile.TemporaryDirectory() as root:
            tree = os.path.join(root, "tree")
            shutil.copytree(FIXTURE, tree)
            os.makedirs(os.path.join(tree, "pivla", "extra"))
            with open(os.path.join(tree, "pivla", "extra", "Extra.cpp"), "w") as f:
                f.write('#include "pivla/control/Pipe.h"\n')
            lists = os.path.join(tree, "pivla", "CMakeLists.txt")
            with open(lists) as f:
                text = f.read()
            with open(lists, "w") as f:
                f.write(text.replace("control/Pipe.cpp)", "control/Pipe.cpp extra/Extra.cpp)"))
            code, out = check(tree, CORE_UP, LIBRARY_UP)
        self.assertEqual(code, 1, out)
        self.assertIn("no layer in pivla_core: pivla/extra/Extra.cpp", out)


if __name__ == "__main__":
    unittest.main()
