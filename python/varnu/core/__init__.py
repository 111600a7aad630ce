"""The package logger and shared infrastructure."""

from varnu._api import import_module

# Whether fetching the package logger sets it up (`varnu.core.logger`): true from the moment a
# reader that warns through the set-up logger is loaded, so that its warnings and the pipeline's
# share one output. Until then a warning goes where the application's logging sends it.
_set_up = False


def set_up_on_first_use():
    """Have the package logger set up when it is next fetched (and from then on); nothing of the
    logging machinery loads until a warning needs it."""
    global _set_up
    _set_up = True


def package_logger():
    """The "varnu" logger, set up first where `set_up_on_first_use` asked for it."""
    if _set_up:
        return import_module("varnu.core.logger").logger
    return import_module("logging").getLogger("varnu")
