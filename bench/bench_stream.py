"""The streaming reads against the whole reads of the same file, with the same options (the
defaults: placeholders projected), on two inputs per format: a placeholder in every segment, and
in one segment of seven (the real-like texts of common.py).

- `varnu.stream.tmx`, `.xliff`, `.po`, `.json_i18n`, every unit drained, against `varnu.parse.<f>`
  without a progress bar (target: ratio <= 1.2);
- `varnu.stream.tmx` drained against `xmllint --stream --noout` of the file (target <= 2.0);
- each stream's peak resident memory over a file ten times larger, against the base file (target
  <= 1.2), in a fresh interpreter.

Each pair of sides runs in turn, several times (best_of_each), so a load that comes and goes on
a shared machine weighs on both alike. ``--units N`` scales the base files (200,000 units).
"""

import argparse
import json
import os
import shutil
import subprocess
import tempfile

from bench_xliff import V12_CODES, V12_HEAD, V12_TAIL, V12_UNIT
from common import PLACEHOLDER_TEXTS, best_of_each, child_peak_kib, report, tmx_unit, unit_texts, write_tmx

UNITS = 200_000


def every_texts(n):
    """A pair of texts that both hold a placeholder."""
    return tuple(text.format(n=n) for text in PLACEHOLDER_TEXTS[n % len(PLACEHOLDER_TEXTS)])


def tmx_every(n):
    source, target = every_texts(n)
    return (f'<tu tuid="u{n}">\n  <tuv xml:lang="en-US"><seg>{source}</seg></tuv>\n'
            f'  <tuv xml:lang="de-DE"><seg>{target}</seg></tuv>\n</tu>\n')


def write_xliff(path, units, texts):
    with open(path, "w", encoding="utf-8") as out:
        out.write(V12_HEAD)
        for n in range(units):
            source, target = texts(n)
            out.write(V12_UNIT.format(i=n, source=source, target=target, note=""))
        out.write(V12_TAIL)


def _po_quoted(text):
    return json.dumps(text, ensure_ascii=False)


def write_po(path, units, texts):
    with open(path, "w", encoding="utf-8") as out:
        out.write('msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n\n')
        for n in range(units):
            source, target = texts(n)
            flag = "#, c-format\n" if "%" in source else ""
            out.write(f'{flag}msgctxt "c{n}"\nmsgid {_po_quoted(source)}\nmsgstr {_po_quoted(target)}\n\n')


def write_json(path, units, texts):
    """A nested JSON i18n file: sections of groups of messages."""
    with open(path, "w", encoding="utf-8") as out:
        out.write("{")
        for n in range(units):
            if n % 1000 == 0:
                out.write(("}," if n else "") + f'\n "section_{n // 1000}": {{')
            out.write(("," if n % 1000 else "") + f'\n  "message_{n % 1000}": {json.dumps(texts(n)[0], ensure_ascii=False)}')
        out.write("}\n}\n")


def xml_text(n):
    return unit_texts(n, V12_CODES)


def plain_seven(n):
    """One in seven with a placeholder, without the XML inline codes (PO and JSON carry text)."""
    return unit_texts(n, ("", "", ""))


# Per format: the file's suffix, its writer over (path, units, texts of unit n) by input label,
# and the (whole, stream) calls of the public modules.
FORMATS = {
    "tmx": {
        "every segment": lambda path, units: write_tmx(path, units, tmx_every),
        "one in seven": lambda path, units: write_tmx(path, units, tmx_unit),
    },
    "xliff": {
        "every segment": lambda path, units: write_xliff(path, units, every_texts),
        "one in seven": lambda path, units: write_xliff(path, units, xml_text),
    },
    "po": {
        "every segment": lambda path, units: write_po(path, units, every_texts),
        "one in seven": lambda path, units: write_po(path, units, plain_seven),
    },
    "json": {
        "every segment": lambda path, units: write_json(path, units, every_texts),
        "one in seven": lambda path, units: write_json(path, units, plain_seven),
    },
}
_NAMES = {"tmx": "tmx", "xliff": "xliff", "po": "po", "json": "json_i18n"}
# The locales each read is given after the path.
_LOCALES = {"tmx": (), "xliff": (), "po": ("en", "de"), "json": ("en",)}


def whole(fmt, path):
    import varnu.parse

    return len(getattr(varnu.parse, _NAMES[fmt])(path, *_LOCALES[fmt], progress=False).data)


def stream(fmt, path):
    import varnu.stream

    count = 0
    for _item in getattr(varnu.stream, _NAMES[fmt])(path, *_LOCALES[fmt]).items:
        count += 1
    return count


def stream_peak(fmt, path):
    return child_peak_kib(
        "import varnu.stream\n"
        "for _ in varnu.stream.%s(%r, *%r).items: pass\n" % (_NAMES[fmt], path, _LOCALES[fmt])
    )


def xmllint_stream(path):
    subprocess.run(["xmllint", "--stream", "--noout", path], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=UNITS)
    parser.add_argument("--formats", default="tmx,xliff,po,json")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--no-memory", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for fmt in args.formats.split(","):
            for label, write in FORMATS[fmt].items():
                path = os.path.join(tmp, f"bench.{fmt}")
                write(path, args.units)
                assert whole(fmt, path) == stream(fmt, path)
                print(f"{fmt}, {label}: {args.units} units, {os.path.getsize(path) / 1e6:.1f} MB", flush=True)
                sides = [lambda: stream(fmt, path), lambda: whole(fmt, path)]
                if fmt == "tmx" and shutil.which("xmllint"):
                    sides.append(lambda: xmllint_stream(path))
                times = best_of_each(*sides, repeat=args.repeat)
                report(f"varnu.stream.{_NAMES[fmt]} drained vs varnu.parse.{_NAMES[fmt]}, {label}",
                       times[0], times[1], target=1.2)
                if len(times) > 2:
                    report(f"varnu.stream.tmx drained vs xmllint --stream --noout, {label}",
                           times[0], times[2], target=2.0)
                if args.no_memory or label != "one in seven":
                    continue
                base = stream_peak(fmt, path)
                large = os.path.join(tmp, f"large.{fmt}")
                write(large, args.units * 10)
                report(f"varnu.stream.{_NAMES[fmt]} peak memory, ten times the file, vs the base file, {label}",
                       stream_peak(fmt, large), base, unit="KiB", target=1.2)
                os.remove(large)


if __name__ == "__main__":
    main()
