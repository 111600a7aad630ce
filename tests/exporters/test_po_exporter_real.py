"""Real catalogues of this machine (msgunfmt at test time) go through PO -> varnu -> PO whole."""

import polib
import pytest

from varnu.exporters.po import export_po
from varnu.importers import import_po

from po_tools import gettext_checked
from real_files import po_text, sample_mo_files


def translations(catalogue):
    return {
        (entry.msgctxt, entry.msgid): (entry.msgstr, dict(entry.msgstr_plural), entry.msgid_plural)
        for entry in catalogue
        if not entry.obsolete
    }


@pytest.mark.parametrize("mo", sample_mo_files(24))
def test_installed_catalogue_comes_back_with_every_entry(tmp_path, mo):
    source = tmp_path / "in.po"
    source.write_bytes(po_text(mo))
    original = polib.pofile(str(source))
    locale = original.metadata.get("Language") or mo.split("/")[-3]
    document = import_po(str(source), "en", locale, progress=False)
    out = tmp_path / "out.po"
    export_po(document, out)
    written = gettext_checked(out)
    assert translations(written) == translations(original)
    for field in ("Language", "Plural-Forms"):
        if field in original.metadata:
            assert written.metadata[field] == original.metadata[field].strip()
    assert import_po(str(out), "en", locale, progress=False).data == document.data
