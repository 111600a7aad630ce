"""Licence texts of what the worker executable links; defines nothing."""
