"""The exporters: one module per written format."""
