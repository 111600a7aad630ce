"""`placeholders.detect` over c-format and python-brace strings against a Python `re` scan.

The baseline recognises the same two grammars with compiled regular expressions over the UTF-8
bytes and builds the same records; a sample of its results is checked against `detect` before
timing, so both sides do the same work.
"""

import re

from common import best_of, report

from varnu.placeholders import (
    PlaceholderOccurrence,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    detect,
)

COUNT = 100_000

_C = re.compile(
    rb"%%|%(?:(?P<pos>\d+)\$)?[-+ #0'I]*(?P<width>\*(?:(?P<wpos>\d+)\$)?|\d+)?"
    rb"(?:\.(?P<prec>\*(?:(?P<ppos>\d+)\$)?|\d*))?(?:hh|ll|[hlLqjzZt])?"
    rb"(?P<conv>[diouxXeEfFgGaAcCsSpn]|<PRI[A-Za-z0-9_]+>)"
)
_BRACE = re.compile(
    rb"\{\{|\{(?P<name>\d+|[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*)?"
    rb"(?:\.[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*|\[[^\]{}]+\])*(?:![rsa])?"
    rb"(?::(?P<fmt>(?:[^{}]|\{(?:\d+|[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*)?\})*))?\}"
)
_NESTED = re.compile(rb"\{(\d+|[A-Za-z_\x80-\xff][A-Za-z0-9_\x80-\xff]*)?\}")

_C_TYPES = {
    **dict.fromkeys(b"diouxX", PlaceholderValueType.INTEGER),
    **dict.fromkeys(b"eEfFgGaA", PlaceholderValueType.FLOAT),
    **dict.fromkeys(b"cC", PlaceholderValueType.CHARACTER),
    **dict.fromkeys(b"sS", PlaceholderValueType.STRING),
    ord("p"): PlaceholderValueType.POINTER,
    ord("n"): PlaceholderValueType.COUNT,
}
_BRACE_TYPES = {
    ord("c"): PlaceholderValueType.CHARACTER,
    **dict.fromkeys(b"dboxXn", PlaceholderValueType.INTEGER),
    **dict.fromkeys(b"eEfFgG%", PlaceholderValueType.FLOAT),
    ord("s"): PlaceholderValueType.STRING,
}
_VALUE, _WIDTH, _PRECISION = PlaceholderRole.VALUE, PlaceholderRole.WIDTH, PlaceholderRole.PRECISION
_INT = PlaceholderValueType.INTEGER
_ANY = PlaceholderValueType.ANY


def _c_printf(text):
    data = text.encode()
    found = []
    seq = 0
    syntax = PlaceholderSyntax.C_PRINTF
    for m in _C.finditer(data):
        if m.group() == b"%%":
            continue
        subs = []
        for group, keygroup, role in (("width", "wpos", _WIDTH), ("prec", "ppos", _PRECISION)):
            star = m.group(group)
            if star and star[:1] == b"*":
                s, e = m.span(group)
                if m.group(keygroup):
                    ks, ke = m.span(keygroup)
                    key = m.group(keygroup).decode()
                else:
                    seq += 1
                    key, ks, ke = str(seq), None, None
                subs.append(PlaceholderOccurrence(syntax, role, _INT, key, s, e, ks, ke, data[s:e].decode()))
        if m.group("pos"):
            ks, ke = m.span("pos")
            key = m.group("pos").decode()
        else:
            seq += 1
            key, ks, ke = str(seq), None, None
        conv = m.group("conv")
        vtype = _INT if conv[:1] == b"<" else _C_TYPES[conv[0]]
        s, e = m.span()
        found.append(PlaceholderOccurrence(syntax, _VALUE, vtype, key, s, e, ks, ke, data[s:e].decode()))
        found.extend(subs)
    return tuple(found)


def _python_brace(text):
    data = text.encode()
    found = []
    seq = 0
    syntax = PlaceholderSyntax.PYTHON_BRACE
    for m in _BRACE.finditer(data):
        if m.group() == b"{{":
            continue
        if m.group("name") is not None:
            ks, ke = m.span("name")
            key = m.group("name").decode()
        else:
            key, ks, ke = str(seq), None, None
            seq += 1
        fmt = m.group("fmt") or b""
        vtype = _BRACE_TYPES.get(fmt[-1], _ANY) if fmt else _ANY
        s, e = m.span()
        found.append(PlaceholderOccurrence(syntax, _VALUE, vtype, key, s, e, ks, ke, data[s:e].decode()))
        if fmt:
            base = m.start("fmt")
            for n in _NESTED.finditer(fmt):
                role = _PRECISION if b"." in fmt[: n.start()] else _WIDTH
                if n.group(1) is not None:
                    nks, nke = base + n.start(1), base + n.end(1)
                    nkey = n.group(1).decode()
                else:
                    nkey, nks, nke = str(seq), None, None
                    seq += 1
                ns, ne = base + n.start(), base + n.end()
                found.append(
                    PlaceholderOccurrence(syntax, role, _INT, nkey, ns, ne, nks, nke, data[ns:ne].decode())
                )
    return tuple(found)


def _strings():
    c_texts = [
        f"Datei «{i}» hat %d Zeilen und %s Wörter (%5.2f%%), Zeile %2$*3$d von %lu" for i in range(COUNT // 2)
    ]
    brace_texts = [
        f"Hallo {{name}}, Sie haben {{count:d}} neue {{0!r:>{{width}}}} Nachrichten #{i} {{{{x}}}}"
        for i in range(COUNT // 2)
    ]
    return c_texts, brace_texts


def main():
    c_texts, brace_texts = _strings()
    c_syntax = (PlaceholderSyntax.C_PRINTF,)
    brace_syntax = (PlaceholderSyntax.PYTHON_BRACE,)
    for text in c_texts[:50]:
        assert _c_printf(text) == detect(text, c_syntax), text
    for text in brace_texts[:50]:
        assert _python_brace(text) == detect(text, brace_syntax), text

    def native():
        for text in c_texts:
            detect(text, c_syntax)
        for text in brace_texts:
            detect(text, brace_syntax)

    def baseline():
        for text in c_texts:
            _c_printf(text)
        for text in brace_texts:
            _python_brace(text)

    # Interleaved, best of each: a busy machine then slows both sides alike.
    measured = reference = float("inf")
    for _ in range(5):
        measured = min(measured, best_of(native, repeat=1))
        reference = min(reference, best_of(baseline, repeat=1))
    report(
        f"detect over {COUNT} c-format and python-brace strings (speed-up over re)",
        reference / measured,
        1.0,
        unit="x",
        target=5,
        higher_is_better=True,
    )
    _hostile()


# Runs of openers that never close, each repeated to 1 MiB: every opener starts an attempt, so a
# scanner that reads ahead from each one again turns quadratic. The baseline is text in which
# every byte starts an attempt that fails at once; only runs that yield few placeholders count,
# so the figure measures scanning, not the building of results.
_HOSTILE = ["{{{{", "{{a", "{{!--a", "%%%%", "${", "%'%'x", "~'~,", "%(", "{a,plural,one {", "\\("]
_SIZE = 1 << 20


def _hostile():
    every = tuple(PlaceholderSyntax)
    ordinary = ("%z{ $ ~z\\z<z" * (_SIZE // 12 + 1))[:_SIZE]
    baseline = max(best_of(lambda: detect(ordinary, (syntax,)), repeat=3) for syntax in every)
    worst, name = 0.0, ""
    for pattern in _HOSTILE:
        text = (pattern * (_SIZE // len(pattern) + 1))[:_SIZE]
        for syntaxes in [(syntax,) for syntax in every]:
            took = best_of(lambda: detect(text, syntaxes, max_occurrences=_SIZE), repeat=1)
            if len(detect(text, syntaxes, max_occurrences=_SIZE)) > 1000:
                continue
            if took > worst:
                worst, name = took, f"{pattern!r} as {syntaxes[0].value}"
    report(
        f"detect over 1 MiB of hostile text, slowest ({name}) against text of failing attempts",
        worst,
        baseline,
        target=10,
    )


if __name__ == "__main__":
    main()
