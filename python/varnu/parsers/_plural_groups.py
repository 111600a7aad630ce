"""Holding back the forms of a gettext plural group until the group is complete.

The readers that carry plural forms as separate units (TMX, XLIFF) link a group's later forms to
its first one, which a later form may complete. So that no unit leaves the reader while a later
form can still change it, the items of an open group are held until an item that does not
continue it arrives, or the records end.

The reader's ``plural_groups`` (a PluralGroups, which every road reading its units asks) states,
after each record is converted, ``open_root`` (the root of the group being read, or None when
the item is no plural form), ``opened`` (whether the item began a new group) and, through
``take_completion()``, the plural text the held first form is to take.
"""

from varnu._interchange_native import complete_plural_root

__all__ = ["hold_plural_groups"]


def hold_plural_groups(records, convert, reader):
    """The items ``convert`` makes of ``records``, in order, each plural group leaving whole."""
    groups = reader.plural_groups
    held = []
    for record in records:
        item = convert(record)
        variant = groups.take_completion()
        if variant is not None and held:
            complete_plural_root(held[0][1], variant)
        if groups.open_root is None:
            if held:
                yield from held
                held = []
            yield item
        elif groups.opened:
            if held:
                yield from held
            held = [item]
        else:
            held.append(item)
    yield from held
