"""Builds the Python module zorv with the project's own CMake build (the
target _zorv, the package python/zorv over the extension linked with the
static libzorv), so that pip and a wheel get what "make" builds. No network
is used: the build needs cmake, a C++20 compiler, pybind11 and the
development files of the Python that runs this script."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(zorv VERSION (\d+\.\d+\.\d+)", text).group(1)


class CMakeExtension(Extension):
    """An extension that CMake builds."""

    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project's build for the running interpreter, builds
    the extension's target and copies the module where setuptools wants it."""

    def build_extension(self, ext: Extension) -> None:
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                     "-DZORV_TESTS=OFF", "-DZORV_PYTHON=ON", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 2, 6)))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_zorv", "-j", jobs], check=True)
        (built,) = (build_dir / "python" / "zorv").glob("_zorv*.so")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    packages=["zorv"],
    package_dir={"": "python"},
    package_data={"zorv": ["py.typed", "*.pyi"]},
    ext_modules=[CMakeExtension("zorv._zorv")],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' own files outside the tree of "make" (build/).
    options={"build": {"build_base": "build-python"}, "egg_info": {"egg_base": "build-python"}},
)
