"""The translation memory's schema, version 3, as SQL texts.

Each text holds statements that each end in a semicolon, with no semicolon anywhere else (the
bootstrap statements split on them). Every permanent object is created only if missing, so a
text can run again over an existing store without effect.

The de-duplication key holds an md5 digest of the target text, not the text: a B-tree entry
must fit in a third of a page, and one long, poorly compressible translation would otherwise
abort a whole load. The unit upsert names the same expressions as its conflict target.
"""

import hashlib
import re

from varnu._typecheck import check_bool, check_str

__all__ = [
    "CURRENT_VERSION",
    "CREATE_EXTENSIONS",
    "CREATE_META_TABLE",
    "SCHEMA_V2_PARTITIONED",
    "SCHEMA_V2_FLAT",
    "SCHEMA_V2_SHARED",
    "CREATE_TEMP_UNITS",
    "CREATE_TEMP_TAGS",
    "CREATE_TEMP_PARTS",
    "CREATE_TEMP_COMMENTS",
    "CREATE_TEMP_UNIT_MAP",
    "CREATE_TEMP_REPEATS",
    "MIGRATION_V2",
    "MIGRATION_V3",
    "UNTRANSLATED_LOOKUP_INDEX",
    "CREATE_PLACEHOLDER_INDEXES",
    "MIGRATIONS",
    "DEDUP_KEY",
    "schema_for_partitioning",
    "partition_name_for_locale",
]

CURRENT_VERSION = 3

# The columns and expressions of the unique de-duplication index, in index order.
DEDUP_KEY = "source_hash, md5(target_text), source_locale, target_locale, context_hash"

CREATE_EXTENSIONS = """
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
"""

CREATE_META_TABLE = """
CREATE TABLE IF NOT EXISTS _varnu_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""

_UNIT_COLUMNS = """
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL DEFAULT 1,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    previous_source TEXT NOT NULL DEFAULT '',
    next_source TEXT NOT NULL DEFAULT '',
    source_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text))) STORED,
    context_hash TEXT NOT NULL GENERATED ALWAYS AS (
        md5(lower(source_text) || '|' || lower(COALESCE(previous_source, ''))
            || '|' || lower(COALESCE(next_source, '')))
    ) STORED,
    project TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    plural_variant TEXT NOT NULL DEFAULT '',
    plural_count INTEGER,
    plural_category TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',"""

SCHEMA_V2_PARTITIONED = (
    """
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID DEFAULT gen_random_uuid(),"""
    + _UNIT_COLUMNS
    + """
    CONSTRAINT pk_translation_units PRIMARY KEY (id, source_locale)
) PARTITION BY LIST (source_locale);
CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;
"""
)

SCHEMA_V2_FLAT = (
    """
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),"""
    + _UNIT_COLUMNS
    + """
    CONSTRAINT uq_translation_units_identity UNIQUE (id, source_locale)
);
"""
)

_DEDUP_INDEX = f"""
CREATE UNIQUE INDEX IF NOT EXISTS uq_translation_units_dedup
    ON translation_units ({DEDUP_KEY});
"""

_PLACEHOLDER_INDEXES = """
CREATE INDEX IF NOT EXISTS idx_tu_match_source_trgm
    ON translation_units USING GIN (source_match_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (md5(source_match_text), placeholder_signature, source_locale,
                          target_locale);
CREATE INDEX IF NOT EXISTS idx_tu_match_ice
    ON translation_units (
        md5(source_match_text),
        md5(source_match_text || '|' || lower(previous_source) || '|' || lower(next_source)),
        placeholder_signature, source_locale, target_locale
    );
"""

_REINDEX_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_placeholder_reindex
    ON translation_units (placeholder_index_version, source_locale, id)
    WHERE placeholder_index_version < 1;
"""

_SOURCE_INDEXES = """
CREATE INDEX IF NOT EXISTS idx_tu_source_trgm
    ON translation_units USING GIN (source_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_source_hash ON translation_units (source_hash);
CREATE INDEX IF NOT EXISTS idx_tu_ice ON translation_units (source_hash, context_hash);
"""

_FILTER_INDEXES = """
CREATE INDEX IF NOT EXISTS idx_tu_locale ON translation_units (source_locale, target_locale);
CREATE INDEX IF NOT EXISTS idx_tu_project ON translation_units (project) WHERE project != '';
CREATE INDEX IF NOT EXISTS idx_tu_domain ON translation_units (domain) WHERE domain != '';
"""

SCHEMA_V2_SHARED = (
    _DEDUP_INDEX
    + _SOURCE_INDEXES
    + _PLACEHOLDER_INDEXES
    + _REINDEX_INDEX
    + _FILTER_INDEXES
    + """
CREATE TABLE IF NOT EXISTS unit_tags (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    tag_order INTEGER NOT NULL DEFAULT 0,
    attribute_data TEXT NOT NULL DEFAULT '',
    pair_id TEXT NOT NULL DEFAULT '',
    original_name TEXT NOT NULL DEFAULT '',
    original_text TEXT NOT NULL DEFAULT '',
    attributes JSONB NOT NULL DEFAULT '{}',
    is_source BOOLEAN NOT NULL,
    PRIMARY KEY (unit_id, source_locale, tag_id, is_source),
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS segment_parts (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (unit_id, source_locale, is_source, position),
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS unit_comments (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT '',
    context_key TEXT NOT NULL DEFAULT '',
    system TEXT NOT NULL DEFAULT '',
    project TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',
    FOREIGN KEY (unit_id, source_locale)
        REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_unit_tags_unit ON unit_tags (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_segment_parts_unit ON segment_parts (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_unit_comments_unit ON unit_comments (unit_id, source_locale);
"""
)

CREATE_TEMP_UNITS = """
CREATE TEMP TABLE tmp_varnu_units (
    load_id UUID NOT NULL PRIMARY KEY,
    id UUID NOT NULL,
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL,
    status TEXT NOT NULL,
    previous_source TEXT NOT NULL,
    next_source TEXT NOT NULL,
    project TEXT NOT NULL,
    domain TEXT NOT NULL,
    usage_count INTEGER NOT NULL,
    plural_variant TEXT NOT NULL,
    plural_count INTEGER,
    plural_category TEXT NOT NULL,
    extensions JSONB NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_TAGS = """
CREATE TEMP TABLE tmp_varnu_tags (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL,
    tag_order INTEGER NOT NULL,
    attribute_data TEXT NOT NULL,
    pair_id TEXT NOT NULL,
    original_name TEXT NOT NULL,
    original_text TEXT NOT NULL,
    attributes JSONB NOT NULL,
    is_source BOOLEAN NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_PARTS = """
CREATE TEMP TABLE tmp_varnu_parts (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_COMMENTS = """
CREATE TEMP TABLE tmp_varnu_comments (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    context_key TEXT NOT NULL,
    system TEXT NOT NULL,
    project TEXT NOT NULL,
    creator_id TEXT NOT NULL,
    extensions JSONB NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_UNIT_MAP = """
CREATE TEMP TABLE tmp_varnu_unit_map (
    load_id UUID NOT NULL PRIMARY KEY,
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL
) ON COMMIT DROP;
"""

# Staged units that repeat an earlier unit's identity within one batch wait here, numbered by
# occurrence, and are merged one occurrence after another, as separate batches would be.
CREATE_TEMP_REPEATS = """
CREATE TEMP TABLE tmp_varnu_repeats (
    occurrence BIGINT NOT NULL,
    LIKE tmp_varnu_units
) ON COMMIT DROP;
"""

# A store of version 1 keyed its de-duplication on the raw target text; the digest index
# replaces that constraint (same rows unique, bounded entries).
MIGRATION_V2 = (
    """
-- Version zero remains the migration default so legacy direct INSERT clients
-- create visibly stale rows that the bounded reindex can safely discover.
ALTER TABLE translation_units
    ADD COLUMN IF NOT EXISTS source_match_text TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_signature TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_index_version SMALLINT NOT NULL DEFAULT 0;
"""
    + _REINDEX_INDEX
    + """
ALTER TABLE translation_units DROP CONSTRAINT IF EXISTS uq_translation_units_dedup;
"""
    + _DEDUP_INDEX
)

# The merge finds a stored untranslated unit by its key as well as by its source and context
# digests. Without the key in the index, every stored untranslated row that shares a source and
# context is visited for each staged unit, so loading many such units grows quadratically. Only
# untranslated rows are indexed: translated ones are found through the de-duplication index.
UNTRANSLATED_LOOKUP_INDEX = """
CREATE INDEX IF NOT EXISTS idx_tu_untranslated
    ON translation_units (source_hash, context_hash, unit_key, source_locale, target_locale)
    WHERE target_text IS NULL;
"""

MIGRATION_V3 = UNTRANSLATED_LOOKUP_INDEX

CREATE_PLACEHOLDER_INDEXES = _PLACEHOLDER_INDEXES

MIGRATIONS = {2: MIGRATION_V2, 3: MIGRATION_V3}


_PARTITION_SAFE_RE = re.compile(r"[^a-z0-9_]+")
_SLUG_LENGTH = 36


def schema_for_partitioning(partitioned):
    """The layout's table text, then the shared indexes and child tables, then what later
    versions added."""
    check_bool(partitioned)
    layout = SCHEMA_V2_PARTITIONED if partitioned else SCHEMA_V2_FLAT
    return layout + SCHEMA_V2_SHARED + MIGRATION_V3


def partition_name_for_locale(source_locale):
    """"tu_" + a slug of the locale + "_" + 8 hex digits of its md5: at most 48 characters."""
    check_str(source_locale)
    slug = _PARTITION_SAFE_RE.sub("_", source_locale.lower()).strip("_")
    slug = slug[:_SLUG_LENGTH] if slug else "empty"
    digest = hashlib.md5(source_locale.encode("utf-8")).hexdigest()[:8]
    return f"tu_{slug}_{digest}"
