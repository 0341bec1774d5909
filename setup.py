"""Builds the extension module qel._core with the project's own CMake build for
the interpreter that runs this script, and packages it with python/qel."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version():
    # Written once, in the project() line of CMakeLists.txt.
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(qel VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        laid_out = build / "python"
        subprocess.run(
            [
                "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                f"-DQEL_PYTHON={sys.executable}",
                "-DQEL_PYTHON_EXTRA=",
                f"-DQEL_PYTHON_DIR={laid_out}",
                "-DQEL_BUILD_BENCH=OFF",
                # More CMake options, shell-quoted (the install check builds
                # unoptimised: it proves the packaging, not the speed).
                *shlex.split(os.environ.get("QEL_CMAKE_ARGS", "")),
            ],
            check=True,
        )
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(build), "--target", "qel_python", "-j", jobs], check=True)
        target = Path(self.get_ext_fullpath(ext.name))
        built = laid_out / "qel" / target.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=version(),
    packages=["qel"],
    package_dir={"": "python"},
    ext_modules=[Extension("qel._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Kept apart from the CMake build directories of scripts/build.
    options={"build": {"build_base": "build-pip"}},
)
