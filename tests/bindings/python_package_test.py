"""Installs bindings/python with pip into a fresh virtual environment of
Debian's python3-venv, offline (--no-index: the package's own build backend
needs nothing else), and runs orvmediaupload_package_test.py with it from a
folder outside the source tree.

Environment: ORV_SOURCE_DIR, ORV_BIN_DIR, ORV_LIB_DIR (the built library),
ORV_VENV_PYTHON (the python3 that makes the environment), ORV_WORK_DIR.
"""

import os
import shutil
import subprocess
import sys


def main():
    work = os.environ["ORV_WORK_DIR"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    venv = os.path.join(work, "venv")
    subprocess.run([os.environ["ORV_VENV_PYTHON"], "-m", "venv", venv], check=True)
    python = os.path.join(venv, "bin", "python")
    package = os.path.join(os.environ["ORV_SOURCE_DIR"], "bindings", "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--no-index", "--no-cache-dir", package], check=True,
                   cwd=work)
    test = os.path.join(work, "orvmediaupload_package_test.py")
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "orvmediaupload_package_test.py"), test)
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = os.environ["ORV_LIB_DIR"] + os.pathsep + env.get("LD_LIBRARY_PATH", "")
    env.pop("PYTHONPATH", None)
    return subprocess.run([python, test, "-v"], cwd=work, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
