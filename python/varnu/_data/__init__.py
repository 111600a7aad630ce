"""Locale tables (plural rules)."""
