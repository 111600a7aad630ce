"""The Office worker runtime: the protocol version this client speaks."""

__all__ = ["PROTOCOL_MAJOR", "PROTOCOL_MINOR"]

PROTOCOL_MAJOR = 1
PROTOCOL_MINOR = 0
