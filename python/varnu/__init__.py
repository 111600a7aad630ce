"""varnu: read, write, convert and remember translatable content.

The root holds nothing of its own: every public name is resolved on first access through
the table in ``varnu._api``, so importing the package stays cheap.
"""

from varnu._api import get_attribute as __getattr__
from varnu._api import public_dir as __dir__

__version__ = "0.1.0"
