"""The format readers, their extraction framework and the native interchange bridge."""
