#!/usr/bin/python3
"""Writes a manual page (roff, man macros) from one of the Markdown pages in
docs/, so that the page and `man` say the same: headings become sections,
fenced blocks stay as they are, a table becomes one tagged paragraph a row
(its first cell the tag), links keep their text.

    md2man.py PAGE.md NAME.1 NAME
"""

import re
import sys


def inline(text):
    text = text.replace("\\", "\\e")
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", text)
    text = re.sub(r"`([^`]+)`", r"\\fB\1\\fR", text)
    return text.replace("-", "\\-")


def line_start(text):
    # A line of text that begins with a dot or an apostrophe would be read
    # as a request; characters beyond ASCII are named, for any troff.
    text = "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def convert(lines, name):
    out = ['.TH "%s" 1 "" "Pellmark" "Pellmark manual"' % name.upper()]
    titles = 0
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        if line.startswith("```"):
            out += [".PP", ".RS 2", ".nf"]
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append(line_start(lines[i].rstrip("\n").replace("\\", "\\e")))
                i += 1
            out += [".fi", ".RE"]
        elif line.startswith("# "):
            titles += 1
            if titles == 1:
                # The first title and the sentence after it make NAME.
                i += 1
                while i < len(lines) and not lines[i].strip():
                    i += 1
                summary = []
                while i < len(lines) and lines[i].strip():
                    summary.append(lines[i].strip())
                    i += 1
                out += [".SH NAME", line_start("%s \\- %s" % (name, inline(" ".join(summary)).rstrip(".")))]
                continue
            out += [".SH " + line_start(inline(line[2:]).upper())]
        elif line.startswith("## "):
            out.append(".SH " + line_start(inline(line[3:]).upper()))
        elif line.startswith("### "):
            out.append(".SS " + line_start(inline(line[4:])))
        elif line.startswith("|"):
            header = cells(line)
            i += 2  # the header and its rule
            while i < len(lines) and lines[i].startswith("|"):
                row = cells(lines[i])
                rest = "; ".join("%s: %s" % (header[k], row[k]) if len(row) > 2 and k > 1 else row[k]
                                 for k in range(1, len(row)) if row[k])
                out += [".TP", line_start(inline(row[0])), line_start(inline(rest))]
                i += 1
            continue
        elif re.match(r"- ", line):
            item = [line[2:].strip()]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out += [".IP \\(bu 2", line_start(inline(" ".join(item)))]
            continue
        elif line.startswith("!["):
            pass  # pictures have no place in a terminal
        elif line.strip():
            paragraph = [line.strip()]
            i += 1
            while i < len(lines) and lines[i].strip() and not re.match(r"(#|```|\||- |!\[)", lines[i]):
                paragraph.append(lines[i].strip())
                i += 1
            out += [".PP", line_start(inline(" ".join(paragraph)))]
            continue
        i += 1
    return "\n".join(out) + "\n"


def main():
    source, target, name = sys.argv[1:4]
    with open(source, encoding="utf-8") as f:
        page = convert(f.readlines(), name)
    with open(target, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
