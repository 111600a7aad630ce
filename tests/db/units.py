"""Units with every field and child kind, and the rows a store gives back for them."""

import dataclasses

from varnu.data.structure import (
    AdjacentContext,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.db.models import (
    CommentFetchRow,
    PartFetchRow,
    TagFetchRow,
    UnitFetchRow,
    UnitWithChildren,
)


def rich_unit():
    """A unit that uses every part of the model the store keeps."""
    return Data(
        source="Click %s to open {name}",
        target="Klicken Sie %s, um {name} zu öffnen",
        plural=Plural("files", count=3, category=PluralCategory.FEW, extensions={"p": "1"}),
        tags=Tags(
            source_tag_map={
                "1": TieData("1", TieType("b.open"), {"class": "x"}, "class=x", 6, 0, "p1",
                             "b", "<b>"),
                "2": TieData("2", TieType("b.close"), position=8, order=1, pair_id="p1",
                             original_text=""),
                "3": TieData("3", TieType.CUSTOM_STANDALONE, order=2),
            },
            target_tag_map={"1": TieData("1", TieType("b.open"), original_text="")},
            source_parts=[TextPart("Click "), CodePart("1"), TextPart("%s"), CodePart("2")],
            target_parts=[CodePart("1"), TextPart("Klicken")],
        ),
        meta=Meta(usage_count=0, last_used="2024-01-01", created="", max_length=0,
                  extensions={"m": "v"}),
        status=TranslationStatus.REVIEWED,
        comments=[
            Comment("note", "2024-02-02", Origin("sys", "proj", "me"), "key", {"c": "d"}),
            Comment("", origin=Origin(creator_id="only")),
        ],
        previous_context=AdjacentContext("u0", "Before", "Davor", {"e": "f"}),
        next_context=AdjacentContext(source="After"),
        extensions={"user": "value", "_varnu_custom": "kept"},
    )


def multilingual_unit():
    return Data(
        source="Save",
        target="ignored when targets exist",
        status=TranslationStatus.TRANSLATED,
        meta=Meta(usage_count=4, updated="u"),
        extensions={"shared": "unit", "both": "unit"},
        targets={
            "de": TargetData("Speichern", TranslationStatus.UNKNOWN,
                             TargetTags({"9": TieData("9", TieType("br.standalone"))},
                                        [CodePart("9")]),
                             extensions={"both": "de"}),
            "fr": TargetData("Enregistrer", TranslationStatus.APPROVED,
                             plural=Plural("one"), meta=Meta(updated="fr-time"),
                             comments=[Comment("fr note")]),
            "ja": TargetData(None),
        },
    )


def as_fetched(serialized, children=True):
    """The `UnitWithChildren` a store returns for one `SerializedUnit`."""
    unit = serialized.unit
    fetched = UnitFetchRow(
        id=unit.id, unit_key=unit.unit_key, source_text=unit.source_text,
        target_text=unit.target_text, source_locale=unit.source_locale,
        target_locale=unit.target_locale, status=unit.status,
        previous_source=unit.previous_source, next_source=unit.next_source,
        usage_count=unit.usage_count, plural_variant=unit.plural_variant,
        plural_count=unit.plural_count, plural_category=unit.plural_category,
        extensions=unit.extensions, project=unit.project, domain=unit.domain,
    )
    tags = [TagFetchRow(unit.id, *_fields(row)[1:]) for row in serialized.tags]
    parts = [PartFetchRow(unit.id, *_fields(row)[1:]) for row in serialized.parts]
    comments = [CommentFetchRow(unit.id, *_fields(row)[1:]) for row in serialized.comments]
    if not children:
        tags, parts = [], []
    return UnitWithChildren(unit=fetched, tags=tags, parts=parts, comments=comments)


def _fields(row):
    return [getattr(row, field.name) for field in dataclasses.fields(row)]


def sql(dsn, statement, params=None):
    """Run one statement on its own autocommit connection; its rows, if it returns any."""
    import psycopg

    with psycopg.connect(dsn, autocommit=True) as conn:
        cursor = conn.execute(statement, params)
        return cursor.fetchall() if cursor.description else None
