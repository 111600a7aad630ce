"""The package logger and shared infrastructure."""
