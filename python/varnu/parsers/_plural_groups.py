"""Holding back the forms of a gettext plural group until the group is complete.

The readers that carry plural forms as separate units (TMX, XLIFF) link a group's later forms to
its first one, which a later form may complete. So that no unit leaves the reader while a later
form can still change it, the items of an open group are held until an item that does not
continue it arrives, or the records end.

The reader's ``plural_groups`` (a PluralGroups, which every road reading its units asks) states,
after each record is converted, where the item leaves the groups (``state()``: no group open, a
group begun, the open group continued, or continued with a plural text that the held first form
is to take through ``take_completion()``).
"""

from varnu._interchange_native import complete_plural_root

__all__ = ["hold_plural_groups"]

# PluralGroups.state(): where the last item leaves the groups.
_NO_GROUP, _GROUP_BEGUN, _GROUP_CONTINUED, _FIRST_FORM_COMPLETED = 0, 1, 2, 3


def hold_plural_groups(records, convert, reader):
    """The items ``convert`` makes of ``records``, in order, each plural group leaving whole."""
    state = reader.plural_groups.state
    take_completion = reader.plural_groups.take_completion
    held = []
    for record in records:
        item = convert(record)
        # A unit that is no plural form has ended any group: no need to ask.
        step = _NO_GROUP if item[1].plural is None else state()
        if step == _NO_GROUP:
            if held:
                yield from held
                held = []
            yield item
        elif step == _GROUP_BEGUN:
            if held:
                yield from held
            held = [item]
        else:
            if step == _FIRST_FORM_COMPLETED:
                complete_plural_root(held[0][1], take_completion())
            held.append(item)
    yield from held
