"""The native line-format reader."""
