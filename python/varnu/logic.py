"""The document facade's module; it also offers the match result record under its old home."""

from varnu.types.match import MatchResult

__all__ = ["MatchResult"]
