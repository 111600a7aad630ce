"""Where things are, for tests that start fresh interpreters or read the tree."""

from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON_DIR = ROOT / "python"
