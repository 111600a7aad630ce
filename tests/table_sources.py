"""Units given the sources their table's reader reads for their rows."""


def sourced(original, units, reader, **options):
    """``units`` ({key: Data}) with each source as the table's reader gives it for the row under
    the same key: a document read from the table holds them, and regeneration checks them."""
    read = reader(str(original), "en", "de", progress=False, **options).data
    for key, unit in units.items():
        if key in read:
            unit.source = read[key].source
    return units.items()
