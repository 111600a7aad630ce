"""Holding back the forms of a gettext plural group until the group is complete.

The readers that carry plural forms as separate units (TMX, XLIFF) link a group's later forms to
its first one, which a later form may complete. So that no unit leaves the reader while a later
form can still change it, the items of the open groups are held until an item that continues
none of them arrives, or the records end.

The reader's ``plural_groups`` (a PluralGroups, which every road reading its units asks) states,
after each record is converted, where the item leaves the groups (``state()``: no group open, a
group begun, an open group continued, or continued with a plural text that the first form of
the group ``completion_group`` counts is to take through ``take_completion()``). Several groups
stay open while their forms interleave, up to the reader's bound.
"""

from varnu._interchange_native import complete_plural_root

__all__ = ["hold_plural_groups"]

# PluralGroups.state(): where the last item leaves the groups.
_NO_GROUP, _GROUP_BEGUN, _GROUP_CONTINUED, _FIRST_FORM_COMPLETED = 0, 1, 2, 3


def hold_plural_groups(records, convert, reader):
    """The items ``convert`` makes of ``records``, in order, each plural group leaving whole; the
    groups whose forms interleave leave together (as many as the reader keeps open at once)."""
    groups = reader.plural_groups
    state = groups.state
    take_completion = groups.take_completion
    held = []
    # Where in ``held`` the first form of each open group stands, in the order they began.
    first_forms = []
    for record in records:
        item = convert(record)
        # A unit that is no plural form has ended any group: no need to ask.
        step = _NO_GROUP if item[1].plural is None else state()
        if step == _NO_GROUP:
            if held:
                yield from held
                held = []
                first_forms = []
            yield item
        elif step == _GROUP_BEGUN:
            if held and groups.restarted:
                yield from held
                held = []
                first_forms = []
            first_forms.append(len(held))
            held.append(item)
        else:
            if step == _FIRST_FORM_COMPLETED:
                complete_plural_root(held[first_forms[groups.completion_group]][1], take_completion())
            held.append(item)
    yield from held
