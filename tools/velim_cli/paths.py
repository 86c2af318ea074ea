"""Where the front door finds the repository, the build and Python 3.13."""

import os
import sys

ROOT = os.environ.get("VELIM_ROOT") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("VELIM_BUILD_DIR") or os.path.join(ROOT, "build")
ENGINE_ROOT = os.path.join(BUILD_DIR, "engine")
PYTHON = os.environ.get("VELIM_PYTHON_EXECUTABLE") or sys.executable
