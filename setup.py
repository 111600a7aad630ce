"""Builds the C++ extension modules with CMake and places them in the wheel."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def run(self):
        build_dir = ROOT / "build" / "pip"
        staging = build_dir / "modules"
        runtime = build_dir / "runtime"
        staging.mkdir(parents=True, exist_ok=True)
        subprocess.check_call(
            [
                "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DVARNU_BUILD_TESTS=OFF",
                f"-DPython_EXECUTABLE={sys.executable}",
                f"-DVARNU_MODULE_OUTPUT_DIR={staging}",
                f"-DVARNU_RUNTIME_DIR={runtime}",
            ]
        )
        subprocess.check_call(
            ["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2)]
        )
        for ext in self.extensions:
            leaf = ext.name.rsplit(".", 1)[-1]
            built = sorted(staging.glob(leaf + ".*.so")) or sorted(staging.glob(leaf + ".so"))
            if not built:
                raise RuntimeError(f"CMake did not produce {ext.name}")
            target = Path(self.get_ext_fullpath(ext.name))
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(built[-1], target)
        # The worker and its description, written beside the staged modules after its link.
        placed = Path(self.build_lib) / "varnu_office_runtime"
        (placed / "bin").mkdir(parents=True, exist_ok=True)
        shutil.copy2(runtime / "bin" / "varnu-office", placed / "bin" / "varnu-office")
        shutil.copyfile(runtime / "runtime.json", placed / "runtime.json")


setup(
    ext_modules=[CMakeExtension("varnu._native"), CMakeExtension("varnu._interchange_native")],
    cmdclass={"build_ext": CMakeBuild},
)
