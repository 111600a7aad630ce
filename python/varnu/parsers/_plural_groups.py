"""Holding back the forms of a gettext plural group until the group is complete.

The readers that carry plural forms as separate units (TMX, XLIFF) link a group's later forms to
its first one, completing the first form's data in place. So that no unit leaves the reader
while a later form can still change it, the items of an open group are held until an item that
does not continue it arrives, or the records end.

The reader states, after converting each record, `_open_plural_root` (the root of the group
being read, or None when the item is no plural form) and `_plural_group_opened` (whether the
item began a new group).
"""

__all__ = ["hold_plural_groups"]


def hold_plural_groups(records, convert, reader):
    """The items ``convert`` makes of ``records``, in order, each plural group leaving whole."""
    held = []
    for record in records:
        item = convert(record)
        if reader._open_plural_root is None:
            if held:
                yield from held
                held = []
            yield item
        elif reader._plural_group_opened:
            if held:
                yield from held
            held = [item]
        else:
            held.append(item)
    yield from held
