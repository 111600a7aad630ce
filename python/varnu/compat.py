"""Compatibility bases shared by every vocabulary of the package."""

import enum


class StrEnum(str, enum.Enum):
    """A string-valued enumeration whose text form is its value."""

    def __str__(self):
        value = self._value_
        if not isinstance(value, str):
            raise TypeError(f"str object expected; got {type(value).__name__}")
        return value

    # The host's enumeration formatting changed between releases; pin it to the value.
    def __format__(self, format_spec):
        return format(str(self), format_spec)
