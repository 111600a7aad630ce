"""The worker lock in the hands of a lazy extraction: a request from the thread that holds it
is told so at once (a hang is caught in a child process), and the time the consumer keeps a
unit does not count against the conversation's total deadline."""

import io
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import zipfile

import pytest

from varnu.importers import stream_docx
from varnu.office import OfficeImportOptions
from varnu.office import process as worker

PYTHON_SOURCES = str(pathlib.Path(worker.__file__).resolve().parents[2])

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.'
         'wordprocessingml.document.main+xml"/></Types>')


def docx(paragraphs):
    body = "".join("<w:p><w:r><w:t>%s</w:t></w:r></w:p>" % text for text in paragraphs)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", TYPES)
        z.writestr("word/document.xml", '<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, body))
    return out.getvalue()


# Each body runs in a child with the real worker; it prints what it saw, or hangs.
NESTED = {
    "a blocking request between two pulls": """
        items = iter(stream_docx(first, "en").items)
        next(items)
        try:
            import_docx(second, "en", progress=False)
        except OfficeWorkerError as error:
            print(error)
        print(len(list(items)) + 1)
    """,
    "the worker's process id between two pulls": """
        items = iter(stream_docx(first, "en").items)
        next(items)
        print(process._persistent_worker_pid() is not None)
        print(len(list(items)) + 1)
    """,
    "a blocking request inside an asynchronous loop": """
        async def main():
            seen = 0
            async for unit_id, unit in import_docx_async(first, "en"):
                seen += 1
                if seen == 1:
                    try:
                        import_docx(second, "en", progress=False)
                    except OfficeWorkerError as error:
                        print(error)
            print(seen)
        asyncio.run(main())
    """,
}

EXPECTED = {
    "a blocking request between two pulls": ["Office worker is busy with an unfinished extraction on this thread",
                                              "1000"],
    "the worker's process id between two pulls": ["True", "1000"],
    "a blocking request inside an asynchronous loop": [
        "Office worker is busy with an unfinished extraction on this thread", "1000"],
}


@pytest.mark.parametrize("case", sorted(NESTED))
def test_a_request_from_the_thread_that_holds_the_lock_never_waits_for_itself(real_worker, tmp_path, case):
    first, second = tmp_path / "first.docx", tmp_path / "second.docx"
    # More units than the asynchronous road reads ahead, so that its extraction is still open.
    first.write_bytes(docx(["paragraph %d" % n for n in range(1000)]))
    second.write_bytes(docx(["other"]))
    script = textwrap.dedent("""
        import asyncio, sys
        from varnu.importers import import_docx, import_docx_async, stream_docx
        from varnu.office import process
        from varnu.office.errors import OfficeWorkerError
        first, second = sys.argv[1], sys.argv[2]
    """) + textwrap.dedent(NESTED[case])
    env = dict(os.environ, PYTHONPATH=PYTHON_SOURCES)
    env.pop("VARNU_OFFICE_BACKEND", None)
    env.pop("VARNU_OFFICE_WORKER", None)
    try:
        done = subprocess.run([sys.executable, "-c", script, str(first), str(second)], capture_output=True,
                              text=True, timeout=60, env=env)
    except subprocess.TimeoutExpired:
        pytest.fail("the request waited for the lock its own thread holds")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == EXPECTED[case]


def test_another_thread_still_waits_for_the_lock(real_worker, tmp_path):
    import threading

    first, second = tmp_path / "first.docx", tmp_path / "second.docx"
    first.write_bytes(docx(["one", "two"]))
    second.write_bytes(docx(["other"]))
    items = iter(stream_docx(first, "en").items)
    next(items)
    results = []
    other = threading.Thread(target=lambda: results.append(
        [u.source for u in worker_import(second).data.values()]))
    other.start()
    other.join(0.5)
    assert other.is_alive() and results == []  # waits while the extraction is open
    assert [unit.source for _, unit in items] == ["two"]
    other.join(30)
    assert results == [["other"]]


def worker_import(path):
    from varnu.importers import import_docx

    return import_docx(path, "en", progress=False)


def test_time_in_the_consumers_hands_does_not_count_against_the_total(real_worker, tmp_path):
    source = tmp_path / "long.docx"
    source.write_bytes(docx(["paragraph %d" % n for n in range(400)]))
    options = OfficeImportOptions(timeout_seconds=0.5)
    seen = 0
    for unit_id, unit in stream_docx(source, "en", options=options).items:
        seen += 1
        time.sleep(0.003)  # 1.2 s in all, well past the total
    assert seen == 400
    assert worker._persistent_worker_pid() is not None  # the worker was kept, not killed
