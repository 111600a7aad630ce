"""Every dialect against the engine: detection, projection, canonical form and re-forming."""

import threading

import pytest

from varnu.placeholders import (
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    canonicalize,
    detect,
    project,
    reform,
)
from varnu.types.content import legacy_parts_match_text

S = PlaceholderSyntax
R = PlaceholderRole
T = PlaceholderValueType

# (dialect, text, every placeholder as written with its key, in engine order)
CASES = {
    "printf": [
        (S.C_PRINTF, "%s ü %5.2f %% %1$s %-*d %<PRId64>", [("%s", "1"), ("%5.2f", "2"), ("%1$s", "1"), ("%-*d", "4"), ("*", "3"), ("%<PRId64>", "5")]),
        (S.C_PRINTF, "%C %S %0$s %*0$d", [("%C", "1"), ("%S", "2")]),  # positions count from 1
        (S.OBJECTIVE_C_PRINTF, "Hello %@, %ld", [("%@", "1"), ("%ld", "2")]),
        (S.CXX_PRINTF, "%-10s|%lld", [("%-10s", "1"), ("%lld", "2")]),
        (S.PYTHON_PERCENT, "%(name)s has %d %%", [("%(name)s", "name"), ("%d", "1")]),
        (S.JAVA_FORMATTER, "%s %1$d %<s %tY %n %%", [("%s", "1"), ("%1$d", "1"), ("%<s", "1"), ("%tY", "2")]),
        (S.JAVASCRIPT_PRINTF, "%s %d %j", [("%s", "1"), ("%d", "2"), ("%j", "3")]),
        (S.GO_FORMAT, "%[2]d %v %*d", [("%[2]d", "2"), ("%v", "3"), ("%*d", "5"), ("*", "4")]),
        (S.GO_FORMAT, "%[0]d %[2]d %d", [("%[2]d", "2"), ("%d", "3")]),
        (S.RUBY_FORMAT, "%s %<n>d %{x}", [("%s", "1"), ("%<n>d", "n"), ("%{x}", "x")]),
        (S.RUBY_FORMAT, "%-10<n>s %08.3<x>f %-5{y}", [("%-10<n>s", "n"), ("%08.3<x>f", "x"), ("%-5{y}", "y")]),
        (S.PHP_PRINTF, "%1$s %'*10d %b", [("%1$s", "1"), ("%'*10d", "1"), ("%b", "2")]),
        (S.PHP_PRINTF, "%'%'%5d %'x5s", [("%'%'%5d", "1"), ("%'x5s", "2")]),  # '% pads with %
        (S.SHELL_PRINTF, "%s %b %*d", [("%s", "1"), ("%b", "2"), ("%*d", "4"), ("*", "3")]),
        (S.AWK_PRINTF, "%s %5.2f", [("%s", "1"), ("%5.2f", "2")]),
        (S.LUA_PRINTF, "%q %5.2f", [("%q", "1"), ("%5.2f", "2")]),
        (S.LUA_PRINTF, "%p %i", [("%p", "1"), ("%i", "2")]),
        (S.OBJECT_PASCAL, "%s %0:d %.2f", [("%s", "0"), ("%0:d", "0"), ("%.2f", "1")]),
        (S.OBJECT_PASCAL, "%d %d %0:d %d", [("%d", "0"), ("%d", "1"), ("%0:d", "0"), ("%d", "1")]),
        (S.MODULA2_PRINTF, "%s %d", [("%s", "1"), ("%d", "2")]),
        (S.D_FORMAT, "%s %1$d", [("%s", "1"), ("%1$d", "1")]),
        (S.OCAML_PRINTF, "%d %a %! %s", [("%d", "1"), ("%a", "2"), ("%s", "3")]),
        (S.OCAML_PRINTF, "%C %c", [("%C", "1"), ("%c", "2")]),
        (S.BOOST, "%1% %|2$s| %s", [("%1%", "1"), ("%|2$s|", "2"), ("%s", "1")]),
        (S.TCL_PRINTF, "%s %1$d", [("%s", "1"), ("%1$d", "1")]),
        (S.PERL_PRINTF, "%s %vd %2$s", [("%s", "1"), ("%vd", "2"), ("%2$s", "2")]),
        (S.PERL_PRINTF, "%*vd %*2$vd", [("%*vd", "2"), ("*", "1"), ("%*2$vd", "3"), ("*2$", "2")]),
        (S.ELISP, "%s %d", [("%s", "1"), ("%d", "2")]),
        (S.LIBREP, "%s %x", [("%s", "1"), ("%x", "2")]),
        (S.GCC_INTERNAL, "%qs %<foo%> %D", [("%qs", "1"), ("%<", ""), ("%>", ""), ("%D", "2")]),
        (S.GFC_INTERNAL, "%C %L %d", [("%C", ""), ("%L", "1"), ("%d", "2")]),
    ],
    "numbered": [
        (S.QT_ARG, "%1 %L2 %99 %0", [("%1", "1"), ("%L2", "2"), ("%99", "99")]),
        (S.QT_PLURAL, "%n file(s) %Ln", [("%n", "n"), ("%Ln", "n")]),
        (S.KDE, "%1 of %2", [("%1", "1"), ("%2", "2")]),
        (S.KDE_KUIT, "<filename>%1</filename> <b>x</b>", [("<filename>", "filename"), ("%1", "1"), ("</filename>", "filename")]),
        (S.SMALLTALK, "%1 %<one|many>2", [("%1", "1"), ("%<one|many>2", "2")]),
        (S.YCP, "%1 %% %2", [("%1", "1"), ("%2", "2")]),
    ],
    "brace": [
        (S.PYTHON_BRACE, "{} {0.x[1]!r:>{w}} {{x}} {:.2f}", [("{}", "0"), ("{0.x[1]!r:>{w}}", "0"), ("{w}", "w"), ("{:.2f}", "1")]),
        (S.CXX_STD_FORMAT, "{} {0:>{1}} {{x}}", [("{}", "0"), ("{0:>{1}}", "0"), ("{1}", "1")]),
        (S.RUST_FORMAT, "{} {name:>width$} {:?}", [("{}", "0"), ("{name:>width$}", "name"), ("width$", "width"), ("{:?}", "1")]),
        (S.PYTHON_BRACE, "{0:{a.b!r:d}} {x:{y[0]}.{z}}",
         [("{0:{a.b!r:d}}", "0"), ("{a.b!r:d}", "a"), ("{x:{y[0]}.{z}}", "x"), ("{y[0]}", "y"), ("{z}", "z")]),
        (S.DOTNET_COMPOSITE, "{0,-10:N2} {1} {{2}}", [("{0,-10:N2}", "0"), ("{1}", "1")]),
        (S.DOTNET_COMPOSITE, "{ 0} {0 , -5 :N2}", [("{0 , -5 :N2}", "0")]),
        (S.PERL_BRACE, "{name} {0}", [("{name}", "name")]),
    ],
    "message-format": [
        (S.JAVA_MESSAGE_FORMAT, "{0} f{1,choice,0#s|1<s {2}} '{3}' {4,number,integer}",
         [("{0}", "0"), ("{1,choice,0#s|1<s {2}}", "1"), ("{2}", "2"), ("{4,number,integer}", "4")]),
        (S.JAVA_MESSAGE_FORMAT, "{ 0 } {0 } {1,NUMBER,Integer}", [("{1,NUMBER,Integer}", "1")]),
        (S.ICU_MESSAGE_FORMAT_1, "{0,choice,0#none|1#{1}} { n , PLURAL, other {#}}",
         [("{0,choice,0#none|1#{1}}", "0"), ("{1}", "1"), ("{ n , PLURAL, other {#}}", "n"), ("#", "n")]),
        (S.ICU_MESSAGE_FORMAT_1, "{n, plural, one {# in {dir}} other {# files}} '{x}'",
         [("{n, plural, one {# in {dir}} other {# files}}", "n"), ("#", "n"), ("{dir}", "dir"), ("#", "n")]),
        (S.UNICODE_MESSAGE_FORMAT_2, "Hi {$name :string} {#b}x{/b} {{q}} \\{",
         [("{$name :string}", "name"), ("{#b}", "b"), ("{/b}", "b")]),
        (S.FLUENT, "{ $n -> [one] one {$x} *[other] many } { -brand }",
         [("{ $n -> [one] one {$x} *[other] many }", "n"), ("{$x}", "x"), ("{ -brand }", "-brand")]),
        (S.FLUENT, '{ -brand(case: "gen") }', [('{ -brand(case: "gen") }', "-brand")]),
        (S.FLUENT, "{ $a-1 } { NUMBER($n-x) } { $_x }", [("{ $a-1 }", "a-1"), ("{ NUMBER($n-x) }", "n-x")]),
    ],
    "template": [
        (S.MUSTACHE, "{{name}} {{{raw}}} {{#s}}x{{/s}}", [("{{name}}", "name"), ("{{{raw}}}", "raw"), ("{{#s}}", "s"), ("{{/s}}", "s")]),
        (S.MUSTACHE, "{{a {{{b {{c}} {{{{d}}}}", [("{{c}}", "c"), ("{{{d}}}", "d")]),
        (S.HANDLEBARS, "{{#if ok}}{{name}}{{else}}{{/if}}", [("{{#if ok}}", "if"), ("{{name}}", "name"), ("{{else}}", "else"), ("{{/if}}", "if")]),
        (S.HANDLEBARS, "{{{{raw}}}}{{x}}{{{{/raw}}}}", [("{{{{raw}}}}", "raw"), ("{{x}}", "x"), ("{{{{/raw}}}}", "raw")]),
        (S.ECMASCRIPT_TEMPLATE, "Hi ${user.name} ${ {a:1}.a }", [("${user.name}", "user.name"), ("${ {a:1}.a }", "{a:1}.a")]),
        (S.ECMASCRIPT_TEMPLATE, "\\${x} \\\\${y} ${'}'}", [("${y}", "y"), ("${'}'}", "'}'")]),  # \${ is text
        (S.SWIFT_INTERPOLATION, "Hi \\(name) \\(f(a))", [("\\(name)", "name"), ("\\(f(a))", "f(a)")]),
        (S.SWIFT_INTERPOLATION, "\\\\(x) \\\\\\(y)", [("\\(y)", "y")]),  # \\ is an escaped backslash
        (S.SHELL_PARAMETER, "$HOME ${USER} ${X:-def} $$ $1", [("$HOME", "HOME"), ("${USER}", "USER"), ("${X:-def}", "X"), ("$1", "1")]),
        (S.SHELL_PARAMETER, "${#X} ${X#y}", [("${#X}", "X"), ("${X#y}", "X")]),
    ],
    "tilde": [
        (S.SCHEME, "~a ~s ~% ~~ ~10d", [("~a", "1"), ("~s", "2"), ("~10d", "3")]),
        (S.LISP, "~A ~:D ~@[x~]", [("~A", "1"), ("~:D", "2")]),
        (S.LISP, "~1,2,3,4,5,6,7F ~1,2,3,4,5,6,7,8F", [("~1,2,3,4,5,6,7F", "1")]),  # seven at most
    ],
}

ALL = [pytest.param(*case, id=f"{family}:{case[0].value}") for family, cases in CASES.items() for case in cases]


def test_every_dialect_has_a_case():
    assert {case[0] for cases in CASES.values() for case in cases} == set(PlaceholderSyntax)


@pytest.mark.parametrize("syntax, text, expected", ALL)
def test_detect(syntax, text, expected):
    found = detect(text, [syntax])
    assert [(o.original_text, o.key) for o in found] == expected
    data = text.encode()
    for o in found:
        assert o.syntax is syntax
        assert data[o.start_byte:o.end_byte].decode() == o.original_text
        if o.key_start_byte is not None:
            assert data[o.key_start_byte:o.key_end_byte].decode() == o.key


@pytest.mark.parametrize("syntax, text, expected", ALL)
def test_project_rebuilds_the_text(syntax, text, expected):
    projection = project(text, [syntax])
    top = [o for o in detect(text, [syntax]) if not _inside(o, detect(text, [syntax]))]
    assert projection.text == text and projection.token_prefix == "ph"
    assert legacy_parts_match_text(text, projection.parts, projection.tag_map)
    tokens = [code.attributes["varnu.placeholder.token"] for code in projection.tag_map.values()]
    assert tokens == [o.original_text for o in top]
    assert [code.order for code in projection.tag_map.values()] == list(range(len(top)))


@pytest.mark.parametrize("syntax, text, expected", ALL)
def test_canonical_form(syntax, text, expected):
    found = detect(text, [syntax])
    top = [o for o in found if not _inside(o, found)]
    canonical = canonicalize(text, [syntax])
    data, pieces, at = text.encode(), [], 0
    for n, o in enumerate(top, 1):
        pieces += [data[at:o.start_byte].decode(), f"\x1f{n}\x1f"]
        at = o.end_byte
    pieces.append(data[at:].decode())
    assert canonical.text == "".join(pieces)
    assert canonical.signature.count("|") == max(len(top) - 1, 0)


@pytest.mark.parametrize("syntax, text, expected", ALL)
def test_reform_round_trip(syntax, text, expected):
    translation = "« " + text + " »"
    same = reform(text, translation, text, [syntax])
    assert same.text == translation and same.changed is False
    assert same.signature == canonicalize(translation, [syntax]).signature


def _inside(o, found):
    return any(p is not o and p.start_byte <= o.start_byte and o.end_byte <= p.end_byte
               and (p.end_byte - p.start_byte) > (o.end_byte - o.start_byte) for p in found)


@pytest.mark.parametrize(
    "syntaxes, source, target, query, expected",
    [
        ([S.C_PRINTF], "Delete %s files?", "Supprimer %s fichiers ?", "Delete %d files?", "Supprimer %d fichiers ?"),
        ([S.C_PRINTF], "%1$s of %2$s", "%2$s de %1$s", "%1$d of %2$d", "%2$d de %1$d"),
        ([S.PYTHON_BRACE], "{0} of {1}", "{1} de {0}", "{a} of {b}", "{b} de {a}"),
        ([S.ICU_MESSAGE_FORMAT_1], "Hi {name}", "Salut {name} !", "Hi {user}", "Salut {user} !"),
        ([S.QT_ARG], "%1 by %2", "%2 par %1", "%1 by %2", "%2 par %1"),
        (None, "Save %s", "Enregistrer %s", "Save {0}", "Enregistrer {0}"),
    ],
)
def test_reform_rewrites(syntaxes, source, target, query, expected):
    reformed = reform(source, target, query, syntaxes)
    assert reformed.text == expected
    assert reformed.changed is (expected != target)


@pytest.mark.parametrize(
    "source, target, query",
    [
        ("%s and %s", "%s et %s", "%s"),  # counts differ
        ("%s", "%s %x", "%d"),  # a placeholder of the translation is not in the source
        ("%1$s %2$s", "%2$s %1$s", "%s %d"),  # a positional placeholder would move
    ],
)
def test_reform_refuses(source, target, query):
    with pytest.raises(ValueError, match="Cannot re-form"):
        reform(source, target, query, [S.C_PRINTF])


@pytest.mark.parametrize(
    "flags, expected",
    [
        (("c-format",), ["%s"]),
        (("fuzzy, python-brace-format",), ["{0}"]),
        (("no-c-format",), ["{0}"]),
        (("c-format, no-c-format",), []),  # a format was named, so no automatic detection
        (("qt-format",), []),
        (("java-format",), ["{0}"]),
        (("icu-message-format-1-format",), ["{0}"]),
    ],
)
def test_gettext_flags(flags, expected):
    text = "%s {0}"
    assert [o.original_text for o in detect(text, None, flags)] == expected


def test_automatic_detection():
    assert [o.syntax for o in detect("%s %(n)d {0} {x!r} {0,-5}")] == [
        S.C_PRINTF, S.PYTHON_PERCENT, S.ICU_MESSAGE_FORMAT_1, S.PYTHON_BRACE, S.DOTNET_COMPOSITE,
    ]
    assert detect("100% sure, 50% off") == ()
    assert detect("%s {0}", auto_detect=False) == ()


def test_roles_and_value_types():
    first, width, precision = detect("%*.*f", [S.C_PRINTF])
    assert (first.role, first.value_type, first.key) == (R.VALUE, T.FLOAT, "3")
    assert (width.role, width.key, precision.role, precision.key) == (R.WIDTH, "1", R.PRECISION, "2")
    (plural, *_rest) = detect("{n, plural, other {#}}", [S.ICU_MESSAGE_FORMAT_1])
    assert (plural.role, plural.value_type) == (R.SELECTOR, T.COUNT)
    (date,) = detect("{0,date,short}", [S.JAVA_MESSAGE_FORMAT])
    assert date.value_type is T.DATE


@pytest.mark.parametrize(
    "options, error",
    [
        (dict(syntaxes=["c-format"]), "Unknown placeholder syntax: 'c-format'"),
        (dict(max_input_bytes=3), "Placeholder input of 8 bytes exceeds the limit of 3 bytes"),
        (dict(max_occurrences=1), "More than 1 placeholders in one text"),
        (dict(max_nesting=-1), "max_nesting must not be negative: -1"),
        (dict(max_nesting=10**30), "max_nesting must not exceed 1024: 1000000000000000000000000000000$"),
        (dict(max_occurrences=-(10**30)), "max_occurrences must not be negative: -1000000000000000000000000000000$"),
    ],
)
def test_limits_and_bad_options(options, error):
    with pytest.raises(ValueError, match=error.replace("(", r"\(")):
        detect("%s %d ab", **options)


def test_placeholder_size_limit_leaves_text():
    assert detect("%(name)s", max_placeholder_bytes=7) == ()
    assert len(detect("%(name)s", max_placeholder_bytes=8)) == 1
    assert detect("%s" * 4, max_occurrences=4) != ()
    assert detect("plain", max_occurrences=0) == ()


def test_concurrent_calls_agree():
    texts = [f"Item {i}: %s of %d, {{{i}}} and {{name}}" * 20 for i in range(200)]
    expected = [detect(t) for t in texts]
    results, errors = {}, []

    def work(n):
        try:
            results[n] = [detect(t) for t in texts]
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert all(result == expected for result in results.values())
