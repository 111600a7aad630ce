"""Readers of every input format and the steps they share."""
