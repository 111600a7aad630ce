"""Options, size estimate, batches and the path choice of the parallel TMX projection."""

import threading

import pytest

from varnu.data.structure import Data, Meta, TargetData, TranslationStatus
from varnu.parsers.tmx import parallel
from varnu.parsers.tmx.parallel import TmxParallelOptions, _estimated_item_bytes, extract_tmx_parallel


@pytest.mark.parametrize(
    "options, message",
    [
        (TmxParallelOptions(workers=-1, batch_units=0), "workers must be zero \\(automatic\\) or positive"),
        (TmxParallelOptions(workers=65), "workers must not exceed 64"),
        (TmxParallelOptions(batch_units=0), "batch_units must be at least 1"),
        (TmxParallelOptions(batch_bytes=1023), "batch_bytes must be at least 1024"),
        (TmxParallelOptions(max_pending_batches=0), "max_pending_batches must be at least 1"),
    ],
)
def test_invalid_options_fail_at_the_first_request_before_the_file_is_opened(options, message):
    items = extract_tmx_parallel("does-not-exist.tmx", options=options)
    with pytest.raises(ValueError, match=message):
        next(items)


@pytest.mark.parametrize("cpus, resolved", [(16, 4), (1, 1), (None, 1), (0, 1), (3, 3)])
def test_automatic_worker_count(monkeypatch, cpus, resolved):
    from varnu import parsers

    assert parsers.TmxParallelOptions is TmxParallelOptions
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: cpus)
    assert TmxParallelOptions().resolved_workers() == resolved
    assert TmxParallelOptions(workers=8).resolved_workers() == 8
    TmxParallelOptions(workers=64, batch_units=1, batch_bytes=1024, max_pending_batches=1).validate()


def test_estimate_grows_with_content_and_ignores_meta_and_status():
    base = _estimated_item_bytes(("u", Data("abc")))
    assert base > 0
    assert _estimated_item_bytes(("u", Data("abc" + "x" * 100))) >= base + 100
    with_target = _estimated_item_bytes(("u", Data("abc", targets={"de-DE": TargetData("Hallo Welt")})))
    assert with_target > base + len("Hallo Welt") + len("de-DE")
    same = Data("abc", meta=Meta(usage_count=5, created="x" * 500), status=TranslationStatus.APPROVED)
    assert _estimated_item_bytes(("u", same)) == base


@pytest.mark.parametrize(
    "sizes, units, limit, batches",
    [
        ([400, 500, 300, 2000, 100], 5000, 1024, [[400, 500], [300], [2000], [100]]),
        ([1000, 24, 5], 5000, 1024, [[1000, 24], [5]]),
        ([1, 1, 1], 2, 1024, [[1, 1], [1]]),
        ([], 5, 1024, []),
    ],
)
def test_batches_are_bounded_by_units_and_bytes(monkeypatch, sizes, units, limit, batches):
    monkeypatch.setattr(parallel, "_estimated_item_bytes", lambda item: item)
    options = TmxParallelOptions(batch_units=units, batch_bytes=limit)
    assert list(parallel._iter_batches(iter(sizes), options)) == batches


@pytest.mark.parametrize(
    "source, target, parallel_path", [("s" * 600, "t" * 500, True), ("s" * 500, "t" * 500, False)]
)
def test_automatic_mode_starts_a_pool_only_for_enough_work(tmp_path, monkeypatch, source, target, parallel_path):
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: 4)
    body = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>{source}</seg></tuv><tuv xml:lang="de"><seg>{target}</seg></tuv></tu>'
        for i in range(20)
    )
    path = tmp_path / "a.tmx"
    path.write_text(f"<tmx><header/><body>{body}</body></tmx>")
    names = []
    real = parallel._project_batch

    def spy(batch, options):
        names.append(threading.current_thread().name)
        return real(batch, options)

    monkeypatch.setattr(parallel, "_project_batch", spy)
    assert len(list(extract_tmx_parallel(str(path), inline_placeholders=False))) == 20
    assert bool(names) is parallel_path
    assert all(name.startswith("varnu-tmx-project") for name in names)


def test_projection_failure_hands_out_the_earlier_batches_first(tmp_path, monkeypatch):
    body = "".join(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv></tu>' for i in range(10))
    path = tmp_path / "a.tmx"
    path.write_text(f"<tmx><header/><body>{body}</body></tmx>")
    real = parallel._project_batch

    def failing(batch, options):
        if batch[0][0] == "u4":
            raise RuntimeError("third batch")
        return real(batch, options)

    monkeypatch.setattr(parallel, "_project_batch", failing)
    items = extract_tmx_parallel(str(path), options=TmxParallelOptions(workers=2, batch_units=2))
    seen = []
    with pytest.raises(RuntimeError, match="third batch"):
        for unit_id, _ in items:
            seen.append(unit_id)
    assert seen == ["u0", "u1", "u2", "u3"]


def test_closing_early_releases_the_reader(tmp_path, monkeypatch):
    body = "".join(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv></tu>' for i in range(50))
    path = tmp_path / "a.tmx"
    path.write_text(f"<tmx><header/><body>{body}</body></tmx>")
    closed = []
    real_close = parallel.TmxExtractor.close
    monkeypatch.setattr(parallel.TmxExtractor, "close", lambda self: closed.append(real_close(self)))
    items = extract_tmx_parallel(str(path), options=TmxParallelOptions(workers=3, batch_units=4))
    assert next(items)[0] == "u0"
    items.close()
    assert closed == [None]
    never_started = extract_tmx_parallel(str(path))
    never_started.close()
    assert closed == [None]
