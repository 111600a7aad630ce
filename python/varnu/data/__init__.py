"""The document model modules."""
