"""The Office side of varnu: errors, records, options and the worker's wire format.

The DOCX and PPTX functions and the backend that runs them are not here yet; until they are,
the import pipeline's DOCX and PPTX entries say so.
"""
