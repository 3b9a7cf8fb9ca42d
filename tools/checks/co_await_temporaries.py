#!/usr/bin/python3
"""Fails on a co_await full-expression that g++ 12 may miscompile.

g++ 12 destroys some temporaries of a full-expression that holds a co_await
twice, and runs the skipped operand of && and || when that operand makes a
class temporary. Seen: a capturing lambda (an executor it held released twice),
a braced temporary, a ?: whose arms are std::string (a double free), and
`p && p->name() == "x"` calling through a null p. The compiler tells none of
these apart from sound code, so this check refuses the shapes outright in the
full-expression of every co_await under the folders named:

  - a lambda with a capture list;
  - a braced temporary (`T{...}`, `f({...})`, `= {...}`);
  - a conditional operator;
  - && or || with an operand that calls or constructs anything.

Name the value first (a local before the co_await) and await that. The
awaitable operators `co_await (a || b)` are exempt: they are overloaded
calls, not short-circuit operators.

  co_await_temporaries.py DIR...     check the C++ files below the folders
  co_await_temporaries.py --self-test   shows the check fails on each shape
"""
import os
import re
import shutil
import sys
import tempfile

EXTENSIONS = (".cpp", ".h", ".hpp", ".cc")


def strip_code(text):
    """Comments, string and character literals blanked to spaces; lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is no character literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() and not text[i - 1] in "uLU8":
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + c)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


OPEN, CLOSE = "([{", ")]}"


def full_expression(code, at):
    """The span of the full-expression around the co_await at `at`."""
    # Forwards to the `;` (or the closing bracket of what holds it).
    end = operand_edge(code, at, +1, ";")
    # Backwards to the statement's start: `;`, a brace, an unmatched `(`, a
    # label's `:`, a keyword that begins the statement, or the `)` that closes
    # the condition of an if, while, for or switch before it.
    depth, j = 0, at - 1
    while j >= 0:
        ch = code[j]
        if depth == 0 and (ch in ";{}" or ch == "(" or ch == "["):
            break
        if ch == ")":
            if depth == 0 and re.search(r"\b(?:if|while|for|switch)\s*$", code[:matching_open(code, j)]):
                break
            depth += 1
        elif ch == "]":
            depth += 1
        elif ch in "([{":
            depth -= 1
        elif ch == "}":
            depth += 1
        elif ch == ":" and depth == 0 and code[j - 1:j + 1] != "::" and code[j:j + 2] != "::":
            break  # a label, a case, or a range-for's `:`
        elif depth == 0 and ch.isalpha():
            w = j
            while w > 0 and (code[w - 1].isalnum() or code[w - 1] == "_"):
                w -= 1
            if code[w:j + 1] in ("else", "do", "return", "co_return") and (j + 1 >= len(code) or not (code[j + 1].isalnum() or code[j + 1] == "_")):
                break
            j = w
        j -= 1
    start = j + 1
    expr = code[start:end]
    # A declaration's name and type are not part of its initializer.
    m = re.match(r"\s*(?:[\w:<>,\s\*&]+?)\s+[\*&]*\s*\w+\s*=(?!=)", expr)
    if m and "co_await" not in m.group(0):
        start += m.end()
        expr = code[start:end]
    else:
        pass
    return start, expr


def matching_open(code, close):
    """The index of the `(` that the `)` at `close` closes."""
    depth = 0
    for j in range(close, -1, -1):
        if code[j] == ")":
            depth += 1
        elif code[j] == "(":
            depth -= 1
            if depth == 0:
                return j
    return 0


def awaitable_operator_groups(expr):
    """Spans of `co_await ( ... )` groups: asio's awaitable operators."""
    spans = []
    for m in re.finditer(r"co_await\s*\(", expr):
        depth, j = 0, m.end() - 1
        while j < len(expr):
            if expr[j] == "(":
                depth += 1
            elif expr[j] == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        spans.append((m.end(), j))
    return spans


def operand_edge(expr, i, step, stops=",?:"):
    """Where the text from `i` ends going `step` (+1 or -1): at one of `stops`
    outside brackets, or at the bracket that holds it."""
    inward, outward = (OPEN, CLOSE) if step > 0 else (CLOSE, OPEN)
    depth = 0
    while 0 <= i < len(expr):
        ch = expr[i]
        if ch in inward:
            depth += 1
        elif ch in outward:
            if depth == 0:
                break
            depth -= 1
        elif ch in stops and depth == 0:
            break
        i += step
    return i


def operands_of(expr, pos):
    """The operands beside the && or || at `pos`, within its bracket group."""
    lo = operand_edge(expr, pos - 1, -1)
    hi = operand_edge(expr, pos + 2, +1)
    return expr[lo + 1:pos], expr[pos + 2:hi]


KEYWORDS_BEFORE_BRACE = {"mutable", "noexcept", "const", "else", "do", "try", "override", "final"}


def problems_in(expr):
    found = []
    if re.search(r"(?<![\w\)\]\s])\s*\[\s*[^\]\s][^\]]*\]\s*(?:\(|\{|mutable|->)", expr) or re.search(
            r"(?:^|[(,=]|return|co_await)\s*\[\s*[^\]\s][^\]]*\]\s*(?:\(|\{|mutable|->)", expr):
        found.append("a capturing lambda")
    for m in re.finditer(r"(\w+|>|[(,=])\s*\{", expr):
        word = m.group(1)
        if word in KEYWORDS_BEFORE_BRACE:
            continue
        found.append("a braced temporary")
        break
    for m in re.finditer(r"\?", expr):
        # Arms that are literals make no class temporary; anything else may.
        rest = expr[m.end():]
        colon = re.match(r"([^:?;]*?)(?<!:):(?!:)([^,;)]*)", rest)
        arms = colon.groups() if colon else (rest,)
        literal = r"\s*(?:\"\s*\"|'\s*'|[-+]?[\d.][\w.']*|true|false|nullptr)\s*$"
        if not all(re.match(literal, arm) for arm in arms):
            found.append("a conditional operator")
            break
    exempt = awaitable_operator_groups(expr)
    for m in re.finditer(r"&&|\|\|", expr):
        pos = m.start()
        if any(lo <= pos < hi for lo, hi in exempt):
            continue
        after = expr[pos + 2:].lstrip()
        if m.group(0) == "&&" and (not after or after[0] in ">),"):
            continue  # a reference type
        left, right = operands_of(expr, pos)
        if re.search(r"[\w>\]]\s*[({]|\bnew\b", left + " " + right):
            found.append("&& or || beside a call or construction")
            break
    return found


def check_file(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip_code(f.read())
    faults = []
    seen = set()
    for m in re.finditer(r"\bco_await\b", code):
        start, expr = full_expression(code, m.start())
        if start in seen:
            continue
        seen.add(start)
        for what in problems_in(expr):
            line = code.count("\n", 0, m.start()) + 1
            faults.append(f"{path}:{line}: {what} in a co_await full-expression: {' '.join(expr.split())[:160]}")
    return faults


def check(dirs):
    faults = []
    for top in dirs:
        for root, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    faults += check_file(os.path.join(root, name))
    return faults


BAD_LINES = [
    "co_await run_later([&] { ++n; });",
    "auto r = co_await send(conn, std::string{\"x\"});",
    "co_await send(conn, ok ? std::string(\"a\") : std::string(\"b\"));",
    "if (p && p->name() == \"x\" && co_await ready()) return;",
    "bool done = ready && co_await flush(conn, make_buffer());",
    "co_return co_await reply(conn, {200, \"ok\"});",
]

GOOD_LINES = [
    "auto which = co_await (a.async_wait(kTuple) || b.async_wait(kTuple));",
    "if (!ec && drain) co_await discard_input(conn);",
    "auto&& value = co_await fetch(conn);",
    "co_await send_text(conn, HttpStatus::Ok, \"a ? b : {c}\");",
    "std::size_t n = co_await read_some(conn, 1'000);",
]


def self_test():
    """The check passes on the tree, and fails on a copy with each bad line."""
    here = os.path.dirname(os.path.abspath(__file__))
    top = os.path.dirname(os.path.dirname(here))
    ok = True
    clean = check([os.path.join(top, "src"), os.path.join(top, "tests")])
    if clean:
        print("the tree itself does not pass:\n" + "\n".join(clean))
        ok = False
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "src")
        shutil.copytree(os.path.join(top, "src"), copy)
        target = os.path.join(copy, "runtime", "runtime.cpp")
        with open(target, encoding="utf-8") as f:
            original = f.read()
        for line, should_fail in [(l, True) for l in BAD_LINES] + [(l, False) for l in GOOD_LINES]:
            with open(target, "w", encoding="utf-8") as f:
                f.write(original + "\nasio::awaitable<void> added_for_the_check() {\n  " + line + "\n}\n")
            failed = bool(check([copy]))
            if failed != should_fail:
                print(f"{'not caught' if should_fail else 'refused wrongly'}: {line}")
                ok = False
    print("co_await check self-test: " + ("ok" if ok else "FAILED"))
    return ok


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) < 2:
        print(__doc__)
        return 2
    faults = check(argv[1:])
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} co_await full-expression(s) g++ 12 may miscompile: name the value in a local first")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
