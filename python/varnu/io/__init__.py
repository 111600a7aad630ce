"""File input and output: atomic outputs, file names, native JSON documents."""
