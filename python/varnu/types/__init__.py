"""The content model of inline markup and the shared type namespaces."""
