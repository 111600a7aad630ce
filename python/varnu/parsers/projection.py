"""The last step of every reader: placeholder projection and, on request, inline tag rendering.

A reader yields raw units whose inline markup is held in part lists and tag maps. Each unit
passes through here: its placeholders become inline codes (`varnu.placeholders.project_data`),
then, when inline tags are wanted, every text that has tags is rewritten as markup of the
requested tag syntax. Readers hand their own unit generators to `project_items`, so closing the
projection is how a consumer closes a reader's unit source.
"""

from types import GeneratorType
from typing import Protocol, Tuple

from varnu import _placeholder_calls as _engine
from varnu._closing import close_items
from varnu._api import import_module
from varnu._records import PENDING, deepcopy, held_values, record_copier
from varnu._projection_options import check as check_projection
from varnu._typecheck import check_bool, check_exact, type_error
from varnu.data.structure import Data, Tags, TargetData
from varnu.types.content import (
    TagSyntax,
    UnsupportedTagPolicy,
    render_segment,
    segment_from_legacy,
)

__all__ = ["ExtractItem", "project_data", "project_items"]

ExtractItem = Tuple[str, Data]

_ITEM_EXPECTED = "tuple[str, varnu.data.structure.Data]"
# Items are projected in batches that grow from one to this many: the first item is out after
# one is read, and a long run of units costs one native call and one scan without the GIL per
# batch rather than per unit.
_BATCH_LIMIT = 128
_TARGET_EXPECTED = "varnu.data.structure.TargetData"


# The placeholder vocabulary and records (`varnu.placeholders`, and its ``project_data`` here as
# ``project_placeholder_data``) load when first named: a read calls the native engine alone.
_LAZY = ("_placeholders", "project_placeholder_data")


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    placeholders = import_module("varnu.placeholders")
    value = globals()[name] = placeholders if name == "_placeholders" else placeholders.project_data
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))


def _placeholder_projection():
    """The unit projection in use: the library's, or one a caller put here in its place."""
    projection = globals().get("project_placeholder_data")
    return __getattr__("project_placeholder_data") if projection is None else projection


def _own_projection():
    """Whether a caller put its own unit projection in place of the library's."""
    projection = globals().get("project_placeholder_data")
    return projection is not None and projection is not import_module("varnu.placeholders").project_data


class _Closable(Protocol):
    def close(self) -> None: ...


def project_items(
    items,
    *,
    include_tags,
    tag_syntax,
    native_syntax,
    unsupported_tags,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
):
    """A lazy, single-pass projection of ``items`` (pairs of unit id and `Data`)."""
    check_projection(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
                     native_syntax)
    return project_checked(items, include_tags, tag_syntax, native_syntax, unsupported_tags, runtime_placeholders,
                           inline_placeholders, placeholder_syntaxes)


def project_checked(items, include_tags, tag_syntax, native_syntax, unsupported_tags, runtime_placeholders=True,
                    inline_placeholders=True, placeholder_syntaxes=None):
    """`project_items` for options that the caller's entry point has checked."""
    if type(items) is GeneratorType and not (include_tags or runtime_placeholders or inline_placeholders):
        # Pass-through of a generator: the generator itself is that sequence (lazy, closing it
        # closes the source, send and throw reach it), without a frame around every item.
        return items
    return _projection(
        items,
        include_tags,
        tag_syntax,
        native_syntax,
        unsupported_tags,
        runtime_placeholders,
        inline_placeholders,
        placeholder_syntaxes,
    )


def project_checked_batches(batches, include_tags, tag_syntax, native_syntax, unsupported_tags,
                            runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """`project_checked` over a source of lists of items (a native reader's batches): the same
    items, projected a list at a time and handed out without a frame per item. Closing the
    result closes ``batches``."""
    from varnu._interchange_native import flat_items

    lists = _native_lists(batches, include_tags, tag_syntax, native_syntax, unsupported_tags,
                          runtime_placeholders, inline_placeholders, placeholder_syntaxes)
    if lists is not None:
        return flat_items(lists)
    # Unit by unit, raising what placeholder projection raises at the unit where it would.
    return _projection(flat_items(batches), include_tags, tag_syntax, native_syntax, unsupported_tags,
                       runtime_placeholders, inline_placeholders, placeholder_syntaxes)


def project_checked_lists(batches, include_tags, tag_syntax, native_syntax, unsupported_tags,
                          runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """`project_checked_batches` as lists of items, for a consumer that takes a list at a time
    (the asynchronous bridge): the lists projected natively, else the unit-by-unit projection's
    items gathered into lists. Closing the result closes ``batches``."""
    lists = _native_lists(batches, include_tags, tag_syntax, native_syntax, unsupported_tags,
                          runtime_placeholders, inline_placeholders, placeholder_syntaxes)
    if lists is not None:
        return lists
    return _gathered(project_checked_batches(batches, include_tags, tag_syntax, native_syntax, unsupported_tags,
                                             runtime_placeholders, inline_placeholders, placeholder_syntaxes))


def _native_lists(batches, include_tags, tag_syntax, native_syntax, unsupported_tags, runtime_placeholders,
                  inline_placeholders, placeholder_syntaxes):
    """The lists of ``batches`` projected by the library a list at a time (``batches`` itself
    when there is nothing to project), or None where the projection goes unit by unit."""
    if not (include_tags or runtime_placeholders or inline_placeholders):
        return batches
    project = None
    if (runtime_placeholders or inline_placeholders) and not _own_projection():
        try:
            project = _engine._item_projector(placeholder_syntaxes, _rewritable_copy)
        except Exception:
            project = None
    if project is None:
        return None
    render = (tag_syntax, native_syntax, unsupported_tags) if include_tags else None
    return _projected_lists(batches, project, runtime_placeholders, inline_placeholders, render)


def _gathered(items):
    """The items of ``items`` as lists of up to `_BATCH_LIMIT`; what it raises comes after the
    items before it."""
    batch = []
    try:
        while True:
            try:
                item = next(items)
            except StopIteration:
                break
            except BaseException:
                if batch:
                    yield batch
                raise
            batch.append(item)
            if len(batch) == _BATCH_LIMIT:
                yield batch
                batch = []
    finally:
        close = getattr(items, "close", None)
        if close is not None:
            close()
    if batch:
        yield batch


def fresh_projection(options):
    """The placeholder options (`unsettled_watch`) under which a reader may project its units in
    place while they are fresh, as the whole read does: checked projection ``options`` without
    tags to render. None where every unit must go through the reader projection."""
    if options["include_tags"] or not (options["runtime_placeholders"] or options["inline_placeholders"]):
        return None
    return unsettled_watch(**options)


def project_fresh_batches(batches, options):
    """`project_checked_batches` for a reader's batches whose units nothing else holds: each
    unit projected in place where it can be, the rest by the reader projection. None where
    ``options`` (checked) do not allow it."""
    from varnu._interchange_native import flat_items

    lists = project_fresh_lists(batches, options)
    return None if lists is None else flat_items(lists)


def project_fresh_lists(batches, options):
    """`project_fresh_batches` as its lists of items, for a consumer that takes a list at a
    time (the asynchronous bridge). Closing the result closes ``batches``."""
    watch = fresh_projection(options)
    if watch is None:
        return None
    from varnu._interchange_native import FreshItems

    try:
        fresh = FreshItems(watch["runtime_placeholders"], watch["inline_placeholders"], watch["placeholder_syntaxes"])
    except Exception:
        return None
    project = _library_projector(options["placeholder_syntaxes"])
    if project is None:
        return None
    return _settled_lists(_fresh_settled(batches, fresh), project, watch["runtime_placeholders"],
                          watch["inline_placeholders"])


def _fresh_settled(batches, fresh):
    try:
        for batch in batches:
            yield batch, fresh.settle(batch)
    finally:
        close_items(batches)


def project_settled_batches(batches, runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    """`project_checked_batches` without tag rendering over the batches of a reader that
    settles its units while they are fresh: pairs of a list of items and the positions in it of
    the units it left as read, which alone are projected here. None where the library's
    projection cannot be used for these options."""
    from varnu._interchange_native import flat_items

    project = _library_projector(placeholder_syntaxes)
    if project is None:
        return None
    return flat_items(_settled_lists(batches, project, runtime_placeholders, inline_placeholders))


def _library_projector(placeholder_syntaxes):
    """The library's batch projection (`_item_projector`), or None where a caller put its own
    unit projection in its place or the batch form cannot be had."""
    if _own_projection():
        return None
    try:
        return _engine._item_projector(placeholder_syntaxes, _rewritable_copy)
    except Exception:
        return None


def _settled_lists(batches, project, runtime_placeholders, inline_placeholders):
    """The lists of ``batches`` with the units left as read projected; at a unit that cannot
    be, the units before it, then the error."""
    try:
        for items, unsettled in batches:
            if unsettled:
                projected, error, _ = project(
                    iter([items[at] for at in unsettled]), len(unsettled), runtime_placeholders,
                    inline_placeholders,
                )
                for at, item in zip(unsettled, projected):
                    items[at] = item
                if error is not None:
                    yield items[:unsettled[len(projected)]]
                    raise error
            yield items
    finally:
        close_items(batches)


def _projected_lists(batches, project, runtime_placeholders, inline_placeholders, render):
    """The lists of ``batches`` projected natively, a short run at a time (few young units wait
    for the cycle collector to walk them again); at a unit that cannot be, the units before it,
    then the error."""
    try:
        for whole in batches:
            for start in range(0, len(whole), _BATCH_LIMIT):
                run = whole[start:start + _BATCH_LIMIT]
                if render is None:
                    projected, error, _ = project(iter(run), len(run), runtime_placeholders, inline_placeholders)
                    left = ()
                else:
                    projected, error, _, left = project(
                        iter(run), len(run), runtime_placeholders, inline_placeholders, render
                    )
                if left:
                    # The units the native step left are rendered by the content model's
                    # functions, in order, so that what they raise comes after the items before.
                    left = set(left)
                    done = []
                    for position, item in enumerate(projected):
                        if position in left:
                            try:
                                item = _model_rendered_item(item, *render)
                            except BaseException:
                                yield done
                                raise
                        done.append(item)
                    projected = done
                yield projected
                if error is not None:
                    raise error
    finally:
        close_items(batches)


def _projection(
    items,
    include_tags,
    tag_syntax,
    native_syntax,
    unsupported_tags,
    runtime_placeholders,
    inline_placeholders,
    placeholder_syntaxes,
):
    source = iter(items)
    try:
        if not (include_tags or runtime_placeholders or inline_placeholders):
            # Pass-through: a true delegation, so send, throw and close reach the source.
            yield from source
            return
        render = (tag_syntax, native_syntax, unsupported_tags) if include_tags else None
        batches = None
        if runtime_placeholders or inline_placeholders:
            batches = _batched(source, runtime_placeholders, inline_placeholders, placeholder_syntaxes, render)
        if batches is None:
            items = _one_by_one(source, runtime_placeholders, inline_placeholders, placeholder_syntaxes)
            if not include_tags:
                yield from items
                return
            for item in items:
                yield _rendered_item(item, tag_syntax, native_syntax, unsupported_tags)
            return
        for batch, left in batches:
            if not left:
                yield from batch
                continue
            # The units the native step left are rendered by the content model's functions, in
            # order, so that what they raise comes after the items before them.
            left = set(left)
            for position, item in enumerate(batch):
                if position in left:
                    item = _model_rendered_item(item, tag_syntax, native_syntax, unsupported_tags)
                yield item
    finally:
        # The iterator obtained from `items` is closed before any error reaches the consumer.
        close_items(source)


def _one_by_one(source, runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    """The items of ``source`` after placeholder projection, each projected as it is read."""
    for item in source:
        if (
            not isinstance(item, tuple)
            or len(item) != 2
            or not isinstance(item[0], str)
            or type(item[1]) is not Data
        ):
            raise type_error(_ITEM_EXPECTED, item)
        yield (item[0], _project_placeholders(
            item[1],
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        ))


def _batched(source, runtime_placeholders, inline_placeholders, placeholder_syntaxes, render=None):
    """The same as lists of items projected in native batches, each with the positions of the
    items whose inline tags are left to render (with ``render``, the tag syntax, native syntax
    and policy, the batch's texts that have tags come rendered), or None where the projection
    goes unit by unit.

    Unit by unit where `project_placeholder_data` is not the library's (a caller put its own in
    its place), and where the batch form cannot be had: the unit-by-unit path then raises what
    placeholder projection raises, at the unit where it would.
    """
    project = _library_projector(placeholder_syntaxes)
    if project is None:
        return None
    return _batches(source, project, runtime_placeholders, inline_placeholders, render)


def _rewritable_copy(data):
    """A copy of ``data`` whose inline tags and per-locale targets, the parts that placeholder
    projection rewrites, are its own; every other field is shared with ``data``.

    The projection owns the units it is handed (tag rendering rewrites them in place), so a
    deep copy of the whole unit, tens of microseconds each, buys nothing. The fields are taken
    as the records hold them, so a default container that neither record ever needed stays
    unmade in the copy too.
    """
    (_source, _target, targets, plural, tags, meta, _status, comments, previous, following,
     extensions) = held_values(data)
    # The copiers are generated on first use: most programs never take this road.
    copy_target = record_copier(TargetData)
    copied = {}
    if targets is not PENDING:
        for locale, target in targets.items():
            if type(target) is not TargetData:
                raise type_error(_TARGET_EXPECTED, target)
            held = held_values(target)
            copied[locale] = copy_target(
                target, plural=held[3], meta=held[4], comments=held[5], extensions=held[6]
            )
    return record_copier(Data)(
        data,
        targets=PENDING if targets is PENDING else copied,
        plural=plural,
        tags=None if tags is None else record_copier(Tags)(tags),
        meta=meta,
        comments=comments,
        previous_context=previous,
        next_context=following,
        extensions=extensions,
    )


def _unsettled(items, include_tags, runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    """Where in ``items`` (a dict of units, or a list of items) `project_items` may change or
    refuse something: the dict's keys or the list's indexes, in order. None where that cannot be
    told here, and every item must go through `project_items`."""
    if _own_projection():
        return None
    try:
        find = _engine._native("unsettled_placeholder_items")
        return find(
            items,
            runtime_placeholders,
            inline_placeholders,
            include_tags,
            _engine._syntax_values(placeholder_syntaxes),
        )
    except Exception:
        # `project_items` raises what it raises for these options, at the unit where it would.
        return None


def _unsettled_of(items, options):
    """`_unsettled` under the keyword options of `project_items`."""
    return _unsettled(
        items,
        options["include_tags"],
        options.get("runtime_placeholders", True),
        options.get("inline_placeholders", True),
        options.get("placeholder_syntaxes"),
    )


def fresh_unit_placeholders(runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    """How a reader whose units come without inline tags or per-locale targets may project their
    placeholders itself, on their texts before it builds them: (whether it projects, the dialect
    values it takes). Such a unit's texts are projected whole when runtime placeholders are on,
    and not at all otherwise. None where the projection must run on the finished units, where it
    raises what it raises for these options."""
    if not (runtime_placeholders or inline_placeholders):
        return (False, None)
    if _unsettled([], False, runtime_placeholders, inline_placeholders, placeholder_syntaxes) is None:
        return None
    return (runtime_placeholders, _engine._syntax_values(placeholder_syntaxes))


def unsettled_watch(**options):
    """The arguments under which a native reader notes, as it builds a document, the units that
    `project_items` with ``options`` may change or refuse (see `project_unit_map`): a list to
    fill and the options it judges by. None where it cannot judge them."""
    if _unsettled_of([], options) is None:
        return None
    return dict(
        unsettled=[],
        runtime_placeholders=options.get("runtime_placeholders", True),
        inline_placeholders=options.get("inline_placeholders", True),
        include_tags=options["include_tags"],
        placeholder_syntaxes=_engine._syntax_values(options.get("placeholder_syntaxes")),
    )


def project_unit_map(data, unsettled=None, **options):
    """``dict(project_items(iter(data.items()), **options))``, without walking the units that
    a native look proves untouched: most units of a document hold no placeholder. ``unsettled``:
    the ids of the only units that may need the walk, as a reader noted them (`unsettled_watch`)."""
    check_keywords(options)
    return checked_unit_map(data, unsettled, options)


def check_keywords(options):
    check_projection(options["include_tags"], options["tag_syntax"], options["unsupported_tags"],
                     options.get("runtime_placeholders", True), options.get("inline_placeholders", True),
                     options["native_syntax"])


def _project_keywords(items, options):
    return project_checked(items, options["include_tags"], options["tag_syntax"], options["native_syntax"],
                           options["unsupported_tags"], options.get("runtime_placeholders", True),
                           options.get("inline_placeholders", True), options.get("placeholder_syntaxes"))


def checked_unit_map(data, unsettled, options):
    """`project_unit_map` for keyword ``options`` that the caller's entry point has checked."""
    if unsettled is None:
        keys = _unsettled_of(data, options)
    elif unsettled:
        # In the mapping's order, once each, whatever order and repeats the reader noted them in.
        noted = set(unsettled)
        keys = [key for key in data if key in noted]
    else:
        keys = []
    if keys is None:
        return dict(_project_keywords(iter(data.items()), options))
    changed = _project_keywords(iter([(key, data[key]) for key in keys]), options)
    projected = dict(data)
    projected.update(changed)
    return projected


def project_item_list(items, **options):
    """``list(project_items(iter(items), **options))`` for a list of items, likewise walking only
    the items a native look cannot prove untouched."""
    check_keywords(options)
    return checked_item_list(items, options)


def checked_item_list(items, options):
    """`project_item_list` for keyword ``options`` that the caller's entry point has checked."""
    positions = _unsettled_of(items, options)
    if positions is None:
        return list(_project_keywords(iter(items), options))
    changed = _project_keywords(iter([items[position] for position in positions]), options)
    projected = list(items)
    for position, item in zip(positions, list(changed)):
        projected[position] = item
    return projected


def checked_item_run(items, options):
    """``project_items(iter(items), **options)`` for a list of items, lazily, for keyword
    ``options`` that the caller's entry point has checked: only the items a native look cannot
    prove untouched are walked, and each is projected when it is reached, so what the projection
    raises comes after the items before it."""
    positions = _unsettled_of(items, options)
    if positions is None:
        return _project_keywords(iter(items), options)
    if not positions:
        return iter(items)
    return _merged_run(items, positions, options)


def _merged_run(items, positions, options):
    changed = _project_keywords(iter([items[position] for position in positions]), options)
    try:
        start = 0
        for position in positions:
            yield from items[start:position]
            yield next(changed)
            start = position + 1
        yield from items[start:]
    finally:
        close_items(changed)


def _batches(source, project, runtime_placeholders, inline_placeholders, render):
    size = 1
    while True:
        if render is None:
            projected, error, ended = project(source, size, runtime_placeholders, inline_placeholders)
            left = ()
        else:
            projected, error, ended, left = project(
                source, size, runtime_placeholders, inline_placeholders, render
            )
        yield projected, left
        if error is not None:
            raise error
        if ended:
            return
        size = min(size * 2, _BATCH_LIMIT)


def _project_placeholders(data, *, runtime_placeholders, inline_placeholders, placeholder_syntaxes):
    """``data`` after placeholder projection, or ``data`` itself when both switches are off."""
    if not runtime_placeholders and not inline_placeholders:
        return data
    flags = data.extensions.get("flags")
    if flags is not None and not isinstance(flags, str):
        raise type_error("str or None", flags)
    return _placeholder_projection()(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        syntaxes=placeholder_syntaxes,
        # The whole flags text as one element: the native library splits it.
        gettext_flags=(flags,) if flags else None,
    )


def _rendered_item(item, tag_syntax, native_syntax, unsupported_tags):
    """``item`` with its unit's texts that have tags written as markup of ``tag_syntax``."""
    if _render_natively(item[1], tag_syntax, native_syntax, unsupported_tags):
        return item
    return _model_rendered_item(item, tag_syntax, native_syntax, unsupported_tags)


def _model_rendered_item(item, tag_syntax, native_syntax, unsupported_tags):
    """`_rendered_item` by the content model's functions."""
    data = item[1]
    if data.tags is not None or _has_target_tags(data):
        return (item[0], _project_data_in_place(
            data, tag_syntax=tag_syntax, native_syntax=native_syntax, unsupported_tags=unsupported_tags
        ))
    return item


def _render_natively(data, tag_syntax, native_syntax, unsupported_tags):
    """Whether the native step rendered ``data`` in place (or found nothing to render); False
    leaves it untouched, for `_project_data_in_place`, which raises what there is to raise."""
    return _engine._native("render_projected_unit")(data, tag_syntax, native_syntax, unsupported_tags)


# The content model's functions: the rendering of a unit the native step leaves, and the
# reference the native step is tested against.
def _render(text, parts, tag_map, tag_syntax, native_syntax, unsupported_tags):
    segment = segment_from_legacy(text, parts, tag_map, syntax=native_syntax)
    return render_segment(
        segment, tag_syntax, native_syntax=native_syntax, unsupported_tags=unsupported_tags
    )


def _project_data_in_place(projected, *, tag_syntax, native_syntax, unsupported_tags):
    """``projected`` itself, each text that has tags rewritten as markup of ``tag_syntax``."""
    tags = projected.tags
    if tags is not None:
        projected.source = _render(
            projected.source,
            tags.source_parts,
            tags.source_tag_map,
            tag_syntax,
            native_syntax,
            unsupported_tags,
        )
        if projected.target is not None:
            projected.target = _render(
                projected.target,
                tags.target_parts,
                tags.target_tag_map,
                tag_syntax,
                native_syntax,
                unsupported_tags,
            )
    for target in projected.targets.values():
        if type(target) is not TargetData:
            raise type_error(_TARGET_EXPECTED, target)
        if target.text is None or target.tags is None:
            continue
        target.text = _render(
            target.text,
            target.tags.parts,
            target.tags.tag_map,
            tag_syntax,
            native_syntax,
            unsupported_tags,
        )
    return projected


def _has_target_tags(data):
    """Whether any per-locale target of ``data`` has tags."""
    for target in data.targets.values():
        if type(target) is not TargetData:
            raise type_error(_TARGET_EXPECTED, target)
        if target.tags is not None:
            return True
    return False


def project_data(
    data,
    *,
    tag_syntax,
    native_syntax,
    unsupported_tags,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
):
    """One unit projected and rendered; never the object passed in, which stays unchanged."""
    check_exact(data, Data)
    check_exact(tag_syntax, TagSyntax)
    check_exact(native_syntax, TagSyntax)
    check_exact(unsupported_tags, UnsupportedTagPolicy)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)
    projected = _project_placeholders(
        data,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )
    if projected is data:
        projected = deepcopy(data)
    if _render_natively(projected, tag_syntax, native_syntax, unsupported_tags):
        return projected
    return _project_data_in_place(
        projected,
        tag_syntax=tag_syntax,
        native_syntax=native_syntax,
        unsupported_tags=unsupported_tags,
    )
