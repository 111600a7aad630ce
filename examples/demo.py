"""A walk through what varnu does, on the files bundled beside this script.

Each capability adds one step here as it lands.
"""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import varnu  # noqa: E402


def step(title):
    print()
    print(f"== {title}")


def main():
    step("The package")
    print(f"varnu {varnu.__version__}")
    print("public names:", ", ".join(dir(varnu)))
    from varnu import _interchange_native, _native

    print(f"native engines {_native.__version__}; interchange backend: "
          f"{_interchange_native.backend_version()}")
    print("bundled examples:", ", ".join(sorted(p.name for p in HERE.iterdir()
                                                if p.is_file() and p.suffix != ".py")))


if __name__ == "__main__":
    main()
