"""The XLSX worksheet reader (see ``varnu.parsers.xlsx.extraction``)."""
