"""Until the shared unit lookup is merged into this branch, a stand-in of it (whole documents by
id, streaming documents walked forward) lets the table regeneration tests run."""

import sys
import types

try:
    import varnu.exporters._regen_units  # noqa: F401
except ImportError:
    from varnu.data.structure import BaseStructure
    from varnu.data.targets import target_text
    from varnu.export_projection import prepare_export_data

    class _UnitProvider:
        def __init__(self, document, *, resolve_placeholders, cancellation=None):
            self._document = document
            self._resolve = resolve_placeholders
            self._items = None if isinstance(document, BaseStructure) else iter(document.items)
            self._held = {}

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            self.close()

        def close(self):
            items, self._items = self._items, None
            if items is not None and hasattr(items, "close"):
                items.close()

        def get(self, unit_id, locale=None):
            if isinstance(self._document, BaseStructure):
                unit = self._document.data.get(unit_id)
                return None if unit is None else prepare_export_data(unit, resolve_placeholders=self._resolve)
            if unit_id in self._held:
                return self._held[unit_id]
            while self._items is not None:
                item = next(self._items, None)
                if item is None:
                    self.close()
                    break
                key, unit = item
                self._held[key] = prepare_export_data(unit, resolve_placeholders=self._resolve)
                if key == unit_id:
                    return self._held[key]
            return None

    def _replacement_for_unit(unit, document, locale):
        return None if unit is None else target_text(unit, locale)

    stand_in = types.ModuleType("varnu.exporters._regen_units")
    stand_in._UnitProvider = _UnitProvider
    stand_in._replacement_for_unit = _replacement_for_unit
    sys.modules["varnu.exporters._regen_units"] = stand_in
