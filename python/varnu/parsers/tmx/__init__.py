"""The TMX reader: XML helpers, header and properties, inline tags, the extractor and its
parallel projection."""
