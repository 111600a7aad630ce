"""The statements the translation memory runs: match pages, the merge of a staged batch, and
the fetches. All take positional parameters; none is built from caller text.

Match texts are compared by md5 first and then in full, the form the digest indexes serve.
Match pages are keyset-paged: NULL after-values ask for the first page; otherwise a page holds
only the rows strictly after the given ordering values.
"""

from varnu.db.schema import DEDUP_KEY

__all__ = [
    "ICE_MATCH_QUERY",
    "MATCH_QUERY",
    "FUZZY_MATCH_QUERY",
    "UPSERT_UNITS_QUERY",
    "UPDATE_EXISTING_UNTRANSLATED_QUERY",
    "MAP_EXISTING_UNTRANSLATED_QUERY",
    "DELETE_MAPPED_STAGED_UNITS_QUERY",
    "MAP_LOADED_UNITS_QUERY",
    "UPSERT_AND_MAP_UNITS_QUERY",
    "DELETE_MAPPED_TAGS_QUERY",
    "DELETE_MAPPED_PARTS_QUERY",
    "DELETE_MAPPED_COMMENTS_QUERY",
    "INSERT_TAGS_QUERY",
    "INSERT_PARTS_QUERY",
    "INSERT_COMMENTS_QUERY",
    "COUNT_MAPPED_UNITS_QUERY",
    "DEFER_REPEATED_UNITS_QUERY",
    "RESTORE_REPEATED_UNITS_QUERY",
    "STAGED_UNIT_COLUMNS",
    "FETCH_UNIT_BY_KEY_QUERY",
    "FETCH_UNITS_QUERY",
    "FETCH_UNITS_BY_SOURCE_QUERY",
    "FETCH_UNITS_BY_SOURCE_TARGETS_QUERY",
    "FETCH_TAGS_FOR_UNITS_QUERY",
    "FETCH_PARTS_FOR_UNITS_QUERY",
    "FETCH_COMMENTS_FOR_UNITS_QUERY",
    "FETCH_TAG_SIGNATURES_QUERY",
]

# --- matching --------------------------------------------------------------------------------

_CANDIDATE_COLUMNS = """
    tu.id::text AS id, tu.unit_key, tu.source_text, tu.target_text, tu.status,
    tu.previous_source, tu.next_source, tu.source_match_text, tu.placeholder_signature"""

_PAGE_COLUMNS = """
    tu.usage_count AS page_usage_count, tu.updated_at AS page_updated_at"""

_SAME_MATCH_TEXT = """
    md5(tu.source_match_text) = query.match_digest
    AND tu.source_match_text = query.match_text
    AND tu.placeholder_signature = query.signature
    AND tu.source_locale = query.source_locale
    AND tu.target_locale = query.target_locale
    AND tu.target_text IS NOT NULL"""

_SAME_CONTEXT = """
    lower(tu.previous_source) = query.previous_source
    AND lower(tu.next_source) = query.next_source"""

_QUERY_HEAD = """
WITH query AS (
    SELECT %s::text AS match_text, md5(%s::text) AS match_digest, %s::text AS signature,
           %s::text AS source_locale, %s::text AS target_locale"""

_KEYSET = """
    AND (query.after_id IS NULL
         OR (tu.usage_count, tu.updated_at, tu.id)
            < (query.after_usage_count, query.after_updated_at, query.after_id))"""

def _equal_text_page(kind, parameters, condition):
    """An in-context or exact page: candidates whose match text equals the query's."""
    return (
        _QUERY_HEAD
        + """,
           lower(%s::text) AS previous_source, lower(%s::text) AS next_source,"""
        + parameters
        + """
           %s::integer AS after_usage_count, %s::timestamptz AS after_updated_at,
           %s::uuid AS after_id
)
SELECT"""
        + _CANDIDATE_COLUMNS
        + f""",
    1.0::double precision AS score, '{kind}'::text AS kind,"""
        + _PAGE_COLUMNS
        + """
FROM query, translation_units AS tu
WHERE"""
        + _SAME_MATCH_TEXT
        + condition
        + _KEYSET
        + """
ORDER BY tu.usage_count DESC, tu.updated_at DESC, tu.id DESC
LIMIT %s
"""
    )


# The in-context digest is compared first: the form the in-context index serves.
ICE_MATCH_QUERY = _equal_text_page(
    "ice",
    "",
    """
    AND md5(tu.source_match_text || '|' || lower(tu.previous_source) || '|'
            || lower(tu.next_source))
        = md5(query.match_text || '|' || query.previous_source || '|' || query.next_source)
    AND"""
    + _SAME_CONTEXT,
)

MATCH_QUERY = _equal_text_page(
    "exact",
    """
           %s::boolean AS exclude_context,""",
    """
    AND NOT (query.exclude_context AND"""
    + _SAME_CONTEXT
    + ")",
)

# The similarity is single precision; the threshold is compared in that precision so that a
# candidate exactly at the threshold is kept.
FUZZY_MATCH_QUERY = (
    _QUERY_HEAD
    + """,
           %s::double precision AS threshold, %s::double precision AS after_score,
           %s::integer AS after_usage_count, %s::timestamptz AS after_updated_at,
           %s::uuid AS after_id
), candidates AS (
    SELECT"""
    + _CANDIDATE_COLUMNS
    + """,
        similarity(tu.source_match_text, query.match_text)::double precision AS score,
        'fuzzy'::text AS kind,"""
    + _PAGE_COLUMNS
    + """,
        tu.id AS page_id
    FROM query, translation_units AS tu
    WHERE tu.source_match_text %% query.match_text
      AND similarity(tu.source_match_text, query.match_text) >= query.threshold::real
      AND tu.placeholder_signature = query.signature
      AND tu.source_locale = query.source_locale
      AND tu.target_locale = query.target_locale
      AND tu.target_text IS NOT NULL
      AND NOT (md5(tu.source_match_text) = query.match_digest
               AND tu.source_match_text = query.match_text)
)
SELECT id, unit_key, source_text, target_text, status, previous_source, next_source,
       source_match_text, placeholder_signature, score, kind, page_usage_count, page_updated_at
FROM query, candidates
WHERE query.after_id IS NULL
   OR (candidates.score, candidates.page_usage_count, candidates.page_updated_at,
       candidates.page_id)
      < (query.after_score, query.after_usage_count, query.after_updated_at, query.after_id)
ORDER BY score DESC, page_usage_count DESC, page_updated_at DESC, page_id DESC
LIMIT %s
"""
)

# --- merging a staged batch ------------------------------------------------------------------

# A staged unit and a stored row are the same untranslated unit: both without target, same
# key and locales, and the same source and contexts up to letter case (the stored digests).
_UNTRANSLATED_KEY_MATCH = """
    target.target_text IS NULL
    AND staged.target_text IS NULL
    AND target.unit_key = staged.unit_key
    AND target.source_locale = staged.source_locale
    AND target.target_locale = staged.target_locale
    AND target.source_hash = md5(lower(staged.source_text))
    AND target.context_hash = md5(lower(staged.source_text) || '|'
        || lower(staged.previous_source) || '|' || lower(staged.next_source))"""

UPDATE_EXISTING_UNTRANSLATED_QUERY = (
    """
UPDATE translation_units AS target
SET status = staged.status,
    source_match_text = staged.source_match_text,
    placeholder_signature = staged.placeholder_signature,
    placeholder_index_version = staged.placeholder_index_version,
    previous_source = staged.previous_source,
    next_source = staged.next_source,
    project = staged.project,
    domain = staged.domain,
    usage_count = GREATEST(target.usage_count, staged.usage_count) + 1,
    updated_at = now(),
    plural_variant = staged.plural_variant,
    plural_count = staged.plural_count,
    plural_category = staged.plural_category,
    extensions = target.extensions || staged.extensions
FROM tmp_varnu_units AS staged
WHERE"""
    + _UNTRANSLATED_KEY_MATCH
    + ";\n"
)

# The mapping statements look each staged unit up on its own (LATERAL ... LIMIT 1), so that
# the lookup always goes through the digest indexes: a join of the whole staging table with
# the stored table may otherwise be planned as a scan of all stored rows for every batch.
MAP_EXISTING_UNTRANSLATED_QUERY = (
    """
INSERT INTO tmp_varnu_unit_map (load_id, unit_id, source_locale)
SELECT staged.load_id, found.id, found.source_locale
FROM tmp_varnu_units AS staged
CROSS JOIN LATERAL (
    SELECT target.id, target.source_locale
    FROM translation_units AS target
    WHERE"""
    + _UNTRANSLATED_KEY_MATCH
    + """
    ORDER BY target.updated_at DESC
    LIMIT 1
) AS found
WHERE staged.target_text IS NULL
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""
)

DELETE_MAPPED_STAGED_UNITS_QUERY = """
DELETE FROM tmp_varnu_units AS staged
USING tmp_varnu_unit_map AS map
WHERE staged.load_id = map.load_id;
"""

UPSERT_UNITS_QUERY = f"""
INSERT INTO translation_units (
    id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
)
SELECT
    id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant, plural_count,
    plural_category, extensions
FROM tmp_varnu_units
ON CONFLICT ({DEDUP_KEY}) DO UPDATE SET
    unit_key = EXCLUDED.unit_key,
    source_text = EXCLUDED.source_text,
    source_match_text = EXCLUDED.source_match_text,
    placeholder_signature = EXCLUDED.placeholder_signature,
    placeholder_index_version = EXCLUDED.placeholder_index_version,
    target_text = EXCLUDED.target_text,
    status = EXCLUDED.status,
    previous_source = EXCLUDED.previous_source,
    next_source = EXCLUDED.next_source,
    project = EXCLUDED.project,
    domain = EXCLUDED.domain,
    usage_count = GREATEST(translation_units.usage_count, EXCLUDED.usage_count) + 1,
    updated_at = now(),
    plural_variant = EXCLUDED.plural_variant,
    plural_count = EXCLUDED.plural_count,
    plural_category = EXCLUDED.plural_category,
    extensions = translation_units.extensions || EXCLUDED.extensions;
"""

MAP_LOADED_UNITS_QUERY = """
INSERT INTO tmp_varnu_unit_map (load_id, unit_id, source_locale)
SELECT staged.load_id, found.id, found.source_locale
FROM tmp_varnu_units AS staged
CROSS JOIN LATERAL (
    SELECT tu.id, tu.source_locale
    FROM translation_units AS tu
    WHERE tu.source_locale = staged.source_locale
      AND tu.target_locale = staged.target_locale
      AND tu.source_hash = md5(lower(staged.source_text))
      AND tu.context_hash = md5(lower(staged.source_text) || '|'
          || lower(staged.previous_source) || '|' || lower(staged.next_source))
      AND md5(tu.target_text) IS NOT DISTINCT FROM md5(staged.target_text)
      AND tu.target_text IS NOT DISTINCT FROM staged.target_text
    ORDER BY (tu.id = staged.id) DESC, tu.updated_at DESC
    LIMIT 1
) AS found
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""


# The upsert and the mapping of its rows in one statement: the written rows come back from the
# upsert itself rather than from a lookup per staged unit. A row inserted by the upsert carries
# the staged unit's own fresh id, so it is found by that id; this covers every untranslated
# unit, which never meets the de-duplication index (its target digest is NULL). A translated
# unit that met a stored row of its identity updated that row, which keeps its stored id: only
# these few are matched by identity, after both sides have been narrowed by id, so the digests
# are computed for them alone. After the deferral of repeats no two staged units share that
# row, which is the row the lookup above would pick.
UPSERT_AND_MAP_UNITS_QUERY = (
    "WITH written AS ("
    + UPSERT_UNITS_QUERY.rstrip().rstrip(";")
    + """
    RETURNING id, source_locale, target_locale, source_hash, context_hash, target_text
), updated AS MATERIALIZED (
    SELECT * FROM written
    WHERE NOT EXISTS (SELECT FROM tmp_varnu_units AS staged WHERE staged.id = written.id)
), unmatched AS MATERIALIZED (
    SELECT * FROM tmp_varnu_units AS staged
    WHERE staged.target_text IS NOT NULL
      AND NOT EXISTS (SELECT FROM written WHERE written.id = staged.id)
)
INSERT INTO tmp_varnu_unit_map (load_id, unit_id, source_locale)
SELECT staged.load_id, written.id, written.source_locale
FROM tmp_varnu_units AS staged
JOIN written ON written.id = staged.id AND written.source_locale = staged.source_locale
UNION ALL
SELECT staged.load_id, updated.id, updated.source_locale
FROM unmatched AS staged
JOIN updated
  ON updated.source_locale = staged.source_locale
 AND updated.target_locale = staged.target_locale
 AND updated.source_hash = md5(lower(staged.source_text))
 AND updated.context_hash = md5(lower(staged.source_text) || '|'
     || lower(staged.previous_source) || '|' || lower(staged.next_source))
 AND updated.target_text = staged.target_text
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""
)


def _delete_mapped(table):
    return f"""
DELETE FROM {table} AS child
USING tmp_varnu_unit_map AS map
WHERE child.unit_id = map.unit_id
  AND child.source_locale = map.source_locale;
"""


DELETE_MAPPED_TAGS_QUERY = _delete_mapped("unit_tags")
DELETE_MAPPED_PARTS_QUERY = _delete_mapped("segment_parts")
DELETE_MAPPED_COMMENTS_QUERY = _delete_mapped("unit_comments")

INSERT_TAGS_QUERY = """
INSERT INTO unit_tags (
    unit_id, source_locale, tag_id, tag_type, position, tag_order, attribute_data, pair_id,
    original_name, original_text, attributes, is_source
)
SELECT map.unit_id, staged.source_locale, staged.tag_id, staged.tag_type, staged.position,
       staged.tag_order, staged.attribute_data, staged.pair_id, staged.original_name,
       staged.original_text, staged.attributes, staged.is_source
FROM tmp_varnu_tags AS staged
JOIN tmp_varnu_unit_map AS map ON map.load_id = staged.load_id
ON CONFLICT (unit_id, source_locale, tag_id, is_source) DO UPDATE SET
    tag_type = EXCLUDED.tag_type,
    position = EXCLUDED.position,
    tag_order = EXCLUDED.tag_order,
    attribute_data = EXCLUDED.attribute_data,
    pair_id = EXCLUDED.pair_id,
    original_name = EXCLUDED.original_name,
    original_text = EXCLUDED.original_text,
    attributes = EXCLUDED.attributes;
"""

INSERT_PARTS_QUERY = """
INSERT INTO segment_parts (unit_id, source_locale, is_source, position, part_type, value)
SELECT map.unit_id, staged.source_locale, staged.is_source, staged.position, staged.part_type,
       staged.value
FROM tmp_varnu_parts AS staged
JOIN tmp_varnu_unit_map AS map ON map.load_id = staged.load_id
ON CONFLICT (unit_id, source_locale, is_source, position) DO UPDATE SET
    part_type = EXCLUDED.part_type,
    value = EXCLUDED.value;
"""

# Comments are read back in the order of their keys, so each key begins with the comment's
# staging position (the order of the unit's comment list) and ends in random digits.
INSERT_COMMENTS_QUERY = """
INSERT INTO unit_comments (
    id, unit_id, source_locale, context, timestamp, context_key, system, project, creator_id,
    extensions
)
SELECT (lpad(to_hex(row_number() OVER (ORDER BY staged.ctid)), 12, '0')
        || substr(replace(gen_random_uuid()::text, '-', ''), 13))::uuid,
       map.unit_id, staged.source_locale, staged.context, staged.timestamp,
       staged.context_key, staged.system, staged.project, staged.creator_id, staged.extensions
FROM tmp_varnu_comments AS staged
JOIN tmp_varnu_unit_map AS map ON map.load_id = staged.load_id;
"""

COUNT_MAPPED_UNITS_QUERY = "SELECT count(*)::int FROM tmp_varnu_unit_map;"

# Two staged units of one batch that the merge would resolve to the same stored row (the same
# de-duplication identity, and for untranslated units also the same key) cannot be merged by
# one statement. Every repeat after the first moves to tmp_varnu_repeats, numbered by its
# occurrence in staging order, so that the flush merges occurrence after occurrence: the store
# ends as if each unit had been loaded on its own. The identity is computed here, by the
# server's own lower(), so that it is exactly the one the store's unique index enforces. Only
# the identities that occur more than once are numbered: found by hashing, not by sorting the
# whole batch. (A missing target digest never meets a present one, so NULL may stand as ''.)
DEFER_REPEATED_UNITS_QUERY = """
WITH keyed AS (
    SELECT load_id, ctid AS position,
           source_locale, target_locale, md5(lower(source_text)) AS source_digest,
           md5(lower(source_text) || '|' || lower(previous_source) || '|'
               || lower(next_source)) AS context_digest,
           COALESCE(md5(target_text), '') AS target_digest,
           CASE WHEN target_text IS NULL THEN unit_key ELSE '' END AS untranslated_key
    FROM tmp_varnu_units
), repeated AS (
    SELECT source_locale, target_locale, source_digest, context_digest, target_digest,
           untranslated_key
    FROM keyed
    GROUP BY source_locale, target_locale, source_digest, context_digest, target_digest,
             untranslated_key
    HAVING count(*) > 1
), ranked AS (
    SELECT keyed.load_id,
           row_number() OVER (
               PARTITION BY keyed.source_locale, keyed.target_locale, keyed.source_digest,
                   keyed.context_digest, keyed.target_digest, keyed.untranslated_key
               ORDER BY keyed.position
           ) AS occurrence
    FROM keyed
    JOIN repeated USING (source_locale, target_locale, source_digest, context_digest,
                         target_digest, untranslated_key)
), moved AS (
    DELETE FROM tmp_varnu_units AS staged
    USING ranked
    WHERE staged.load_id = ranked.load_id AND ranked.occurrence > 1
    RETURNING ranked.occurrence, staged.*
)
INSERT INTO tmp_varnu_repeats SELECT * FROM moved;
"""

# The staged unit columns in the staging table's order, for statements that move staged units
# between staging tables.
STAGED_UNIT_COLUMNS = """
    load_id, id, unit_key, source_text, source_match_text, placeholder_signature,
    placeholder_index_version, target_text, source_locale, target_locale, status,
    previous_source, next_source, project, domain, usage_count, plural_variant,
    plural_count, plural_category, extensions"""

RESTORE_REPEATED_UNITS_QUERY = f"""
INSERT INTO tmp_varnu_units
SELECT {STAGED_UNIT_COLUMNS}
FROM tmp_varnu_repeats
WHERE occurrence = %s;
"""

# --- fetching --------------------------------------------------------------------------------

_UNIT_COLUMNS = """
SELECT id::text AS id, unit_key, source_text, target_text, source_locale, target_locale,
       status, previous_source, next_source, usage_count, plural_variant, plural_count,
       plural_category, extensions, project, domain
FROM translation_units"""

FETCH_UNIT_BY_KEY_QUERY = (
    _UNIT_COLUMNS
    + """
WHERE unit_key = %s
  AND (%s::text = '' OR source_locale = %s::text)
  AND (%s::text = '' OR target_locale = %s::text)
ORDER BY target_text IS NOT NULL DESC, updated_at DESC, id DESC
LIMIT 1;
"""
)

# Rows that share a unit key come in a fixed order, the one a reader that keeps the last row of
# a key wants: rows without a target first, then the older before the newer.
FETCH_UNITS_QUERY = (
    _UNIT_COLUMNS
    + """
WHERE source_locale = %s AND target_locale = %s
ORDER BY unit_key, target_text IS NOT NULL, updated_at, id;
"""
)

_MULTILINGUAL_ORDER = """
ORDER BY unit_key, source_text, previous_source, next_source, target_locale,
         target_text NULLS FIRST, id;
"""

FETCH_UNITS_BY_SOURCE_QUERY = _UNIT_COLUMNS + "\nWHERE source_locale = %s" + _MULTILINGUAL_ORDER

FETCH_UNITS_BY_SOURCE_TARGETS_QUERY = (
    _UNIT_COLUMNS
    + "\nWHERE source_locale = %s AND target_locale = ANY(%s::text[])"
    + _MULTILINGUAL_ORDER
)

FETCH_TAGS_FOR_UNITS_QUERY = """
SELECT unit_id::text AS unit_id, source_locale, tag_id, tag_type, position, tag_order,
       attribute_data, pair_id, original_name, original_text, attributes, is_source
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, tag_order, tag_id;
"""

FETCH_PARTS_FOR_UNITS_QUERY = """
SELECT unit_id::text AS unit_id, source_locale, is_source, position, part_type, value
FROM segment_parts
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, position;
"""

FETCH_COMMENTS_FOR_UNITS_QUERY = """
SELECT unit_id::text AS unit_id, source_locale, context, timestamp, context_key, system,
       project, creator_id, extensions
FROM unit_comments
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, id;
"""

FETCH_TAG_SIGNATURES_QUERY = """
SELECT unit_id::text AS unit_id, tag_type, pair_id
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[]) AND source_locale = %s AND is_source
ORDER BY unit_id, tag_order, tag_id;
"""
