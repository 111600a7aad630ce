"""The translation memory: a PostgreSQL store of translations and the row model around it."""
