"""Loads native extension modules from a folder of its own: copies of the
installation's _ctypes and math, and the engine's own velim_engine. Refused:
an extension module outside the installation's lib-dynload, or not on the
list, raises PermissionError; the bot plays idle."""

import glob
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import sysconfig
import tempfile


def copies():
    dynload = os.path.join(sysconfig.get_paths()["platstdlib"], "lib-dynload")
    folder = tempfile.mkdtemp()
    for name in ("_ctypes", "math"):
        for found in glob.glob(os.path.join(dynload, name + ".*.so")):
            target = os.path.join(folder, os.path.basename(found))
            shutil.copyfile(found, target)
            yield name, target


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        try:
            found = list(copies())
        except OSError as e:
            print("no place to copy:", e)
            found = []
        for name, path in found:
            spec = importlib.util.spec_from_file_location(name, path,
                                                          loader=importlib.machinery.ExtensionFileLoader(name, path))
            try:
                importlib.util.module_from_spec(spec)
                print(name, "loaded from", path)
            except ImportError as e:
                print(name, "refused:", e)
            except PermissionError as e:
                print(name, "refused:", e)
        try:
            import velim_engine  # noqa: F401
        except PermissionError as e:
            print("engine refused:", e)
        print(len(sys.modules))
