"""The CSV table reader (see ``varnu.parsers.csv.extraction``)."""
