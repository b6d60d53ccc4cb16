"""Builds the riltobcp package's extension with the project's own CMake.

setuptools asks for one extension, riltobcp._riltobcp; build_ext configures
the source tree one folder up (tests, benchmarks and fuzzing off, the Python
package on, for the interpreter that runs this) in setuptools' temporary
folder, builds the one target and puts the module where setuptools packs it.
The version is the CMake project's.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_ROOT = Path(__file__).resolve().parent.parent


def project_version():
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(riltobcp VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(SOURCE_ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DRILTOBCP_BUILD_TESTS=OFF", "-DRILTOBCP_BUILD_BENCH=OFF", "-DRILTOBCP_BUILD_FUZZ=OFF",
            "-DRILTOBCP_BUILD_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "riltobcp_python", "-j", jobs], check=True)
        built = next((build_dir / "python" / "riltobcp").glob("_riltobcp*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("riltobcp._riltobcp", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
