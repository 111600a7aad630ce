"""File input: the whole-document readers of the native JSON document."""

from varnu.io.json import load_varnu_json, load_varnu_json_bytes

__all__ = ["load_varnu_json", "load_varnu_json_bytes"]
